/*
 * Tests DiskMonitor by driving a fake event source directly, plus one real tmpfs mount. Each test
 * makes a Calls recorder whose handler logs the elapsed time and calling thread, gives the monitor
 * ownership of the source while keeping a raw pointer to send changes, then checks how many calls
 * arrive, when, and on which thread. The timing checks use 400 ms as the lower bound between a
 * last change and its call. main records whether a private mount namespace was entered, and the
 * real-mount test skips without one.
 */
#include "platform/FakeDiskEventSource.h"
#include "services/DiskMonitor.h"
#include "support/MountNamespace.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/mount.h>

// Set by main(): the process has a mount namespace of its own.
static bool isolatedMounts = false;

using Change = DiskEventSource::Change;

namespace {
// Handler calls as the monitor makes them, from its own thread.
struct Calls {
    // Guards both lists, because the handler appends on the monitor's thread while the test reads
    // from the main thread.
    std::mutex lock;
    QList<qint64> times; // ms on `clock`
    QList<const QThread *> threads;
    QElapsedTimer clock;

    // Times are measured from the recorder's creation, the same base the tests read through
    // clock.elapsed().
    Calls() { clock.start(); }
    DiskMonitor::Handler handler()
    {
        // Captures this, so Calls must outlive the monitor; each test declares it first, so it is
        // destroyed last.
        return [this] {
            std::lock_guard guard(lock);
            times << clock.elapsed();
            threads << QThread::currentThread();
        };
    }
    int count()
    {
        std::lock_guard guard(lock);
        return int(times.size());
    }
};
} // namespace

class TestDiskMonitor : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void coalescesABurst();
    void separateChangesCallSeparately();
    void startsOnce();
    void withoutSessionNeverCalls();
    void handlerOutlivesItsOwner();
    void pendingCallRunsAtRelease();
    void realMountCallsOnce();
};

void TestDiskMonitor::coalescesABurst()
{
    Calls calls;
    auto source = std::make_unique<FakeDiskEventSource>();
    // Taken before the move, since source is null afterwards.
    FakeDiskEventSource *events = source.get();
    DiskMonitor monitor(calls.handler(), std::move(source));
    monitor.start();

    events->send(Change::diskAppeared);
    QTest::qWait(100);
    events->send(Change::volumePathChanged);
    QTest::qWait(100);
    // Sampled just before the final change, so the delay below is measured from the end of the
    // burst.
    const qint64 lastChange = calls.clock.elapsed();
    events->send(Change::diskDisappeared);
    // No call yet: the three changes, 100 ms apart, are still settling.
    QCOMPARE(calls.count(), 0);

    QTRY_COMPARE(calls.count(), 1);
    // For example, with a call at 620 ms and lastChange at 200 ms, the delay is 420, which passes.
    const qint64 delay = calls.times.first() - lastChange;
    // Never before the settling time; a loaded machine may wake it late.
    QVERIFY2(delay >= 400 && delay < 5000, qPrintable(QString::number(delay)));
    QCOMPARE(calls.threads.first(), monitor.queueThread());
    QVERIFY(calls.threads.first() != QThread::currentThread());
    // Nothing else was left scheduled by the earlier changes.
    QTest::qWait(300);
    QCOMPARE(calls.count(), 1);
}

void TestDiskMonitor::separateChangesCallSeparately()
{
    Calls calls;
    auto source = std::make_unique<FakeDiskEventSource>();
    FakeDiskEventSource *events = source.get();
    DiskMonitor monitor(calls.handler(), std::move(source));
    monitor.start();

    events->send(Change::volumePathChanged);
    // The 500 ms gap is longer than the 400 ms bound, so the first change is expected to be
    // handled on its own.
    QTest::qWait(500);
    events->send(Change::volumePathChanged);
    QTRY_COMPARE(calls.count(), 2);
    QVERIFY2(calls.times[1] - calls.times[0] >= 400, qPrintable(QString::number(calls.times[1] - calls.times[0])));
}

void TestDiskMonitor::startsOnce()
{
    Calls calls;
    auto source = std::make_unique<FakeDiskEventSource>();
    FakeDiskEventSource *events = source.get();
    DiskMonitor monitor(calls.handler(), std::move(source));
    QVERIFY(!monitor.isStarted());
    monitor.start();
    // A second start must not start the source again, so startCount stays 1.
    monitor.start();
    QVERIFY(monitor.isStarted());
    QCOMPARE(events->startCount(), 1);

    events->send(Change::diskAppeared);
    QTRY_COMPARE(calls.count(), 1);
}

void TestDiskMonitor::withoutSessionNeverCalls()
{
    Calls calls;
    // With false, start() leaves the monitor unstarted, its queue thread idle and the source never
    // started, as checked below.
    auto source = std::make_unique<FakeDiskEventSource>(false);
    FakeDiskEventSource *events = source.get();
    {
        DiskMonitor monitor(calls.handler(), std::move(source));
        monitor.start();
        QVERIFY(!monitor.isStarted());
        QVERIFY(!monitor.queueThread()->isRunning());
        QCOMPARE(events->startCount(), 0);
    }
    // A monitor without any source at all behaves the same.
    DiskMonitor bare(calls.handler(), nullptr);
    bare.start();
    QVERIFY(!bare.isStarted());
    QCOMPARE(calls.count(), 0);
}

void TestDiskMonitor::handlerOutlivesItsOwner()
{
    // The owner's handler holds it weakly and hops to the main thread, as the
    // vault manager's does.
    auto owner = std::make_unique<QObject>();
    std::atomic<int> ran = 0;
    std::atomic<int> reachedOwner = 0;
    auto source = std::make_unique<FakeDiskEventSource>();
    FakeDiskEventSource *events = source.get();
    DiskMonitor monitor(
        [weak = QPointer<QObject>(owner.get()), &ran, &reachedOwner] {
            ++ran;
            // Queued to the main thread, so it can only run in processEvents below, after owner is
            // gone.
            QMetaObject::invokeMethod(qApp, [weak, &reachedOwner] {
                if (weak)
                    ++reachedOwner;
            });
        },
        std::move(source));
    monitor.start();

    events->send(Change::diskDisappeared);
    // Deleted right after the send, well before the call settles.
    owner.reset();
    QTRY_COMPARE(ran.load(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(reachedOwner.load(), 0);
}

void TestDiskMonitor::pendingCallRunsAtRelease()
{
    Calls calls;
    auto source = std::make_unique<FakeDiskEventSource>();
    FakeDiskEventSource *events = source.get();
    auto monitor = std::make_unique<DiskMonitor>(calls.handler(), std::move(source));
    monitor->start();
    // The change is queued to the monitor's thread ahead of the release, so
    // it is scheduled by the time the monitor goes.
    events->send(Change::diskAppeared);
    // Saved first, because the monitor is gone after reset.
    const QThread *queue = monitor->queueThread();
    monitor.reset();
    // No waiting: the pending call is expected to have run during destruction.
    QCOMPARE(calls.count(), 1);
    QCOMPARE(calls.threads.first(), queue);
}

void TestDiskMonitor::realMountCallsOnce()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Calls calls;
    DiskMonitor monitor(calls.handler());
    monitor.start();
    QVERIFY(monitor.isStarted());

    // The monitor is started before this check, so isStarted is still tested where mounting is
    // skipped.
    if (!isolatedMounts)
        QSKIP("no mount namespace of our own here, so other mounts would count too");
    const QByteArray target = QFile::encodeName(dir.path());
    if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
    // Detaches the mount if a check fails early; dismissed after the clean unmount below.
    auto unmount = qScopeGuard([&] { ::umount2(target.constData(), MNT_DETACH); });

    QTRY_COMPARE(calls.count(), 1);
    QCOMPARE(calls.threads.first(), monitor.queueThread());
    // And only one: nothing else follows once the change has settled.
    QTest::qWait(int(DiskMonitor::settleDelay.count()) + 100);
    QCOMPARE(calls.count(), 1);
    QCOMPARE(::umount2(target.constData(), 0), 0);
    unmount.dismiss();
    // The unmount is a second change, so it brings a second call.
    QTRY_COMPARE(calls.count(), 2);
}

int main(int argc, char **argv)
{
    // Stored for realMountCallsOnce, which only mounts when the namespace is private.
    isolatedMounts = enterPrivateMountNamespace();
    QCoreApplication app(argc, argv);
    TestDiskMonitor test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_DiskMonitor.moc"
