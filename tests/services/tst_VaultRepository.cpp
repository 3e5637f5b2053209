/*
 * Tests of VaultRepository, which keeps the vault registry and the settings as JSON files in one
 * data folder. Each test makes a repository over a temporary folder, or over the environment's
 * data home, then writes through write(), reads back through readRegistry(), readSettings() or the
 * raw bytes, and compares. Text that does not decode must throw CodingError with the path of the
 * fault, and a file that cannot be read must throw SystemError. In both cases setAside() then
 * moves the file under a timestamped name before a new file is written. Further tests check folder
 * and file modes, and that a failed write leaves the old file whole with no temporary file beside
 * it.
 */
#include "model/CodingError.h"
#include "model/JsonCoder.h"
#include "model/SystemError.h"
#include "model/FileUtilities.h"
#include "services/VaultRepository.h"
#include "support/OperationWait.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>

// The data folder, the atomic writes and the registry and settings files.
class TestVaultRepository : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaultDirectory();
    // Each _data slot fills the table for the slot of the same name after it, and QtTest runs that
    // slot once per row.
    void roundTrip_data();
    void roundTrip();
    void registryKeepsOrder();
    void writtenText();
    void goldenFileReads();
    void versionIsNotCompared();
    void corruptRegistry_data();
    void corruptRegistry();
    void unreadableRegistry();
    void namedPipesAreNotRead();
    void setAsideNeverOverwrites();
    void settingsFile();
    void corruptSettings();
    void folderModes();
    void existingFolderKeepsMode();
    void fileInPlaceOfFolder();
    void failedWriteKeepsOldFile_data();
    void failedWriteKeepsOldFile();

private:
    // These tests examine the repository itself, on the main thread.
    const FileUtilities::MainThreadFileAccess m_fileAccess;
    // Supplies the data home that defaultDirectory() is compared against; as a member it exists
    // before any test slot runs.
    TestEnvironment m_environment;
};

namespace {
using Registry = VaultRepository::RegistryFile;

// A file that cannot be opened reads as an empty array, so a missing file and an empty one look
// the same here; tests that care check existence separately.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The QVERIFY and QCOMPARE here record a failure and return from this helper only, so the calling
// test goes on after a failed write.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// lstat does not follow a symbolic link. A missing path gives 0, which differs from every mode the
// tests expect, and the 07777 mask drops the file type bits.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// Everything in a folder, hidden entries (temporary files) included.
QStringList entries(const QString &folder)
{
    // Sorted by name, so two listings compare as plain string lists.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Sets the process umask for its own lifetime; umask() returns the old mask, which the destructor
// puts back.
class UmaskOverride
{
public:
    explicit UmaskOverride(mode_t mask) : m_saved(::umask(mask)) {}
    ~UmaskOverride() { ::umask(m_saved); }

private:
    mode_t m_saved;
};

// Builds a fixed record from n, so two calls with the same n compare equal and different n give
// different ids and names.
VaultRecord makeRecord(int n)
{
    VaultRecord record;
    // The last two hex digits of the id are n, padded: n = 10 gives "0a".
    record.id = QUuid::fromString(QStringLiteral("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0%1").arg(n, 2, 16, QLatin1Char('0')));
    record.name = QStringLiteral("Vault %1").arg(n);
    record.symbol = QStringLiteral("lock.fill");
    // Colours repeat every allCases.size() records.
    record.color = VaultColors::allCases[std::size_t(n) % VaultColors::allCases.size()];
    record.imagePath = QStringLiteral("/home/anna/Vaults/Vault %1.img").arg(n);
    // n gibibytes: n = 2 gives 2147483648.
    record.capacityBytes = qint64(n) << 30;
    // The creation time grows by a fixed step with n, so records made from different n never share
    // a time.
    record.createdAt = QDateTime::fromMSecsSinceEpoch(1741944413589 + n * 86'400'123LL, Qt::UTC);
    return record;
}

// One record per row; together they cover every colour and every auto-lock form.
QList<std::pair<QByteArray, VaultRecord>> sampleRecords()
{
    QList<std::pair<QByteArray, VaultRecord>> samples;
    // Row 0 takes the default auto-lock and row i takes the custom timeout at position i - 1, so
    // the number of colours bounds how many timeouts are reached.
    for (int i = 0; i < int(VaultColors::allCases.size()); ++i) {
        VaultRecord record = makeRecord(i);
        record.autoLock = i == 0 ? AutoLockPreference::useDefault() : AutoLockPreference::custom(IdleTimeouts::allCases[std::size_t(i - 1)]);
        samples.append({"colour " + VaultColors::rawValue(record.color).toLatin1(), record});
    }
    // Each variant starts from the record numbered by the current row count, so its id and name
    // differ from every earlier row; the name becomes the data tag.
    const auto variant = [&](const char *name, auto change) {
        VaultRecord record = makeRecord(int(samples.size()));
        change(record);
        samples.append({name, record});
    };
    variant("empty bookmark", [](VaultRecord &r) { r.bookmark = QByteArray(); });
    // All 256 byte values, so encoding the bookmark must keep every byte, NUL and high bytes
    // included.
    variant("binary bookmark", [](VaultRecord &r) {
        QByteArray bytes;
        for (int b = 0; b < 256; ++b)
            bytes.append(char(b));
        r.bookmark = bytes;
    });
    variant("capacity 0", [](VaultRecord &r) { r.capacityBytes = 0; });
    // The extremes cannot be held exactly in a double, so they read back equal only if the
    // capacity is kept as an integer all the way.
    variant("capacity max", [](VaultRecord &r) { r.capacityBytes = std::numeric_limits<qint64>::max(); });
    variant("capacity min", [](VaultRecord &r) { r.capacityBytes = std::numeric_limits<qint64>::min(); });
    variant("non-ASCII", [](VaultRecord &r) {
        r.name = QStringLiteral("Tagebuch – 日記 🔒 שלום");
        r.imagePath = QStringLiteral("/home/anna/Документы/日記.img");
        r.symbol = QStringLiteral("heart.text.square");
    });
    // Quote, backslash, newline, tab and slash each need escaping in JSON and must read back
    // unchanged.
    variant("quotes and controls", [](VaultRecord &r) { r.name = QStringLiteral("a \"b\" \\c\nd\te/f"); });
    variant("Touch ID and encryption UUID", [](VaultRecord &r) {
        r.touchIDEnabled = true;
        r.encryptionUUID = QStringLiteral("8E0C1D1A-5B2F-4C8E-9F5A-2D7C3B9E6A41");
    });
    variant("empty texts", [](VaultRecord &r) {
        r.name.clear();
        r.symbol.clear();
        // Assigning QString() leaves the optional holding an empty string, which is not the same
        // as an absent member.
        r.encryptionUUID = QString();
    });
    variant("nil id, old date", [](VaultRecord &r) {
        r.id = QUuid();
        r.createdAt = QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC);
    });
    return samples;
}

// Every map in the tree, with where it sits.
void forEachMap(const QCborValue &value, const std::function<void(const QCborMap &)> &visit)
{
    // Visits a map before its members, depth first; arrays are walked without being visited, and
    // scalars are ignored.
    if (value.isMap()) {
        visit(value.toMap());
        for (const auto &[key, member] : value.toMap())
            forEachMap(member, visit);
    } else if (value.isArray()) {
        for (const QCborValue &element : value.toArray())
            forEachMap(element, visit);
    }
}
} // namespace

void TestVaultRepository::defaultDirectory()
{
    // First use in this process, so it sees this test's own data folder.
    const QString expected = m_environment.dataHome() + QStringLiteral("/Vault");
    // The default folder is the data home plus "/Vault".
    QCOMPARE(VaultRepository::defaultDirectory(), expected);
    const VaultRepository repository(VaultRepository::defaultDirectory());
    QCOMPARE(repository.registryPath(), expected + QStringLiteral("/vaults.json"));
    QCOMPARE(repository.settingsPath(), expected + QStringLiteral("/settings.json"));
    // Making it touches nothing.
    QVERIFY(!QFileInfo::exists(expected));
    // Reading from a folder that does not exist gives nullopt rather than an error, and creates
    // nothing.
    QCOMPARE(repository.readRegistry(), std::nullopt);
    QCOMPARE(repository.readSettings(), std::nullopt);
    QVERIFY(!QFileInfo::exists(expected));
}

void TestVaultRepository::roundTrip_data()
{
    QTest::addColumn<VaultRecord>("record");
    for (const auto &[name, record] : sampleRecords())
        QTest::newRow(name.constData()) << record;
}

void TestVaultRepository::roundTrip()
{
    QFETCH(VaultRecord, record);
    QTemporaryDir folder;
    const VaultRepository repository(folder.path());
    // write() takes its target path explicitly; here it is the registry path.
    repository.write(Registry{1, {record}}, repository.registryPath());
    const std::optional<Registry> read = repository.readRegistry();
    QVERIFY(read);
    QCOMPARE(read->vaults.size(), 1);
    const VaultRecord &back = read->vaults.first();
    // Field by field first, for a readable failure.
    QCOMPARE(back.name, record.name);
    QCOMPARE(back.bookmark, record.bookmark);
    QCOMPARE(back.capacityBytes, record.capacityBytes);
    // Compared as milliseconds since the epoch, so a failure shows the instant itself.
    QCOMPARE(back.createdAt.toMSecsSinceEpoch(), record.createdAt.toMSecsSinceEpoch());
    QCOMPARE(back.autoLock, record.autoLock);
    QCOMPARE(back.encryptionUUID, record.encryptionUUID);
    // The whole record last, covering the members not listed above.
    QVERIFY(back == record);
}

void TestVaultRepository::registryKeepsOrder()
{
    Registry registry;
    for (const auto &sample : sampleRecords())
        registry.vaults.append(sample.second);
    // Reversed, so the check fails if the read sorts records instead of keeping their order.
    std::reverse(registry.vaults.begin(), registry.vaults.end());
    QTemporaryDir folder;
    const VaultRepository repository(folder.path());
    repository.write(registry, repository.registryPath());
    QCOMPARE(repository.readRegistry(), registry);

    // An empty registry written over a full one must replace it and read back as an empty
    // registry, not as nullopt.
    repository.write(Registry{}, repository.registryPath());
    QCOMPARE(repository.readRegistry(), Registry{});
}

void TestVaultRepository::writtenText()
{
    Registry registry;
    for (const auto &sample : sampleRecords())
        registry.vaults.append(sample.second);
    QTemporaryDir folder;
    const VaultRepository repository(folder.path());
    repository.write(registry, repository.registryPath());
    const QByteArray text = readAll(repository.registryPath());

    // Two-space indent, " : " between key and value, and keys sorted, so "autoLock" opens each
    // record and "vaults" comes before "version".
    QVERIFY(text.startsWith("{\n  \"vaults\" : [\n    {\n      \"autoLock\" : {"));
    QVERIFY(text.endsWith("\n  ],\n  \"version\" : 1\n}\n"));
    QVERIFY2(!text.contains("null"), "absent members are left out, never null");

    // The parse keeps members in their order in the text, which the key check below depends on.
    const QCborValue tree = JsonCoder::parse(text);
    int maps = 0;
    forEachMap(tree, [&](const QCborMap &map) {
        ++maps;
        QStringList keys; // in the order of the text
        for (const auto &[key, value] : map)
            keys.append(key.toString());
        QStringList sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        QCOMPARE(keys, sorted);
    });
    // One top map, one map per record and one auto-lock map per record make 2n + 1 maps for n
    // records, so this holds only if the nested maps were visited too.
    QVERIFY(maps > registry.vaults.size() * 2);

    // The id is written in upper case, and the date with milliseconds and no zone suffix.
    const QRegularExpression upperUuid(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    const QRegularExpression dateForm(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}$"));
    const QCborArray vaults = tree.toMap().value(QStringLiteral("vaults")).toArray();
    QCOMPARE(vaults.size(), registry.vaults.size());
    for (qsizetype i = 0; i < vaults.size(); ++i) {
        const QCborMap stored = vaults.at(i).toMap();
        const VaultRecord &record = registry.vaults.at(i);
        QVERIFY(upperUuid.match(stored.value(QStringLiteral("id")).toString()).hasMatch());
        QVERIFY(dateForm.match(stored.value(QStringLiteral("createdAt")).toString()).hasMatch());
        // An optional member is present exactly when it holds a value; an empty bookmark is still
        // written.
        QCOMPARE(stored.contains(QStringLiteral("bookmark")), record.bookmark.has_value());
        QCOMPARE(stored.contains(QStringLiteral("encryptionUUID")), record.encryptionUUID.has_value());
        // An integer in the tree, never a floating-point number.
        QVERIFY(stored.value(QStringLiteral("capacityBytes")).isInteger());
    }
}

void TestVaultRepository::goldenFileReads()
{
    // Written by the other platform: " : ", escaped slashes, an empty object
    // spread over lines.
    const QByteArray golden = readAll(QStringLiteral(VAULT_TEST_SOURCE_DIR "/data/vaults-golden.json"));
    // Makes sure the file really holds escaped slashes, so the path check below proves they
    // decode.
    QVERIFY(golden.contains(R"(\/Users\/anna)"));
    const Registry registry = VaultRepository::decodeRegistry(golden);
    QCOMPARE(registry.version, 1);
    QCOMPARE(registry.vaults.size(), 3);

    const VaultRecord &first = registry.vaults.at(0);
    QCOMPARE(first.id, QUuid::fromString(QStringLiteral("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9")));
    QCOMPARE(first.name, QStringLiteral("Tagebuch – Privat \"2025\""));
    QCOMPARE(first.symbol, QStringLiteral("lock.fill"));
    QCOMPARE(first.color, VaultColor::teal);
    QCOMPARE(first.imagePath, QStringLiteral("/Users/anna/Documents/Tagebuch – Privat.asif"));
    // The length is given because the data holds a NUL byte: 6 bytes plus the 13 of "bookmark
    // data" make 19.
    QCOMPARE(first.bookmark, QByteArray("\x00\x01\x02\x03\xfe\xff" "bookmark data", 19));
    QCOMPARE(first.capacityBytes, 10737418240);
    QCOMPARE(first.createdAt, QDateTime(QDate(2025, 3, 14), QTime(9, 26, 53, 589), Qt::UTC));
    QCOMPARE(first.autoLock, AutoLockPreference::custom(IdleTimeout::tenMinutes));
    QCOMPARE(first.touchIDEnabled, true);
    QCOMPARE(first.encryptionUUID, QStringLiteral("8E0C1D1A-5B2F-4C8E-9F5A-2D7C3B9E6A41"));

    const VaultRecord &second = registry.vaults.at(1);
    QCOMPARE(second.name, QStringLiteral("日記 🔒"));
    QCOMPARE(second.imagePath, QStringLiteral("/Volumes/Backup/日記.asif"));
    // Members absent from the file decode as nullopt.
    QCOMPARE(second.bookmark, std::nullopt);
    QCOMPARE(second.encryptionUUID, std::nullopt);
    QCOMPARE(second.capacityBytes, std::numeric_limits<qint64>::max());
    QCOMPARE(second.autoLock, AutoLockPreference::useDefault());
    QCOMPARE(second.color, VaultColor::graphite);
    QCOMPARE(second.createdAt, QDateTime(QDate(2026, 12, 15), QTime(2, 5, 43, 127), Qt::UTC));

    const VaultRecord &third = registry.vaults.at(2);
    // A present but empty bookmark decodes to an empty array, not nullopt.
    QCOMPARE(third.bookmark, QByteArray(""));
    QCOMPARE(third.capacityBytes, 0);
    QCOMPARE(third.autoLock, AutoLockPreference::custom(IdleTimeout::never));

    // What we write from it reads back the same.
    QCOMPARE(VaultRepository::decodeRegistry(VaultRepository::encode(registry)), registry);
}

void TestVaultRepository::versionIsNotCompared()
{
    Registry registry{7, {makeRecord(1), makeRecord(2)}};
    // The stored version, 7, survives encoding and decoding rather than being refused or reset.
    const Registry seven = VaultRepository::decodeRegistry(VaultRepository::encode(registry));
    registry.version = 1;
    const Registry one = VaultRepository::decodeRegistry(VaultRepository::encode(registry));
    QCOMPARE(seven.version, 7);
    // Only the vault lists are compared; they match whatever the version.
    QCOMPARE(seven.vaults, one.vaults);
}

void TestVaultRepository::corruptRegistry_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("path"); // where the fault is reported

    // Two good records; each row spoils one member of the second one, so a
    // partial list would be noticed.
    const auto spoilt = [](const QString &key, const QCborValue &value) {
        // Starts from a valid encoded registry, parsed into a tree so that one member can be
        // changed and written out again.
        QCborMap registry = JsonCoder::parse(VaultRepository::encode(Registry{1, {makeRecord(1), makeRecord(2)}})).toMap();
        QCborArray vaults = registry.value(QStringLiteral("vaults")).toArray();
        QCborMap record = vaults.at(1).toMap();
        // Undefined marks a member to delete; any other value replaces the member.
        if (value.isUndefined())
            record.remove(key);
        else
            record.insert(key, value);
        vaults[1] = record;
        registry.insert(QStringLiteral("vaults"), vaults);
        return JsonCoder::write(registry);
    };
    const QStringList second{"vaults", "Index 1"};
    // A wrong member is reported at the member itself; a missing one only at its record, so those
    // rows pass false.
    const auto row = [&](const char *name, const char *key, const QCborValue &value, bool atMember = true) {
        QTest::newRow(name) << spoilt(QString::fromLatin1(key), value)
                            << (atMember ? second + QStringList{QString::fromLatin1(key)} : second);
    };
    const QCborValue missing = QCborValue(QCborValue::Undefined);
    const QCborValue null = QCborValue(nullptr);

    row("id missing", "id", missing, false);
    row("id null", "id", null);
    row("id number", "id", 42);
    row("id in braces", "id", "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}");
    row("id without hyphens", "id", "0F1E2D3C4B5A49788695A4B3C2D1E0F9");
    row("id not hex", "id", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FX");
    row("name missing", "name", missing, false);
    row("name number", "name", 1);
    row("symbol null", "symbol", null);
    row("color magenta", "color", "magenta");
    row("color capitalised", "color", "Blue");
    row("color number", "color", 0);
    row("imagePath array", "imagePath", QCborArray{"/a"});
    row("bookmark not Base64", "bookmark", "not base64!");
    row("bookmark unpadded", "bookmark", "Ym9va21hcms");
    row("bookmark number", "bookmark", 5);
    row("capacityBytes missing", "capacityBytes", missing, false);
    row("capacityBytes string", "capacityBytes", "1024");
    row("capacityBytes fraction", "capacityBytes", 1.5);
    row("capacityBytes double", "capacityBytes", 1024.0);
    row("createdAt other pattern", "createdAt", "14/03/2025");
    row("createdAt zoneless, no fraction", "createdAt", "2025-03-14T09:26:53");
    row("createdAt number", "createdAt", 1741944413);
    row("autoLock empty", "autoLock", QCborMap());
    row("autoLock string", "autoLock", "useDefault");
    row("autoLock both", "autoLock", QCborMap{{"useDefault", QCborMap()}, {"custom", QCborMap{{"_0", "never"}}}});
    // An unknown timeout is reported deeper, at the value inside the custom form.
    QTest::newRow("autoLock unknown timeout")
        << spoilt(QStringLiteral("autoLock"), QCborMap{{"custom", QCborMap{{"_0", "fortyMinutes"}}}})
        << second + QStringList{"autoLock", "custom", "_0"};
    row("touchIDEnabled missing", "touchIDEnabled", missing, false);
    row("touchIDEnabled string", "touchIDEnabled", "true");
    row("touchIDEnabled number", "touchIDEnabled", 1);
    row("encryptionUUID number", "encryptionUUID", 7);

    // Numbers that only look like 64-bit integers, in the text itself.
    const QByteArray good = VaultRepository::encode(Registry{1, {makeRecord(1), makeRecord(2)}});
    // The second record's capacity is 2 << 30, that is 2147483648; the count check makes sure the
    // replacement below hits only that record.
    const QByteArray capacity = "\"capacityBytes\" : " + QByteArray::number(qint64(2) << 30);
    QVERIFY(good.count(capacity) == 1);
    // One past the largest qint64, one below the smallest, an integer value written with a
    // fraction, and an exponent form: each must be refused.
    for (const char *number : {"9223372036854775808", "-9223372036854775809", "2147483648.0", "1e3"}) {
        QByteArray text = good;
        QTest::newRow(number) << text.replace(capacity, "\"capacityBytes\" : " + QByteArray(number))
                              << second + QStringList{"capacityBytes"};
    }

    // Faults outside any member, or in text that does not parse, report an empty path.
    QTest::newRow("version missing") << QByteArray(R"({"vaults":[]})") << QStringList();
    QTest::newRow("version string") << QByteArray(R"({"vaults":[],"version":"1"})") << QStringList{"version"};
    QTest::newRow("version fraction") << QByteArray(R"({"vaults":[],"version":1.5})") << QStringList{"version"};
    QTest::newRow("vaults missing") << QByteArray(R"({"version":1})") << QStringList();
    QTest::newRow("vaults object") << QByteArray(R"({"vaults":{},"version":1})") << QStringList{"vaults"};
    QTest::newRow("record not an object") << QByteArray(R"({"vaults":[[]],"version":1})") << QStringList{"vaults", "Index 0"};
    QTest::newRow("top level array") << QByteArray("[]") << QStringList();
    QTest::newRow("empty file") << QByteArray() << QStringList();
    QTest::newRow("cut short") << good.left(good.size() / 2) << QStringList();
    // Puts a 0xff byte into the second record's name, which is not valid UTF-8.
    QTest::newRow("not UTF-8") << QByteArray(good).replace("Vault 2", "Vault \xff") << QStringList();
}

void TestVaultRepository::corruptRegistry()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, path);
    QTemporaryDir folder;
    const VaultRepository repository(folder.path());
    writeAll(repository.registryPath(), text);

    try {
        const auto registry = repository.readRegistry();
        // Reached only if the read returns; it prints the record count, or -1 for nullopt.
        QFAIL(qPrintable(QStringLiteral("read %1 records").arg(registry ? registry->vaults.size() : -1)));
    } catch (const CodingError &error) {
        QCOMPARE(error.codingPath(), path);
    }

    // Moved aside, byte for byte, before anything writes a new registry.
    const QString aside = repository.setAside(repository.registryPath(), QDateTime(QDate(2025, 3, 14), QTime(9, 26, 53), Qt::UTC));
    QCOMPARE(aside, folder.filePath(QStringLiteral("vaults.json.unreadable-20250314T092653Z")));
    QVERIFY(!QFileInfo::exists(repository.registryPath()));
    // With the file moved away the registry reads as absent, not as an error.
    QCOMPARE(repository.readRegistry(), std::nullopt);
    repository.write(Registry{}, repository.registryPath());
    // The new write leaves the moved file byte for byte as it was.
    QCOMPARE(readAll(aside), text);
    QCOMPARE(repository.readRegistry(), Registry{});
}

void TestVaultRepository::unreadableRegistry()
{
    // A file that cannot be read at all, not merely one that does not decode.
    QTemporaryDir folder;
    const VaultRepository repository(folder.path());
    // A folder where the registry file should be: opening it as a file fails, which must come out
    // as SystemError.
    QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("vaults.json/inside")));
    QVERIFY_THROWS_EXCEPTION(SystemError, repository.readRegistry());

    // Without a time the current one is used, so only the prefix of the name is checked.
    const QString aside = repository.setAside(repository.registryPath());
    QVERIFY(QFileInfo(aside).fileName().startsWith(QStringLiteral("vaults.json.unreadable-")));
    QCOMPARE(QFileInfo(aside).absolutePath(), QFileInfo(repository.registryPath()).absolutePath());
    // The whole folder is moved, its contents included.
    QVERIFY(QFileInfo::exists(aside + QStringLiteral("/inside")));
    repository.write(Registry{}, repository.registryPath());
    QCOMPARE(repository.readRegistry(), Registry{});
    QVERIFY(QFileInfo::exists(aside + QStringLiteral("/inside")));

    // Nothing to move is an error, and moves nothing.
    QFile::remove(repository.settingsPath());
    QVERIFY_THROWS_EXCEPTION(SystemError, repository.setAside(repository.settingsPath()));
}

void TestVaultRepository::namedPipesAreNotRead()
{
    // A named pipe in place of either file: reading must fail at once, not
    // wait for a writer that never comes, and the pipe is set aside.
    QTemporaryDir folder;
    const VaultRepository repository(folder.path());
    for (const QString &path : {repository.registryPath(), repository.settingsPath()}) {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        // Reads on a worker thread, so a read that blocks in open() cannot hang the test thread.
        // It returns true only for SystemError; no exception, or any other one, gives false.
        QFuture<bool> read = QtConcurrent::run([&repository, path] {
            try {
                if (path == repository.registryPath())
                    repository.readRegistry();
                else
                    repository.readSettings();
            } catch (const SystemError &) {
                return true;
            } catch (...) {
            }
            return false;
        });
        // Runs on every way out of the loop body, a failed check included, so the worker is
        // released before the repository and folder it uses go away.
        const auto releaseReader = qScopeGuard([&] {
            // A reader stuck in open() is let go by a writer that comes and goes.
            if (!read.isFinished())
                ::close(::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK));
            read.waitForFinished();
        });
        QTRY_VERIFY_OPERATION(read.isFinished());
        QVERIFY2(read.result(), qPrintable(path));

        // The pipe is moved aside like any unreadable file.
        const QString aside = repository.setAside(path);
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(QFileInfo(aside).fileName().startsWith(QFileInfo(path).fileName() + QStringLiteral(".unreadable-")));
    }
}

void TestVaultRepository::setAsideNeverOverwrites()
{
    QTemporaryDir folder;
    const VaultRepository repository(folder.path());
    const QDateTime now(QDate(2025, 3, 14), QTime(9, 26, 53), Qt::UTC);
    QStringList asides;
    for (int i = 0; i < 3; ++i) {
        writeAll(repository.registryPath(), "broken " + QByteArray::number(i));
        // The same time three times: the second and third names get "-2" and "-3" rather than
        // replacing the first.
        asides.append(QFileInfo(repository.setAside(repository.registryPath(), now)).fileName());
    }
    QCOMPARE(asides, QStringList({"vaults.json.unreadable-20250314T092653Z", "vaults.json.unreadable-20250314T092653Z-2",
                                  "vaults.json.unreadable-20250314T092653Z-3"}));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(readAll(folder.filePath(asides.at(i))), "broken " + QByteArray::number(i));
}

void TestVaultRepository::settingsFile()
{
    QTemporaryDir folder;
    const VaultRepository repository(folder.path());
    // A missing settings file reads as nullopt.
    QCOMPARE(repository.readSettings(), std::nullopt);

    AppSettings settings;
    repository.write(settings, repository.settingsPath());
    QCOMPARE(repository.readSettings(), settings);
    // An absent default location is left out of the text.
    QVERIFY(!readAll(repository.settingsPath()).contains("defaultLocationPath"));

    settings.defaultLocationPath = QStringLiteral("/home/anna/Tresor – 2025");
    settings.defaultViewMode = BrowserViewMode::grid;
    settings.appearance = AppearancePreference::dark;
    settings.idleTimeout = IdleTimeout::immediately;
    settings.lockOnSleep = false;
    settings.previewsEnabled = false;
    repository.write(settings, repository.settingsPath());
    QCOMPARE(repository.readSettings(), settings);

    // Lenient member by member: an unknown appearance keeps its default only.
    QByteArray text = readAll(repository.settingsPath());
    // The settings read is lenient: a value it does not know resets that member alone, here
    // appearance to system, while the others keep what was written.
    writeAll(repository.settingsPath(), text.replace("\"dark\"", "\"sepia\""));
    settings.appearance = AppearancePreference::system;
    QCOMPARE(repository.readSettings(), settings);
}

void TestVaultRepository::corruptSettings()
{
    QTemporaryDir folder;
    const VaultRepository repository(folder.path());
    // Holds a number where the location path belongs; reading must throw rather than fall back
    // member by member.
    const QByteArray text = R"({"defaultLocationPath":5,"appearance":"dark","lockOnExit":false})";
    writeAll(repository.settingsPath(), text);
    QVERIFY_THROWS_EXCEPTION(CodingError, repository.readSettings());

    const QString aside = repository.setAside(repository.settingsPath());
    QVERIFY(QFileInfo(aside).fileName().startsWith(QStringLiteral("settings.json.unreadable-")));
    // The default settings written after the move leave the moved file unchanged.
    repository.write(AppSettings(), repository.settingsPath());
    QCOMPARE(readAll(aside), text);
    QCOMPARE(repository.readSettings(), AppSettings());
}

void TestVaultRepository::folderModes()
{
    // With no umask at all, only what we ask for shows.
    const UmaskOverride umask(0);
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("a/b/Vault"));
    const VaultRepository repository(folder);
    // Making the repository creates no folders.
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("a"))));

    // An old file readable by everyone becomes private when replaced.
    repository.write(AppSettings(), repository.settingsPath());
    // The first write creates the missing folders, each ancestor included, with mode 0700.
    for (const QString &made : {root.filePath(QStringLiteral("a")), root.filePath(QStringLiteral("a/b")), folder})
        QCOMPARE(modeOf(made), mode_t(0700));
    QCOMPARE(modeOf(repository.settingsPath()), mode_t(0600));

    writeAll(repository.registryPath(), "{}");
    // An older file, readable by everyone, that write() must replace.
    QVERIFY(::chmod(QFile::encodeName(repository.registryPath()).constData(), 0644) == 0);
    repository.write(Registry{1, {makeRecord(1)}}, repository.registryPath());
    QCOMPARE(modeOf(repository.registryPath()), mode_t(0600));
    // No temporary file is left beside the two written files.
    QCOMPARE(entries(folder), QStringList({"settings.json", "vaults.json"}));
}

void TestVaultRepository::existingFolderKeepsMode()
{
    QTemporaryDir root;
    QVERIFY(::chmod(QFile::encodeName(root.path()).constData(), 0755) == 0);
    const VaultRepository repository(root.path());
    // An existing folder keeps its mode; only the written file is made private.
    repository.ensureDirectory();
    repository.write(AppSettings(), repository.settingsPath());
    QCOMPARE(modeOf(root.path()), mode_t(0755));
    QCOMPARE(modeOf(repository.settingsPath()), mode_t(0600));
}

void TestVaultRepository::fileInPlaceOfFolder()
{
    QTemporaryDir root;
    const QString blocker = root.filePath(QStringLiteral("Vault"));
    writeAll(blocker, "not a folder");
    // The data folder would have to be made inside a plain file, which cannot succeed.
    const VaultRepository repository(blocker + QStringLiteral("/inner"));
    QVERIFY_THROWS_EXCEPTION(SystemError, repository.ensureDirectory());
    QVERIFY_THROWS_EXCEPTION(SystemError, repository.write(AppSettings(), repository.settingsPath()));
    // The failed attempts leave the file in the way untouched and create nothing else beside it.
    QCOMPARE(readAll(blocker), QByteArray("not a folder"));
    QCOMPARE(entries(root.path()), QStringList{"Vault"});
}

void TestVaultRepository::failedWriteKeepsOldFile_data()
{
    QTest::addColumn<QString>("failure");
    // Each row names the failure set up by failedWriteKeepsOldFile.
    QTest::newRow("disk full") << "fileSizeLimit";     // the write itself fails
    QTest::newRow("rename refused") << "folderAtTarget"; // the replacing step fails
    QTest::newRow("encoding") << "invalidDate";          // nothing is even written
}

void TestVaultRepository::failedWriteKeepsOldFile()
{
    QFETCH(QString, failure);
    QTemporaryDir folder;
    const VaultRepository repository(folder.path());
    QString target = repository.registryPath();
    const Registry old{1, {makeRecord(1)}};
    // 200 records encode to far more than the 4096-byte file size limit used below.
    Registry next{1, {}};
    for (int i = 0; i < 200; ++i)
        next.vaults.append(makeRecord(i));

    // Here the target is a non-empty folder, so only the final replacing step can fail.
    if (failure == u"folderAtTarget") {
        // A non-empty folder cannot be renamed over.
        target = folder.filePath(QStringLiteral("occupied"));
        QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("occupied/keep")));
    } else {
        repository.write(old, target);
    }
    // The listing and the old content before the failed write, to compare after it.
    const QStringList before = entries(folder.path());
    const QByteArray oldText = readAll(target);

    bool threw = false;
    if (failure == u"fileSizeLimit") {
        // Writes past 4 KiB fail with EFBIG, also for root.
        rlimit saved {};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        // SIGXFSZ is ignored, so passing the limit fails the write with EFBIG instead of ending
        // the process.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = 4096;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
        try {
            repository.write(next, target);
        } catch (const SystemError &error) {
            threw = error.code() == EFBIG;
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    } else if (failure == u"invalidDate") {
        // An invalid time cannot be encoded, so the fault is reported at the fourth record's
        // creation time.
        next.vaults[3].createdAt = QDateTime();
        try {
            repository.write(next, target);
        } catch (const CodingError &error) {
            threw = error.codingPath() == QStringList({"vaults", "Index 3", "createdAt"});
        }
    } else {
        try {
            repository.write(next, target);
        } catch (const SystemError &) {
            threw = true;
        }
    }
    QVERIFY2(threw, "the failure must reach the caller");
    // The old file whole, and no temporary file left behind.
    QCOMPARE(entries(folder.path()), before);
    QCOMPARE(readAll(target), oldText);
    // With the folder as target the registry file was never written, so there is nothing to read
    // back.
    if (failure != u"folderAtTarget")
        QCOMPARE(repository.readRegistry(), old);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestVaultRepository)
#include "tst_VaultRepository.moc"
