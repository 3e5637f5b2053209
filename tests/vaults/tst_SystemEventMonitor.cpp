/*
 * Tests SystemEventMonitor, which owns five event sources (sleep, screen lock, session, disks and
 * application) and forwards what they report as SystemEvent values to the single callback set by
 * setOnEvent. The fixture hands raw fakes to Sources and keeps the pointers in order to drive
 * them. The tests check that each source maps to its event once started, that nothing arrives and
 * no source starts before start, that a two-change disk burst gives one event, replacing and
 * removing the receiver, a repeated start, and empty or unavailable sources.
 */
#include "vaults/SystemEventMonitor.h"

#include "platform/FakeApplicationActivity.h"
#include "platform/FakeEventSignal.h"
#include "platform/FakeDiskEventSource.h"
#include "platform/FakeSleepMonitor.h"

#include <QtTest>

// Lets SystemEvent serve as a QTest data column.
Q_DECLARE_METATYPE(SystemEvent)

namespace {
// A monitor over fakes, with the fakes kept at hand.
struct Fixture {
    FakeSleepMonitor *sleep = new FakeSleepMonitor;
    FakeScreenLockMonitor *screen = new FakeScreenLockMonitor;
    FakeSessionActivityMonitor *session = new FakeSessionActivityMonitor;
    // Built in the constructor because it takes the availability flag.
    FakeDiskEventSource *disks;
    FakeApplicationActivity *application = new FakeApplicationActivity;
    std::unique_ptr<SystemEventMonitor> monitor;
    QList<SystemEvent> received;

    explicit Fixture(bool disksAvailable = true)
        : disks(new FakeDiskEventSource(disksAvailable))
    {
        SystemEventMonitor::Sources sources;
        // reset passes ownership to Sources and then to the monitor; the raw pointers stay usable
        // only while the monitor lives.
        sources.sleep.reset(sleep);
        sources.screenLock.reset(screen);
        sources.session.reset(session);
        sources.disks.reset(disks);
        sources.application.reset(application);
        monitor = std::make_unique<SystemEventMonitor>(std::move(sources));
        monitor->setOnEvent([this](SystemEvent event) { received << event; });
    }

    // What each source does for the given event.
    void trigger(SystemEvent event)
    {
        switch (event) {
        case SystemEvent::screenLocked: screen->send(); break;
        // One sleep signal serves both events: true means willSleep and false means didWake.
        case SystemEvent::willSleep: sleep->send(true); break;
        case SystemEvent::didWake: sleep->send(false); break;
        case SystemEvent::sessionResignedActive: session->send(); break;
        case SystemEvent::appResignedActive: application->sendLeft(); break;
        case SystemEvent::volumeUnmounted: disks->send(DiskEventSource::Change::volumePathChanged); break;
        }
    }

    // Lets posted deliveries run.
    static void settle()
    {
        // The zero-delay timer fires only after deliveries already posted, so anything queued
        // before settle has run when it returns.
        bool done = false;
        QTimer::singleShot(0, [&] { done = true; });
        QTRY_VERIFY(done);
        QCoreApplication::processEvents();
    }
};
} // namespace

class TestSystemEventMonitor : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void eachSource_data();
    void eachSource();
    void nothingBeforeStart();
    void mountTableBurstIsOneEvent();
    void receiverReplacedOrRemoved();
    void secondStartChangesNothing();
    void missingAndUnavailableSources();
};

void TestSystemEventMonitor::eachSource_data()
{
    QTest::addColumn<SystemEvent>("event");
    // One row for each case, named by its raw value.
    for (SystemEvent event : SystemEvents::allCases)
        QTest::newRow(qPrintable(SystemEvents::rawValue(event))) << event;
}

void TestSystemEventMonitor::eachSource()
{
    QFETCH(SystemEvent, event);
    Fixture f;
    f.monitor->start();
    f.trigger(event);
    QTRY_COMPARE(f.received, QList<SystemEvent>{event});
    // Settling and comparing again shows no duplicate arrives late.
    f.settle();
    QCOMPARE(f.received, QList<SystemEvent>{event});
}

void TestSystemEventMonitor::nothingBeforeStart()
{
    Fixture f;
    for (SystemEvent event : SystemEvents::allCases)
        f.trigger(event);
    f.settle();
    QVERIFY(f.received.isEmpty());
    // start has not been called, so no source may have been started either.
    QCOMPARE(f.sleep->startCount() + f.screen->startCount() + f.session->startCount() + f.disks->startCount()
                 + f.application->startCount(),
             0);
}

void TestSystemEventMonitor::mountTableBurstIsOneEvent()
{
    Fixture f;
    f.monitor->start();
    // One unmount of a disk comes from the mount table as two changes.
    f.disks->send(DiskEventSource::Change::volumePathChanged);
    f.disks->send(DiskEventSource::Change::diskDisappeared);
    // volumePathChanged followed by diskDisappeared gives only one volumeUnmounted.
    QTRY_COMPARE(f.received, QList<SystemEvent>{SystemEvent::volumeUnmounted});
    f.settle();
    QCOMPARE(f.received.size(), 1);
    // A later change is another event.
    f.disks->send(DiskEventSource::Change::volumePathChanged);
    QTRY_COMPARE(f.received.size(), 2);
}

void TestSystemEventMonitor::receiverReplacedOrRemoved()
{
    Fixture f;
    f.monitor->start();
    QList<SystemEvent> second;
    f.monitor->setOnEvent([&](SystemEvent event) { second << event; });
    f.screen->send();
    // Checked without settling: the screen lock reached the new receiver before any posted events
    // ran.
    QCOMPARE(second, QList<SystemEvent>{SystemEvent::screenLocked});
    QVERIFY(f.received.isEmpty());

    // With no receiver, events from any source are dropped, and the earlier receiver gets nothing
    // more.
    f.monitor->setOnEvent(nullptr);
    f.screen->send();
    f.application->sendLeft();
    f.settle();
    QCOMPARE(second.size(), 1);
}

void TestSystemEventMonitor::secondStartChangesNothing()
{
    Fixture f;
    f.monitor->start();
    // A second start leaves each source started exactly once and delivery working.
    f.monitor->start();
    QVERIFY(f.monitor->isStarted());
    QCOMPARE(f.sleep->startCount(), 1);
    QCOMPARE(f.screen->startCount(), 1);
    QCOMPARE(f.session->startCount(), 1);
    QCOMPARE(f.disks->startCount(), 1);
    QCOMPARE(f.application->startCount(), 1);
    f.application->sendLeft();
    f.settle();
    QCOMPARE(f.received, QList<SystemEvent>{SystemEvent::appResignedActive});
}

void TestSystemEventMonitor::missingAndUnavailableSources()
{
    {
        // With default Sources and so no sleep source, start is harmless and asking to delay sleep
        // has no effect.
        SystemEventMonitor empty{SystemEventMonitor::Sources()};
        empty.start();
        empty.setDelayingSleep(true);
        QVERIFY(!empty.isDelayingSleep());
    }
    Fixture f(false);
    f.monitor->start();
    // An unavailable disk source is never started, while the other sources still deliver.
    QCOMPARE(f.disks->startCount(), 0);
    f.screen->send();
    QCOMPARE(f.received, QList<SystemEvent>{SystemEvent::screenLocked});
}

QTEST_GUILESS_MAIN(TestSystemEventMonitor)
#include "tst_SystemEventMonitor.moc"
