/*
 * Tests three FileUtilities helpers. moveWithoutReplacing throws VaultError rather than overwrite
 * a destination, and also when the source is missing. isSameFile is checked over symbolic links,
 * hard links and paths that do not exist. The third test covers the debug-build check that reports
 * blocking calls made on the main thread. m_fileAccess holds a MainThreadFileAccess for the whole
 * run so the helpers may be called here. mainThreadCallsAreCaught drops it, installs a recording
 * handler, and puts both back at the end.
 */
#include "model/FileUtilities.h"
#include "model/VaultError.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <thread>

#include <unistd.h>

namespace {

// A file that cannot be written stops the whole run with qFatal, instead of letting a test go on
// against files that are not there.
void touch(const QString &path, const QByteArray &bytes = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Gives an empty array when the file cannot be opened. That cannot be told apart from an empty
// file, but every file read here has contents.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestFileUtilities : public QObject
{
    Q_OBJECT
    // These tests call the blocking file helpers themselves, on the main
    // thread.
    std::optional<FileUtilities::MainThreadFileAccess> m_fileAccess{std::in_place};

private Q_SLOTS:
    void moveWithoutReplacing();
    void isSameFile_data();
    void isSameFile();
    void mainThreadCallsAreCaught();
};

void TestFileUtilities::moveWithoutReplacing()
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source"));
    const QString taken = dir.filePath(QStringLiteral("taken"));
    touch(source, "source");
    touch(taken, "taken");

    // The move must throw; reaching QFAIL means it returned normally.
    try {
        FileUtilities::moveWithoutReplacing(source, taken);
        QFAIL("an existing destination must not be replaced");
    } catch (const VaultError &failure) {
        // An existing destination is reported with the imageAlreadyExists code.
        QCOMPARE(failure, VaultError(VaultError::Code::imageAlreadyExists));
    }
    // After the failed move both files keep their own contents.
    QCOMPARE(readFile(source), QByteArray("source"));
    QCOMPARE(readFile(taken), QByteArray("taken"));

    try {
        FileUtilities::moveWithoutReplacing(dir.filePath(QStringLiteral("absent")), dir.filePath(QStringLiteral("x")));
        QFAIL("moving a missing file must fail");
    } catch (const VaultError &failure) {
        // A missing source gives commandFailed carrying the system's text for a missing file.
        QCOMPARE(failure, VaultError::commandFailed(QStringLiteral("No such file or directory")));
    }

    const QString moved = dir.filePath(QStringLiteral("moved"));
    // With a free destination the move succeeds, and the source name is gone.
    FileUtilities::moveWithoutReplacing(source, moved);
    QVERIFY(!QFile::exists(source));
    QCOMPARE(readFile(moved), QByteArray("source"));
}

void TestFileUtilities::isSameFile_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("same");

    // Relative to the test's folder; see isSameFile().
    QTest::newRow("a path and a link to it") << QStringLiteral("a") << QStringLiteral("link-to-a") << true;
    // "./a" names the same file as "a".
    QTest::newRow("extra current-folder component") << QStringLiteral("a") << QStringLiteral("./a") << true;
    QTest::newRow("a second hard link") << QStringLiteral("a") << QStringLiteral("hard-a") << true;
    QTest::newRow("two different files") << QStringLiteral("a") << QStringLiteral("b") << false;
    // "gone" is never created; both texts standardise to "gone/y", so they count as the same.
    QTest::newRow("missing paths, same standardised text")
        << QStringLiteral("gone/x/../y") << QStringLiteral("gone//y") << true;
    QTest::newRow("missing paths, different texts") << QStringLiteral("gone/y") << QStringLiteral("gone/z") << false;
    // When one path exists and the other does not, they are never the same.
    QTest::newRow("one missing") << QStringLiteral("a") << QStringLiteral("gone/a") << false;
}

void TestFileUtilities::isSameFile()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);

    // A fresh folder for every row, with "a", "b", a symbolic link and a hard link to "a".
    QTemporaryDir dir;
    touch(dir.filePath(QStringLiteral("a")));
    touch(dir.filePath(QStringLiteral("b")));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("a")), dir.filePath(QStringLiteral("link-to-a"))));
    // POSIX link() makes the hard link, which QFile offers no call for.
    QVERIFY(::link(QFile::encodeName(dir.filePath(QStringLiteral("a"))).constData(),
                   QFile::encodeName(dir.filePath(QStringLiteral("hard-a"))).constData())
            == 0);
    // Rows give paths relative to the folder; the root ends in a slash so that "gone//y" and "./a"
    // keep their exact text.
    const QString root = dir.path() + QLatin1Char('/');
    QCOMPARE(FileUtilities::isSameFile(root + first, root + second), same);
}

// Debug builds catch a blocking helper called on the main thread, unless a
// MainThreadFileAccess allows it; on a worker nothing is caught.
void TestFileUtilities::mainThreadCallsAreCaught()
{
#ifdef NDEBUG
    // In release builds the check does not exist, so the test is skipped.
    QSKIP("the check is made in debug builds only");
#endif
    // Static so that the capture-free handler below can reach it; cleared first in case the
    // function runs more than once.
    static QStringList caught;
    caught.clear();
    // Dropping the member's permission is what lets main-thread calls be caught.
    m_fileAccess.reset();
    // The previous handler is kept so it can be put back at the end.
    const auto previous = FileUtilities::setMainThreadViolation([](const char *call) { caught.append(QString::fromLatin1(call)); });
    const QString path = QDir::tempPath();

    FileUtilities::realPath(path);
    FileUtilities::entryExists(path);
    FileUtilities::fileExists(path);
    // One entry per call, in call order: realPath reports "realpath", entryExists "lstat", and
    // fileExists "stat".
    QCOMPARE(caught, (QStringList{"realpath", "lstat", "stat"}));

    // Calls from another thread are not reported.
    std::thread worker([&] {
        FileUtilities::realPath(path);
        FileUtilities::entryExists(path);
    });
    worker.join();
    {
        // A MainThreadFileAccess in a nested scope allows calls only while it exists.
        const FileUtilities::MainThreadFileAccess allowed;
        FileUtilities::realPath(path);
    }
    // Still three: neither the worker's calls nor the allowed call added an entry.
    QCOMPARE(caught.size(), 3);

    // Restores the handler and the run-wide permission for any later test.
    FileUtilities::setMainThreadViolation(previous);
    m_fileAccess.emplace();
}

QTEST_GUILESS_MAIN(TestFileUtilities)
#include "tst_FileUtilities.moc"
