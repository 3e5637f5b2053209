#include "BrowserTestSupport.h"
#include "browser/FileService.h"
#include "tools/ToolHarness.h"

#include <QTextBoundaryFinder>

#include <algorithm>

#include <unistd.h>

namespace {

using Direction = FileService::Direction;

const QByteArray password = "names ✓";
const QString refusedName = QStringLiteral("That name can’t be used. Names can’t be empty or contain “/” or “:”.");

bool isMountPoint(const QString &path)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray wanted = QFile::encodeName(QFileInfo(path).canonicalFilePath());
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields.at(4) == wanted)
            return true;
    }
    return false;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()
        || ::fsync(file.handle()) != 0)
        qFatal("cannot write %s", qPrintable(path));
}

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

FileService::ConflictPresenter answering(ConflictResolution resolution)
{
    return [resolution](QString) -> QCoro::Task<ConflictDecision> { co_return ConflictDecision{resolution, false}; };
}

} // namespace

// Names against the volume of a real vault (ext4 served by fuse2fs on the
// stand-in tools): what the service names must fit the file system, which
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
        return !disk.isEmpty() && m_tools->eject(disk).status == 0 && attach();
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
    QTest::addColumn<bool>("reserved");
    const QString uuid = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E-");
    QTest::newRow("the partial prefix") << ".vault-partial-Notes" << true;
    QTest::newRow("a partial file's whole name") << ".vault-partial-" + uuid + "Notes.txt" << true;
    QTest::newRow("a set-aside item's name") << ".vault-replaced-" + uuid + "x.txt" << true;
    QTest::newRow("a trailing space") << ".vault-partial-Notes " << true;
    QTest::newRow("another hidden vault- name") << ".vault-notes" << false;
    QTest::newRow("the prefix without its full stop") << "vault-partial-Notes" << false;
    QTest::newRow("the prefix in another case") << ".Vault-Partial-Notes" << false;
}

void TestNamesOnAVault::reservedNames()
{
    QFETCH(QString, name);
    QFETCH(bool, reserved);
    const QString folder = QStringLiteral("reserved/") + QString::fromLatin1(QTest::currentDataTag());
    const FileService service(QUrl::fromLocalFile(m_mount));
    writeFile(vault(folder + QStringLiteral("/Item.txt")), "item");
    writeFile(outside(folder + QLatin1Char('/') + name), "imported file");
    writeFile(outside(folder + QStringLiteral("/Box/") + name), "nested");

    // Each way a user names an item in the vault; what the service reports
    // made is kept with its content in `made`.
    QMap<QString, QByteArray> made;
    const auto expectOutcome = [&](const auto &outcome, const QString &path, const QByteArray &content) {
        if (reserved) {
            QCOMPARE(outcome.message(), refusedName);
        } else {
            QVERIFY2(outcome.succeeded(), qPrintable(outcome.message()));
            made.insert(path, content);
        }
    };
    const QString renamedName = name + QStringLiteral(" renamed");
    expectOutcome(finish(service.rename(QUrl::fromLocalFile(vault(folder + QStringLiteral("/Item.txt"))), renamedName)),
                  folder + QLatin1Char('/') + renamedName.trimmed(), "item");
    const QString folderName = name + QStringLiteral(" folder");
    expectOutcome(finish(service.createFolder(folderName, QUrl::fromLocalFile(vault(folder)))),
                  folder + QLatin1Char('/') + folderName.trimmed(), QByteArray());
    expectOutcome(finish(service.transfer({QUrl::fromLocalFile(outside(folder + QLatin1Char('/') + name))},
                                          QUrl::fromLocalFile(vault(folder)), TransferMode::copy, Direction::importing,
                                          OperationProgress::create(), {})),
                  folder + QLatin1Char('/') + name, "imported file");
    expectOutcome(finish(service.transfer({QUrl::fromLocalFile(outside(folder + QStringLiteral("/Box")))},
                                          QUrl::fromLocalFile(vault(folder)), TransferMode::copy, Direction::importing,
                                          OperationProgress::create(), {})),
                  folder + QStringLiteral("/Box/") + name, "nested");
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
    writeFile(original + content, "original");
    writeFile(outside(here + QLatin1Char('/') + name + content), "imported");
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
    QCOMPARE(renamed.message(), refusedName);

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
    writeFile(vault(here + QStringLiteral("-after.txt")), "after");
    QVERIFY(reattach());
    check();
    QCOMPARE(readFile(vault(here + QStringLiteral("-after.txt"))), QByteArray("after"));
}

QTEST_GUILESS_MAIN(TestNamesOnAVault)
#include "tst_NamesOnAVault.moc"
