#include "BrowserTestSupport.h"
#include "OnDiskNames.h"
#include "browser/FileBrowserManager.h"
#include "browser/FileService.h"
#include "model/FileUtilities.h"
#include "support/ManualClock.h"
#include "support/OperationWait.h"
#include "support/RecordingWorkspace.h"
#include "tools/ToolHarness.h"

#include <QScopeGuard>
#include <QTextBoundaryFinder>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

namespace {

using Direction = FileService::Direction;

const QByteArray password = "names ✓";
const QString tooLongName = QStringLiteral("That name is too long. Names can’t be longer than 255 bytes.");
const QString reservedName =
    QStringLiteral("That name can’t be used. Names beginning with “%1” are kept for Ostrim Vault’s own temporary items.");
const QString reservedImport =
    QStringLiteral("“\u2068%1\u2069” can’t be added to the vault. Names beginning with “%2” are kept for Ostrim Vault’s own temporary items.");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The names in a folder as the file system gives them, as bytes.
QList<QByteArray> rawNames(const QString &folder)
{
    QList<QByteArray> names;
    QDir directory(folder);
    for (const QString &name : directory.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        names.append(QFile::encodeName(name));
    std::sort(names.begin(), names.end());
    return names;
}

// Names that are not UTF-8 are reached by their bytes (FileUtilities::encode),
// never through QFile's lossy conversion.
void writeRaw(const QString &folder, const QByteArray &name, const QByteArray &content)
{
    const QByteArray path = FileUtilities::encode(folder) + '/' + name;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY2(fd >= 0, path.constData());
    QCOMPARE(::write(fd, content.constData(), size_t(content.size())), ssize_t(content.size()));
    QCOMPARE(::fsync(fd), 0);
    ::close(fd);
}

int removeEntry(const char *path, const struct stat *, int, FTW *)
{
    return ::remove(path);
}

// Removes a tree by its bytes, which QTemporaryDir cannot do for names that
// are not UTF-8.
struct RemoveTree {
    QString path;
    ~RemoveTree() { ::nftw(FileUtilities::encode(path).constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }
};

FileService::ConflictPresenter answering(ConflictResolution resolution)
{
    return [resolution](QString) -> QCoro::Task<ConflictDecision> { co_return ConflictDecision{resolution, false}; };
}

} // namespace

// Names against the volume of a real vault (ext4 served by the stand-in
// tools' own daemon): what the service names must fit the file system, which
// keeps a name's length in one byte, and must never be one that the
// clean-up at the next unlock takes for the service's own.
class TestNamesOnAVault : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void reservedNames_data();
    void reservedNames();
    void longNames_data();
    void longNames();
    void byteNamesActOnTheirOwnFile_data();
    void byteNamesActOnTheirOwnFile();

private:
    QString vault(const QString &relative) const { return m_mount + QLatin1Char('/') + relative; }
    QString outside(const QString &relative) const { return m_outside.filePath(relative); }
    QString image() const { return m_tools->file(QStringLiteral("Names.asif")); }
    bool attach()
    {
        const ProcessResult result = m_tools->attach(image(), m_mount, password);
        if (result.status != 0)
            qWarning("attach: %s", result.stderr.constData());
        return result.status == 0 && isMountPoint(m_mount);
    }
    // Attached anew: the volume as it was written to the disk, read by a new
    // daemon.
    bool reattach()
    {
        const QString disk = m_tools->records().keys().value(0);
        if (disk.isEmpty())
            return false;
        // A listing's thread let go with its browser may hold the folder a
        // moment longer; only this process is waited for, or a holder that
        // was gone before the eject could name it.
        const QByteArray us = "PID " + QByteArray::number(QCoreApplication::applicationPid()) + ' ';
        ProcessResult ejected;
        const bool done = QTest::qWaitFor(
            [&] {
                ejected = m_tools->eject(disk);
                const bool unnamed = ejected.stderr.contains("resource busy") && !ejected.stderr.contains("PID ");
                return ejected.status == 0 || !(ejected.stderr.contains(us) || unnamed);
            },
            30000);
        if (!done || ejected.status != 0) {
            qWarning("eject: %s", ejected.stderr.constData());
            return false;
        }
        return attach();
    }

    std::unique_ptr<ToolHarness> m_tools;
    QTemporaryDir m_outside;
    QString m_mount;
};

void TestNamesOnAVault::initTestCase()
{
    if (const QString reason = ToolHarness::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    m_tools = std::make_unique<ToolHarness>();
    QCOMPARE(m_tools->create(image(), password, 64 << 20).status, 0);
    m_mount = m_tools->folder(QStringLiteral("mount"));
    QVERIFY(attach());
}

void TestNamesOnAVault::cleanupTestCase()
{
    m_tools.reset();
}

void TestNamesOnAVault::reservedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("prefix"); // the reserved prefix it begins with; empty: none
    const QString uuid = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E-");
    QTest::newRow("the partial prefix") << ".vault-partial-Notes" << ".vault-partial-";
    QTest::newRow("a partial file's whole name") << ".vault-partial-" + uuid + "Notes.txt" << ".vault-partial-";
    QTest::newRow("a set-aside item's name") << ".vault-replaced-" + uuid + "x.txt" << ".vault-replaced-";
    QTest::newRow("a trailing space") << ".vault-partial-Notes " << ".vault-partial-";
    QTest::newRow("another hidden vault- name") << ".vault-notes" << "";
    QTest::newRow("the prefix without its full stop") << "vault-partial-Notes" << "";
    QTest::newRow("the prefix in another case") << ".Vault-Partial-Notes" << "";
}

void TestNamesOnAVault::reservedNames()
{
    QFETCH(QString, name);
    QFETCH(QString, prefix);
    const bool reserved = !prefix.isEmpty();
    const QString folder = QStringLiteral("reserved/") + QString::fromLatin1(QTest::currentDataTag());
    const FileService service(QUrl::fromLocalFile(m_mount));
    writeDurably(vault(folder + QStringLiteral("/Item.txt")), "item");
    writeDurably(outside(folder + QLatin1Char('/') + name), "imported file");
    writeDurably(outside(folder + QStringLiteral("/Box/") + name), "nested");

    // Each way a user names an item in the vault; what the service reports
    // made is kept with its content in `made`.
    QMap<QString, QByteArray> made;
    // `refused`: the refusal's text, naming the item when it came from outside.
    const auto expectOutcome = [&](const auto &outcome, const QString &path, const QByteArray &content,
                                   const QString &refused) {
        if (reserved) {
            QCOMPARE(outcome.message(), refused);
        } else {
            QVERIFY2(outcome.succeeded(), qPrintable(outcome.message()));
            made.insert(path, content);
        }
    };
    const QString renamedName = name + QStringLiteral(" renamed");
    expectOutcome(finish(service.rename(QUrl::fromLocalFile(vault(folder + QStringLiteral("/Item.txt"))), renamedName)),
                  folder + QLatin1Char('/') + renamedName.trimmed(), "item", reservedName.arg(prefix));
    const QString folderName = name + QStringLiteral(" folder");
    expectOutcome(finish(service.createFolder(folderName, QUrl::fromLocalFile(vault(folder)))),
                  folder + QLatin1Char('/') + folderName.trimmed(), QByteArray(), reservedName.arg(prefix));
    expectOutcome(finish(service.transfer({QUrl::fromLocalFile(outside(folder + QLatin1Char('/') + name))},
                                          QUrl::fromLocalFile(vault(folder)), TransferMode::copy, Direction::importing,
                                          OperationProgress::create(), {})),
                  folder + QLatin1Char('/') + name, "imported file",
                  reservedImport.arg(outside(folder + QLatin1Char('/') + name), prefix));
    expectOutcome(finish(service.transfer({QUrl::fromLocalFile(outside(folder + QStringLiteral("/Box")))},
                                          QUrl::fromLocalFile(vault(folder)), TransferMode::copy, Direction::importing,
                                          OperationProgress::create(), {})),
                  folder + QStringLiteral("/Box/") + name, "nested",
                  reservedImport.arg(outside(folder + QStringLiteral("/Box/") + name), prefix));
    if (QTest::currentTestFailed())
        return;
    if (reserved) {
        // Refused before anything reached the vault: the item keeps its
        // name, and nothing half-made is left.
        QCOMPARE(rawNames(vault(folder)), QList<QByteArray>{"Item.txt"});
        made.insert(folder + QStringLiteral("/Item.txt"), "item");
    }

    // The clean-up of the next unlock, on the volume as it was written out.
    QVERIFY(reattach());
    finish(service.removePartialFiles(QUrl::fromLocalFile(m_mount)));
    for (auto it = made.cbegin(); it != made.cend(); ++it) {
        QVERIFY2(QFileInfo::exists(vault(it.key())), qPrintable(it.key()));
        if (!it.value().isEmpty())
            QCOMPARE(readFile(vault(it.key())), it.value());
    }
    QCOMPARE(rawNames(vault(folder)).size(), reserved ? 1 : 4);
}

void TestNamesOnAVault::longNames_data()
{
    QTest::addColumn<QString>("name"); // 255 bytes in UTF-8
    QTest::addColumn<bool>("folder");
    QTest::newRow("ASCII with an extension") << QString(251, QLatin1Char('a')) + ".txt" << false;
    QTest::newRow("two-byte letters") << QString(125, QChar(0x00E9)) + "a.txt" << false;
    QTest::newRow("three-byte letters") << QString(83, QChar(0x65E5)) + "ab.txt" << false;
    QString accents;
    for (int i = 0; i < 84; ++i)
        accents += QStringLiteral("e\u0301");
    QTest::newRow("letters with a combining accent") << accents + ".md" << false;
    QString faces;
    for (int i = 0; i < 63; ++i)
        faces += QStringLiteral("\U0001F600");
    QTest::newRow("four-byte emoji") << faces + ".md" << false;
    QTest::newRow("no extension") << QString(255, QLatin1Char('b')) << false;
    QTest::newRow("an extension of 253 bytes") << "a." + QString(253, QLatin1Char('x')) << false;
    QTest::newRow("a folder") << QString(255, QLatin1Char('F')) << true;
}

void TestNamesOnAVault::longNames()
{
    QFETCH(QString, name);
    QFETCH(bool, folder);
    QCOMPARE(QFile::encodeName(name).size(), 255);
    const QString here = QStringLiteral("long/") + QString::fromLatin1(QTest::currentDataTag());
    const QString original = vault(here + QLatin1Char('/') + name);
    const QString content = folder ? QStringLiteral("/inside.txt") : QString();
    writeDurably(original + content, "original");
    writeDurably(outside(here + QLatin1Char('/') + name + content), "imported");
    const FileService service(QUrl::fromLocalFile(m_mount));

    // Two duplicates, then two imports kept beside the original: four free
    // names, each made to fit.
    for (int round = 0; round < 2; ++round) {
        const auto duplicated = finish(service.duplicate({QUrl::fromLocalFile(original)}, OperationProgress::create()));
        QVERIFY2(duplicated.succeeded(), qPrintable(duplicated.message()));
    }
    for (int round = 0; round < 2; ++round) {
        const auto imported = finish(service.transfer({QUrl::fromLocalFile(outside(here + QLatin1Char('/') + name))},
                                                      QUrl::fromLocalFile(vault(here)), TransferMode::copy,
                                                      Direction::importing, OperationProgress::create(),
                                                      answering(ConflictResolution::keepBoth)));
        QVERIFY2(imported.succeeded(), qPrintable(imported.message()));
    }
    // A typed name one byte too long never reaches the volume.
    const auto renamed = finish(service.rename(QUrl::fromLocalFile(original), name + QLatin1Char('x')));
    QCOMPARE(renamed.message(), tooLongName);

    // What each name must end with: the copies' tails after a cut of the
    // original's base; an extension too long to keep apart is not kept.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 && name.size() - dot < 200 ? name.mid(dot) : QString();
    QStringList tails{QString()};
    for (const char *tail : {" copy", " copy 2", " 2", " 3"})
        tails.append(QString::fromLatin1(tail) + extension);
    tails.sort();
    const QString base = name.chopped(extension.size());

    const auto check = [&] {
        const QList<QByteArray> names = rawNames(vault(here));
        QStringList found;
        QMap<QByteArray, int> contents;
        for (const QByteArray &raw : names) {
            QVERIFY2(raw.size() <= 255, raw.constData());
            const QString decoded = QString::fromUtf8(raw);
            QCOMPARE(decoded.toUtf8(), raw); // whole characters only
            // A start of the original's base, cut where its user-visible
            // characters meet, and one of the tails.
            const auto tail = std::find_if(tails.cbegin() + 1, tails.cend(), [&](const QString &t) {
                return decoded.endsWith(t) && base.startsWith(decoded.chopped(t.size()));
            });
            if (decoded == name) {
                found.append(QString());
            } else {
                QVERIFY2(tail != tails.cend(), qPrintable(decoded));
                QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, name);
                boundaries.setPosition(decoded.size() - tail->size());
                QVERIFY2(boundaries.isAtBoundary(), qPrintable(decoded));
                found.append(*tail);
            }
            ++contents[readFile(vault(here + QLatin1Char('/') + decoded + content))];
        }
        found.sort();
        QCOMPARE(found, tails);
        QCOMPARE(contents, (QMap<QByteArray, int>{{"original", 3}, {"imported", 2}}));
    };
    check();
    if (QTest::currentTestFailed())
        return;
    // The volume takes new entries, and keeps all of them when read anew.
    writeDurably(vault(here + QStringLiteral("-after.txt")), "after");
    QVERIFY(reattach());
    check();
    QCOMPARE(readFile(vault(here + QStringLiteral("-after.txt"))), QByteArray("after"));
}

void TestNamesOnAVault::byteNamesActOnTheirOwnFile_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("operation");
    const QList<QByteArray> names{QByteArray("lone\xff.txt"), QByteArray("overlong\xc0\xaf.txt"),
                                  QByteArray("cut\xe2\x82.txt")};
    for (const QByteArray &name : names) {
        for (const char *operation : {"list", "export", "rename", "delete", "duplicate", "move", "copy"})
            QTest::addRow("%s %s", operation, name.toPercentEncoding(".").constData()) << name << QString::fromLatin1(operation);
    }
}

// A name that is not UTF-8 beside its twin, the name shown the same: the
// browser on the vault acts on the named file only, and what it did is on the
// volume when attached anew.
void TestNamesOnAVault::byteNamesActOnTheirOwnFile()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, operation);
    const QByteArray twin = FileUtilities::displayText(FileUtilities::decode(name)).toUtf8();
    QVERIFY(twin != name);
    QCOMPARE(QString::fromUtf8(twin), QString::fromUtf8(name));

    const QString folder = vault(QStringLiteral("bytes/") + QString::fromLatin1(QTest::currentDataTag()));
    const QString sub = folder + QStringLiteral("/sub");
    const QString exported = outside(QStringLiteral("bytes/") + QString::fromLatin1(QTest::currentDataTag()));
    const RemoveTree cleanup{exported};
    QVERIFY(QDir().mkpath(sub));
    QVERIFY(QDir().mkpath(exported));
    writeRaw(folder, name, "mine");
    writeRaw(folder, twin, "twin");
    if (QTest::currentTestFailed())
        return;

    ManualClock clock;
    RecordingWorkspace workspace;
    FileBrowserManager::Environment environment;
    environment.workspace = &workspace;
    environment.clock = &clock;
    auto browser = FileBrowserManager::create(FileUtilities::fileUrl(folder), BrowserViewMode::list, true, environment);
    const auto forget = qScopeGuard([&] {
        browser.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    QCoro::waitFor(browser->reload());
    QCOMPARE(browser->directoryItems().size(), 3);
    std::optional<FileItem> mine;
    for (const FileItem &item : browser->directoryItems()) {
        if (byteName(item) == name)
            mine = item;
    }
    QVERIFY(mine);
    QCOMPARE(mine->name, QString::fromUtf8(twin));

    // What the folder and the folder inside it hold after the operation.
    QMap<QByteArray, QByteArray> expected{{name, "mine"}, {twin, "twin"}};
    QMap<QByteArray, QByteArray> expectedInSub;
    if (operation == QLatin1String("list")) {
        browser->setSelection({mine->url});
        QCOMPARE(browser->selectedItems().size(), 1);
        QCOMPARE(byteName(browser->selectedItems().first()), name);
        browser->setPreviewURL(mine->url);
        QCOMPARE(browser->previewableURLs().count(mine->url), 1);
    } else if (operation == QLatin1String("export")) {
        browser->exportItems({*mine}, FileUtilities::fileUrl(exported));
        // The operation is listed only once it has started: wait on its end.
        QTRY_COMPARE_OPERATION(byteNames(exported), QList<QByteArray>{name});
        QTRY_VERIFY_OPERATION(browser->operations().isEmpty());
        QCOMPARE(browser->errorMessage(), std::nullopt);
        QCOMPARE(byteNames(exported), QList<QByteArray>{name});
        QCOMPARE(readRaw(exported, name), QByteArray("mine"));
    } else if (operation == QLatin1String("rename")) {
        browser->setRenamingID(mine->url);
        browser->commitRename(*mine, QStringLiteral("renamed.txt"));
        expected.remove(name);
        expected.insert("renamed.txt", "mine");
        QTRY_COMPARE_OPERATION(byteNames(folder), sorted({twin, "renamed.txt", "sub"}));
    } else if (operation == QLatin1String("delete")) {
        QCoro::waitFor(browser->deleteItems({*mine}));
        QCOMPARE(browser->errorMessage(), std::nullopt);
        expected.remove(name);
    } else if (operation == QLatin1String("duplicate")) {
        browser->duplicate({*mine});
        expected.insert(name.left(name.lastIndexOf('.')) + " copy.txt", "mine");
        QTRY_COMPARE_OPERATION(byteNames(folder), sorted(expected.keys() + QList<QByteArray>{"sub"}));
        QTRY_VERIFY_OPERATION(browser->operations().isEmpty());
        QCOMPARE(browser->errorMessage(), std::nullopt);
    } else {
        const bool move = operation == QLatin1String("move");
        browser->importItems({mine->url}, FileUtilities::fileUrl(sub), move);
        if (move)
            expected.remove(name);
        expectedInSub.insert(name, "mine");
        QTRY_COMPARE_OPERATION(byteNames(sub), QList<QByteArray>{name});
        QTRY_COMPARE_OPERATION(byteNames(folder), sorted(expected.keys() + QList<QByteArray>{"sub"}));
        QTRY_VERIFY_OPERATION(browser->operations().isEmpty());
        QCOMPARE(browser->errorMessage(), std::nullopt);
    }

    const auto check = [&] {
        QCOMPARE(byteNames(folder), sorted(expected.keys() + QList<QByteArray>{"sub"}));
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(readRaw(folder, it.key()), it.value());
        QCOMPARE(byteNames(sub), expectedInSub.keys());
        for (auto it = expectedInSub.cbegin(); it != expectedInSub.cend(); ++it)
            QCOMPARE(readRaw(sub, it.key()), it.value());
    };
    check();
    if (QTest::currentTestFailed())
        return;

    // Read anew from the disk, the result stands, and the browser still tells
    // the two names apart.
    browser.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(reattach());
    check();
    browser = FileBrowserManager::create(FileUtilities::fileUrl(folder), BrowserViewMode::list, true, environment);
    QCoro::waitFor(browser->reload());
    QList<QByteArray> listed;
    for (const FileItem &item : browser->directoryItems())
        listed.append(byteName(item));
    QCOMPARE(sorted(listed), byteNames(folder));
}

QTEST_GUILESS_MAIN(TestNamesOnAVault)
#include "tst_NamesOnAVault.moc"
