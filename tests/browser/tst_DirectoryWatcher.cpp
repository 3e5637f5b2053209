/*
 * Checks DirectoryWatcher, built from a folder URL and a callback, on a fresh Sandbox per test.
 * Each kind of change must call back at least once. A burst queued before the event loop runs must
 * give exactly one call. A missing folder or a file is not watched, cancel stops the calls, and
 * watching keeps no descriptor open on the folder. settle() drains the event queue, so checks that
 * the count stayed at zero or one mean something.
 */
#include "browser/DirectoryWatcher.h"
#include "model/FileUtilities.h"

#include "BrowserTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QTimer>

#include <functional>

class tst_DirectoryWatcher : public QObject
{
    Q_OBJECT
    // The watchers here start on the main thread, which the browser leaves
    // to a worker.
    const FileUtilities::MainThreadFileAccess m_fileAccess;


private slots:
    void reportsChanges_data();
    void reportsChanges();
    void burstIsOneCall();
    void cannotWatch_data();
    void cannotWatch();
    void cancelStopsReports();
    void holdsNoDescriptorOnTheFolder();

private:
    // Runs every event already queued, so a negative check sees what would have come.
    static void settle()
    {
        bool done = false;
        QTimer::singleShot(0, [&] { done = true; });
        QTRY_VERIFY(done);
        QCoreApplication::processEvents();
    }
};

void tst_DirectoryWatcher::reportsChanges_data()
{
    // Each row gives a change to apply to the sandbox, and whether the watcher should still report
    // isWatching after it.
    QTest::addColumn<std::function<void(const Sandbox &)>>("change");
    QTest::addColumn<bool>("stillWatching"); // the folder is still at its path

    QTest::newRow("file created") << std::function([](const Sandbox &s) { s.write(QStringLiteral("vault/w/new.txt")); }) << true;
    QTest::newRow("folder created") << std::function([](const Sandbox &s) { s.folder(QStringLiteral("vault/w/sub")); }) << true;
    QTest::newRow("file deleted") << std::function([](const Sandbox &s) { QFile::remove(s.path(QStringLiteral("vault/w/old.txt"))); }) << true;
    QTest::newRow("entry renamed") << std::function([](const Sandbox &s) {
        QFile::rename(s.path(QStringLiteral("vault/w/old.txt")), s.path(QStringLiteral("vault/w/renamed.txt")));
    }) << true;
    QTest::newRow("entry moved out") << std::function([](const Sandbox &s) {
        QFile::rename(s.path(QStringLiteral("vault/w/old.txt")), s.path(QStringLiteral("vault/old.txt")));
    }) << true;
    QTest::newRow("entry moved in") << std::function([](const Sandbox &s) {
        QFile::rename(s.path(QStringLiteral("outside/in.txt")), s.path(QStringLiteral("vault/w/in.txt")));
    }) << true;
    // Renaming or deleting the watched folder itself must still call back, but it leaves
    // isWatching false.
    QTest::newRow("folder itself renamed") << std::function([](const Sandbox &s) {
        QFile::rename(s.path(QStringLiteral("vault/w")), s.path(QStringLiteral("vault/w2")));
    }) << false;
    QTest::newRow("folder itself deleted") << std::function([](const Sandbox &s) { QDir(s.path(QStringLiteral("vault/w"))).removeRecursively(); }) << false;
}

void tst_DirectoryWatcher::reportsChanges()
{
    QFETCH(std::function<void(const Sandbox &)>, change);
    QFETCH(bool, stillWatching);
    // old.txt and outside/in.txt exist before the watcher starts, so creating them is not counted.
    Sandbox sandbox;
    sandbox.write(QStringLiteral("vault/w/old.txt"));
    sandbox.write(QStringLiteral("outside/in.txt"));

    int calls = 0;
    DirectoryWatcher watcher(sandbox.url(QStringLiteral("vault/w")), [&] { ++calls; });
    QVERIFY(watcher.isWatching());
    // Starting the watcher must not call back by itself.
    settle();
    QCOMPARE(calls, 0);

    change(sandbox);
    // At least one call, since a single change may arrive as several events.
    QTRY_VERIFY(calls >= 1);
    // Lets the watcher handle any trailing events before isWatching is read.
    settle();
    QCOMPARE(watcher.isWatching(), stillWatching);
}

void tst_DirectoryWatcher::burstIsOneCall()
{
    Sandbox sandbox;
    int calls = 0;
    DirectoryWatcher watcher(sandbox.root(), [&] { ++calls; });
    // Everything happens before the event loop runs: one read takes it all.
    for (int i = 0; i < 200; ++i)
        sandbox.write(QStringLiteral("vault/file %1.txt").arg(i));
    for (int i = 0; i < 50; ++i)
        QFile::remove(sandbox.path(QStringLiteral("vault/file %1.txt").arg(i)));
    // 200 creations and 50 removals must give exactly one call; settle then shows that no second
    // call follows.
    QTRY_COMPARE(calls, 1);
    settle();
    QCOMPARE(calls, 1);
}

void tst_DirectoryWatcher::cannotWatch_data()
{
    QTest::addColumn<QString>("relative");
    QTest::newRow("missing folder") << QStringLiteral("vault/missing");
    QTest::newRow("a file") << QStringLiteral("vault/file.txt");
}

void tst_DirectoryWatcher::cannotWatch()
{
    QFETCH(QString, relative);
    Sandbox sandbox;
    sandbox.write(QStringLiteral("vault/file.txt"));
    int calls = 0;
    // For both rows the watcher must fail to start. Afterwards a file appears at vault/missing and
    // file.txt is removed, and neither may call back.
    DirectoryWatcher watcher(sandbox.url(relative), [&] { ++calls; });
    QVERIFY(!watcher.isWatching());
    sandbox.write(QStringLiteral("vault/missing"));
    QFile::remove(sandbox.path(QStringLiteral("vault/file.txt")));
    settle();
    QCOMPARE(calls, 0);
}

void tst_DirectoryWatcher::cancelStopsReports()
{
    Sandbox sandbox;
    int calls = 0;
    DirectoryWatcher watcher(sandbox.root(), [&] { ++calls; });
    QVERIFY(watcher.isWatching());
    // cancel clears isWatching at once; the write that follows must not call back.
    watcher.cancel();
    QVERIFY(!watcher.isWatching());
    sandbox.write(QStringLiteral("vault/new.txt"));
    settle();
    QCOMPARE(calls, 0);
}

void tst_DirectoryWatcher::holdsNoDescriptorOnTheFolder()
{
    Sandbox sandbox;
    // Canonical path, because the symlink targets under /proc/self/fd are resolved paths and a
    // startsWith check needs the same form.
    const QString folder = QFileInfo(sandbox.folder(QStringLiteral("vault/w"))).canonicalFilePath();
    DirectoryWatcher watcher(QUrl::fromLocalFile(folder), [] {});
    QVERIFY(watcher.isWatching());
    QDirIterator descriptors(QStringLiteral("/proc/self/fd"), QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    while (descriptors.hasNext()) {
        const QString target = QFileInfo(descriptors.next()).symLinkTarget();
        // Any descriptor whose target starts with the folder's path fails, and the message names
        // that target.
        QVERIFY2(!target.startsWith(folder), qPrintable(target));
    }
}

QTEST_GUILESS_MAIN(tst_DirectoryWatcher)
#include "tst_DirectoryWatcher.moc"
