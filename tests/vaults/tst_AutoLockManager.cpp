/*
 * Tests the auto-lock manager, which locks vaults on idle time and on system events. It reads the
 * idle time at a periodic tick and locks any unlocked vault past its timeout. Screen lock, sleep,
 * a session switch and leaving the application lock vaults, while a wake or an unmount asks for a
 * reconciliation. It also holds a sleep delay while vaults are unlocked, and the tests check the
 * D-Bus monitors against fake services. Each test builds an AutoLockFixture over scripted disk
 * images, a hand-driven clock and fake sources, then unlocks vaults by hand and starts the
 * manager. It then drives a source or the clock and reads which images were detached. The bus
 * tests swap in real logind and screen saver monitors on a private bus through a BusFixture.
 */
#include "VaultFixture.h"

#include "support/FakeLogind.h"
#include "support/MountNamespace.h"
#include "support/OperationWait.h"
#include "support/PrivateDBus.h"

#include "platform/DBusScreenLockMonitor.h"
#include "platform/FakeApplicationActivity.h"
#include "platform/FakeEventSignal.h"
#include "platform/FakeDiskEventSource.h"
#include "platform/FakeIdleTimeSource.h"
#include "platform/FakeSleepMonitor.h"
#include "platform/LogindSessionActivityMonitor.h"
#include "platform/LogindSleepMonitor.h"
#include "services/DiskMonitor.h"
#include "vaults/AutoLockManager.h"

#include <QDBusConnectionInterface>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <sys/mount.h>

using namespace std::chrono_literals;

namespace {
// The test runs in a mount namespace of its own: only its mounts change the table.
bool isolatedMounts = false;

// The vault manager of the other tests (scripted disk images, a hand-driven
// clock), an auto-lock manager over fake event sources and a fake idle time.
// Vaults are made unlocked by hand: locking one detaches its image through
// the fake, which records it.
struct AutoLockFixture {
    // The shared vault fixture: registry, fake disk images whose calls are recorded in
    // f.disk->calls, and the clock the manager's timers run on.
    VaultFixture f;
    std::shared_ptr<VaultManager> manager;
    // Raw pointers to the fakes built by fakeSources; ownership passes into the Sources and so
    // into the monitor the auto-lock manager owns, and these stay only as handles for the test to
    // drive.
    FakeSleepMonitor *sleep = nullptr;
    FakeScreenLockMonitor *screen = nullptr;
    FakeSessionActivityMonitor *session = nullptr;
    FakeDiskEventSource *disks = nullptr;
    FakeApplicationActivity *application = nullptr;
    // Starts at zero seconds idle and is shared with the auto-lock manager, so a test can change
    // the idle time after build and count reads.
    std::shared_ptr<FakeIdleTimeSource> idle = std::make_shared<FakeIdleTimeSource>(0);
    std::unique_ptr<AutoLockManager> autoLock;

    // The auto-lock manager goes first, with the event sources it owns and its shared hold on the
    // vault manager, so the vault manager is released only after nothing can call into it.
    ~AutoLockFixture()
    {
        autoLock.reset();
        manager.reset();
    }

    // Each fake is created once; its pointer is stored in the fixture and its ownership handed to
    // the Sources through reset.
    static SystemEventMonitor::Sources fakeSources(AutoLockFixture &fixture)
    {
        SystemEventMonitor::Sources sources;
        sources.sleep.reset(fixture.sleep = new FakeSleepMonitor);
        sources.screenLock.reset(fixture.screen = new FakeScreenLockMonitor);
        sources.session.reset(fixture.session = new FakeSessionActivityMonitor);
        sources.disks.reset(fixture.disks = new FakeDiskEventSource);
        sources.application.reset(fixture.application = new FakeApplicationActivity);
        return sources;
    }

    // Loads the vaults (all locked), applies the settings and builds the
    // auto-lock manager, not started.
    void build(const QList<VaultRecord> &records, const AppSettings &settings = AppSettings(),
               std::optional<SystemEventMonitor::Sources> sources = std::nullopt)
    {
        // The registry is written before the manager exists so that load() reads these records.
        f.writeRegistry(records);
        manager = std::make_shared<VaultManager>(f.repository(), f.disk, f.managerEnvironment());
        // Blocks until the load coroutine finishes, so every vault exists and is locked before the
        // settings and auto-lock manager follow.
        QCoro::waitFor(manager->load());
        manager->setSettings(settings);
        // Given sources are moved in as they are; without them the fixture's fakes are used, and
        // the auto-lock manager is built but not started.
        autoLock = std::make_unique<AutoLockManager>(
            manager, std::make_unique<SystemEventMonitor>(sources ? std::move(*sources) : fakeSources(*this)), idle, &f.clock);
    }

    // Linear search by record name; an unknown name gives an empty handle, which callers here
    // dereference, so names must exist.
    VaultManager::Vault vault(const QString &name) const
    {
        for (const VaultManager::Vault &vault : manager->vaults())
            if (vault->record().name == name)
                return vault;
        return {};
    }

    // Sets the state directly, with no attach call, so the disk's call log holds only what the
    // auto-lock manager causes.
    void unlockByHand(const QString &name) const { vault(name)->moveTo(VaultState::unlocked); }

    // The vaults whose image was detached, by name, in call order.
    QStringList detached() const
    {
        // Matches each detach call's first argument against the vaults' image paths; a failed
        // detach counts too, since the fake records every call.
        QStringList names;
        for (const FakeDiskImages::Call &call : f.disk->calls) {
            if (call.operation != QLatin1String("detach"))
                continue;
            for (const VaultManager::Vault &vault : manager->vaults())
                if (vault->record().imagePath == call.arguments.value(0))
                    names << vault->record().name;
        }
        return names;
    }

    // Moves the clock by exactly one tick interval so that one tick fires.
    void tick()
    {
        f.clock.advance(AutoLockManager::tickInterval);
        // Settled twice so that work queued by the tick's first turn of the event loop has also
        // run before the test checks.
        VaultFixture::settle();
        VaultFixture::settle();
    }
};

// A given timeout becomes the vault's own preference; an empty one makes the vault follow the
// application default.
VaultRecord withPreference(VaultRecord record, std::optional<IdleTimeout> custom)
{
    record.autoLock = custom ? AutoLockPreference::custom(*custom) : AutoLockPreference::useDefault();
    return record;
}

// Only the idle timeout differs from the default settings; the lock switches keep their defaults.
AppSettings settingsWith(IdleTimeout timeout)
{
    AppSettings settings;
    settings.idleTimeout = timeout;
    return settings;
}
} // namespace

class TestAutoLockManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void tick_data();
    void tick();
    void tickEveryFiveSecondsFromStart();
    void failedLockRetriedAtNextTick();
    void lockUnderWayLeftAlone();
    void immediatelyLocksWhileAway_data();
    void immediatelyLocksWhileAway();
    void idleLockingAvailabilityFollowsTheIdleTime();
    void oneReconciliationPerMountTableChange();
    void events_data();
    void events();
    void sleepDelayFollowsUnlockedVaults();
    void sleepDelayHeldUntilLockAllEnds();
    void sleepDelayNotHeldForAnImageBackup();
    void goneManagerHearsNothing();
    void onBusInhibitorAroundLockAll();
    void onBusScreenSaverLocks();
    void onBusServicesMissing();
};

void TestAutoLockManager::tick_data()
{
    // Each row gives the application default, the vault's own timeout if any, the idle seconds,
    // the vault's state and whether one tick should lock it.
    QTest::addColumn<IdleTimeout>("defaultTimeout");
    QTest::addColumn<std::optional<IdleTimeout>>("custom");
    QTest::addColumn<double>("idle");
    QTest::addColumn<VaultState>("state");
    QTest::addColumn<bool>("locks");

    using T = IdleTimeout;
    // The empty optional means the vault follows the default column.
    const std::optional<IdleTimeout> useDefault;
    // NaN stands for an idle time the source cannot tell.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Ten hours, far past every finite timeout, so a row that does not lock is kept unlocked by
    // some other rule.
    const double hours = 10 * 3600.0;
    const VaultState unlocked = VaultState::unlocked;
    // The boundary: 299.9 s under a 300 s timeout does not lock, and exactly 300 s does.
    QTest::newRow("five minutes: 299 s") << T::fiveMinutes << useDefault << 299.0 << unlocked << false;
    QTest::newRow("five minutes: 299.9 s") << T::fiveMinutes << useDefault << 299.9 << unlocked << false;
    QTest::newRow("five minutes: 300 s") << T::fiveMinutes << useDefault << 300.0 << unlocked << true;
    // The vault's own one minute wins over a default of never: 60 s locks and 59 s does not.
    QTest::newRow("one minute of its own, default never: 60 s")
        << T::never << std::optional(T::oneMinute) << 60.0 << unlocked << true;
    QTest::newRow("one minute of its own, default never: 59 s")
        << T::never << std::optional(T::oneMinute) << 59.0 << unlocked << false;
    // A longer own timeout also wins over a shorter default: 599 s is under ten minutes, though
    // past the default's one minute.
    QTest::newRow("ten minutes of its own, default one minute: 599 s")
        << T::oneMinute << std::optional(T::tenMinutes) << 599.0 << unlocked << false;
    QTest::newRow("fifteen minutes: 900 s") << T::fifteenMinutes << useDefault << 900.0 << unlocked << true;
    QTest::newRow("thirty minutes: 1799 s") << T::thirtyMinutes << useDefault << 1799.0 << unlocked << false;
    QTest::newRow("one hour: 3600 s") << T::oneHour << useDefault << 3600.0 << unlocked << true;
    QTest::newRow("never by default") << T::never << useDefault << hours << unlocked << false;
    QTest::newRow("never of its own, default one minute")
        << T::oneMinute << std::optional(T::never) << hours << unlocked << false;
    // Immediately is not an idle timeout, so no idle time at a tick locks such a vault.
    QTest::newRow("immediately: only leaving the app locks") << T::immediately << useDefault << hours << unlocked << false;
    QTest::newRow("idle time unknown") << T::oneMinute << useDefault << nan << unlocked << false;
    // Only an unlocked vault is locked at a tick; vaults in the other four states are left as they
    // are.
    QTest::newRow("unlocking vault left alone") << T::oneMinute << useDefault << hours << VaultState::unlocking << false;
    QTest::newRow("locking vault left alone") << T::oneMinute << useDefault << hours << VaultState::locking << false;
    QTest::newRow("locked vault left alone") << T::oneMinute << useDefault << hours << VaultState::locked << false;
    QTest::newRow("error vault left alone") << T::oneMinute << useDefault << hours << VaultState::error << false;
}

void TestAutoLockManager::tick()
{
    QFETCH(IdleTimeout, defaultTimeout);
    QFETCH(std::optional<IdleTimeout>, custom);
    QFETCH(double, idle);
    QFETCH(VaultState, state);
    QFETCH(bool, locks);

    AutoLockFixture a;
    // Bystander follows the default and stays locked, showing that the tick touches only unlocked
    // vaults.
    a.build({withPreference(a.f.record(QStringLiteral("Tested")), custom), a.f.record(QStringLiteral("Bystander"))},
            settingsWith(defaultTimeout));
    a.vault(QStringLiteral("Tested"))->moveTo(state);
    // The error state is given an error to go with it, as a vault in that state would have.
    if (state == VaultState::error)
        a.vault(QStringLiteral("Tested"))->setLastError(VaultError(VaultError::Code::attachedButNotMounted));
    a.idle->setIdleSeconds(idle);
    a.autoLock->start();

    a.tick();
    // One read per tick, whatever the row's vault states and timeouts.
    QCOMPARE(a.idle->readCount(), 1);
    QCOMPARE(a.detached(), locks ? QStringList{QStringLiteral("Tested")} : QStringList());
    // A vault that is not locked keeps the state the row gave it.
    QCOMPARE(a.vault(QStringLiteral("Tested"))->state(), locks ? VaultState::locked : state);
    QCOMPARE(a.vault(QStringLiteral("Bystander"))->state(), VaultState::locked);
}

void TestAutoLockManager::tickEveryFiveSecondsFromStart()
{
    AutoLockFixture a;
    a.build({a.f.record(QStringLiteral("A"))});
    // A minute passes before start; no tick may have run.
    a.f.clock.advance(60s);
    QCOMPARE(a.idle->readCount(), 0); // nothing before start

    a.autoLock->start();
    a.autoLock->start(); // changes nothing: still one tick and one start of each source
    QVERIFY(a.autoLock->isStarted());
    // The first tick comes a full five seconds after start: at 4.9 s there is none, and at 5.0 s
    // there is one.
    a.f.clock.advance(4900ms);
    QCOMPARE(a.idle->readCount(), 0);
    a.f.clock.advance(100ms);
    QCOMPARE(a.idle->readCount(), 1);
    // Fifteen seconds more gives ticks at 10, 15 and 20 s, four reads in all.
    a.f.clock.advance(15s);
    QCOMPARE(a.idle->readCount(), 4);
    // Each source was started once despite the second start() call.
    QCOMPARE(a.sleep->startCount(), 1);
    QCOMPARE(a.screen->startCount(), 1);
    QCOMPARE(a.session->startCount(), 1);
    QCOMPARE(a.disks->startCount(), 1);
    QCOMPARE(a.application->startCount(), 1);

    // One event, one lock all: the second start added no second receiver.
    a.unlockByHand(QStringLiteral("A"));
    // A screen lock locks every unlocked vault, whatever its timeout.
    a.screen->send();
    QTRY_COMPARE(a.vault(QStringLiteral("A"))->state(), VaultState::locked);
    VaultFixture::settle();
    QCOMPARE(a.detached(), QStringList{QStringLiteral("A")});
}

void TestAutoLockManager::failedLockRetriedAtNextTick()
{
    AutoLockFixture a;
    // One minute timeout with 120 s idle, so the first tick tries to lock.
    a.build({a.f.record(QStringLiteral("A"))}, settingsWith(IdleTimeout::oneMinute));
    a.unlockByHand(QStringLiteral("A"));
    a.idle->setIdleSeconds(120);
    // The next detach fails as busy, so the vault stays unlocked with that error.
    a.f.disk->failNext(QStringLiteral("detach"), VaultError::busy(QStringLiteral("Editor")));
    a.autoLock->start();

    a.tick();
    const VaultManager::Vault vault = a.vault(QStringLiteral("A"));
    QCOMPARE(vault->state(), VaultState::unlocked);
    QVERIFY(vault->lastError().has_value());
    QCOMPARE(vault->lastError()->code(), VaultError::Code::busy);
    // The failed detach is recorded, so one call.
    QCOMPARE(a.detached().size(), 1);

    // Idle time is still past the timeout, so the next tick tries again and the detach now
    // succeeds.
    a.tick();
    QCOMPARE(vault->state(), VaultState::locked);
    QCOMPARE(a.detached().size(), 2);

    // Locked now: later ticks leave it be.
    a.tick();
    QCOMPARE(a.detached().size(), 2);
}

void TestAutoLockManager::lockUnderWayLeftAlone()
{
    AutoLockFixture a;
    a.build({a.f.record(QStringLiteral("A"))}, settingsWith(IdleTimeout::oneMinute));
    a.unlockByHand(QStringLiteral("A"));
    a.idle->setIdleSeconds(600);
    // The detach is paused at this gate, so the vault stays in the locking state until release.
    const auto gate = a.f.disk->hold(QStringLiteral("detach"));
    a.autoLock->start();

    a.tick();
    QVERIFY(gate->reached());
    QCOMPARE(a.vault(QStringLiteral("A"))->state(), VaultState::locking);
    // Ticks while the vault is locking start no second detach: only unlocked vaults are locked.
    a.tick();
    a.tick();
    QCOMPARE(a.detached().size(), 1);
    gate->release();
    QTRY_COMPARE(a.vault(QStringLiteral("A"))->state(), VaultState::locked);
    // Releasing the gate finishes the single detach that was started.
    QCOMPARE(a.detached().size(), 1);
}

void TestAutoLockManager::immediatelyLocksWhileAway_data()
{
    // The course names how the vault with Immediately came to be unlocked while the user is away.
    QTest::addColumn<QString>("course");
    QTest::addColumn<double>("idle");
    QTest::addColumn<bool>("locks");

    // NaN shows that locking while away does not depend on a known idle time.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The switch-away event's lock failed (a file in use).
    QTest::newRow("lock at the switch failed") << QStringLiteral("failed") << 0.0 << true;
    QTest::newRow("lock at the switch failed, idle time unknown") << QStringLiteral("failed") << nan << true;
    // Unlocked (or adopted) once the user had left.
    QTest::newRow("unlocked after the switch") << QStringLiteral("late") << 0.0 << true;
    // Back in the application before the tick: the user is there.
    QTest::newRow("back before the tick") << QStringLiteral("back") << 0.0 << false;
}

void TestAutoLockManager::immediatelyLocksWhileAway()
{
    QFETCH(QString, course);
    QFETCH(double, idle);
    QFETCH(bool, locks);

    AutoLockFixture a;
    // Now has Immediately, Ten ten minutes, and the default is five minutes.
    a.build({withPreference(a.f.record(QStringLiteral("Now")), IdleTimeout::immediately),
             withPreference(a.f.record(QStringLiteral("Ten")), IdleTimeout::tenMinutes)},
            settingsWith(IdleTimeout::fiveMinutes));
    // Ten stays unlocked throughout with little or no idle time, so only the Immediately vault is
    // locked while away.
    a.unlockByHand(QStringLiteral("Ten"));
    a.idle->setIdleSeconds(idle);
    a.autoLock->start();
    const VaultManager::Vault now = a.vault(QStringLiteral("Now"));

    // Here Now is unlocked before the switch and its lock fails, leaving one detach recorded and
    // the vault unlocked.
    if (course == QLatin1String("failed")) {
        a.unlockByHand(QStringLiteral("Now"));
        a.f.disk->failNext(QStringLiteral("detach"), VaultError::busy(QStringLiteral("Editor")));
        a.application->sendLeft();
        QTRY_COMPARE(a.detached().size(), 1);
        VaultFixture::settle();
        QCOMPARE(now->state(), VaultState::unlocked);
    } else {
        // In the other courses Now is locked when the user leaves, so the switch finds nothing to
        // lock; it is unlocked afterwards, and on the back course only after the user returned.
        a.application->sendLeft();
        VaultFixture::settle();
        if (course == QLatin1String("back"))
            a.application->sendBecameActive();
        a.unlockByHand(QStringLiteral("Now"));
    }
    // Detaches from the switch itself are left out of the count below.
    const int detachesBefore = a.detached().size();

    // At every tick while the user stays away, as long as it is unlocked.
    for (int tick = 0; tick < 3; ++tick)
        a.tick();
    QTRY_COMPARE(now->state(), locks ? VaultState::locked : VaultState::unlocked);
    VaultFixture::settle();
    QCOMPARE(a.detached().size() - detachesBefore, locks ? 1 : 0);
    QCOMPARE(a.vault(QStringLiteral("Ten"))->state(), VaultState::unlocked);
}

void TestAutoLockManager::idleLockingAvailabilityFollowsTheIdleTime()
{
    AutoLockFixture a;
    a.build({a.f.record(QStringLiteral("A"))}, settingsWith(IdleTimeout::oneMinute));
    a.unlockByHand(QStringLiteral("A"));
    // Available before any tick has read the idle time.
    QVERIFY(a.manager->idleLockingAvailable());
    QSignalSpy changes(a.manager.get(), &VaultManager::idleLockingAvailableChanged);
    // An unknown idle time turns idle locking off at the next tick.
    a.idle->setIdleSeconds(std::numeric_limits<double>::quiet_NaN());
    a.autoLock->start();

    // The warning is expected exactly once at the first tick.
    const QRegularExpression said(QStringLiteral("vaults are not locked on idle time"));
    QTest::ignoreMessage(QtWarningMsg, said);
    a.tick();
    // The availability flips once, with one change signal.
    QVERIFY(!a.manager->idleLockingAvailable());
    QCOMPARE(changes.count(), 1);
    // Said once in the log, not at every tick.
    QTest::failOnWarning(said);
    a.tick();
    a.tick();
    QCOMPARE(changes.count(), 1);
    // A one-minute vault stays unlocked while the idle time is unknown.
    QCOMPARE(a.vault(QStringLiteral("A"))->state(), VaultState::unlocked);

    // A source that answers again.
    a.idle->setIdleSeconds(61);
    a.tick();
    QVERIFY(a.manager->idleLockingAvailable());
    QCOMPARE(changes.count(), 2);
    QTRY_COMPARE(a.vault(QStringLiteral("A"))->state(), VaultState::locked);
}

// The system's event sources and the disk monitor, as the application puts
// them together, over the real mount table: a change of it brings one
// reconciliation, not one for each watcher of the table.
void TestAutoLockManager::oneReconciliationPerMountTableChange()
{
    // The test counts mount table changes, so it runs only when the process has its own mount
    // namespace.
    if (!isolatedMounts)
        QSKIP("no mount namespace of our own here, so other mounts would count too");
    AutoLockFixture a;
    // The system sources include the real disk event source, which watches the mount table
    // alongside the disk monitor below.
    SystemEventMonitor::Sources sources = SystemEventMonitor::Sources::system();
    // Only the mount table is the system's; the bus-based sources are fakes.
    sources.sleep.reset(a.sleep = new FakeSleepMonitor);
    sources.screenLock.reset(a.screen = new FakeScreenLockMonitor);
    sources.session.reset(a.session = new FakeSessionActivityMonitor);
    sources.application.reset(a.application = new FakeApplicationActivity);
    a.build({a.f.record(QStringLiteral("A"))}, AppSettings(), std::move(sources));
    std::atomic<int> diskChanges = 0;
    // Counts the disk monitor's calls before passing each on to the manager's own handler.
    auto monitor = std::make_unique<DiskMonitor>([&diskChanges, handler = a.manager->diskChangeHandler()] {
        ++diskChanges;
        handler();
    });
    monitor->start();
    a.manager->setDiskMonitor(std::move(monitor));
    a.autoLock->start();
    VaultFixture::settle();
    // Each reconciliation lists the attached images once, so this count measures reconciliations.
    const auto listings = [&a] { return a.f.disk->count(QStringLiteral("attachedImages")); };
    const int before = listings();

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray target = QFile::encodeName(dir.path());
    // Mounting a tmpfs on a temporary directory changes the mount table; without permission to
    // mount, the test is skipped.
    if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
    // A lazy unmount on every exit path, including a failed check.
    const auto unmount = qScopeGuard([&] { ::umount2(target.constData(), MNT_DETACH); });

    // The clock of the reconciliation delay moves on as real time would,
    // until the disk monitor has let the change settle and asked.
    QTRY_VERIFY_WITH_TIMEOUT((a.f.clock.advance(VaultManager::reconcileDelay), diskChanges.load() == 1), 10000);
    VaultFixture::settle();
    // One more delay lets the reconciliation that was asked for run.
    a.f.clock.advance(VaultManager::reconcileDelay);
    VaultFixture::settle();
    // Exactly one listing, though both the disk event source and the disk monitor saw the change.
    QTRY_COMPARE(listings() - before, 1);
    // A further delay brings no second reconciliation and no second monitor call.
    a.f.clock.advance(VaultManager::reconcileDelay);
    VaultFixture::settle();
    QCOMPARE(listings() - before, 1);
    QCOMPARE(diskChanges.load(), 1);
    // The monitor is taken away from the manager before the fixture is torn down.
    a.manager->setDiskMonitor(nullptr);
}

void TestAutoLockManager::events_data()
{
    // Each row: the event sent, a switch turned off, the default timeout, the vault names expected
    // detached (sorted) and the number of reconciliations.
    QTest::addColumn<SystemEvent>("event");
    QTest::addColumn<QString>("settingOff"); // one of the three switches, or none
    QTest::addColumn<IdleTimeout>("defaultTimeout");
    QTest::addColumn<QStringList>("locked");
    QTest::addColumn<int>("reconciliations");

    // Three unlocked vaults: "Default" follows the application, "Immediate"
    // has Immediately of its own, "Ten" ten minutes; "Closed" is locked.
    const QStringList unlocked{QStringLiteral("Default"), QStringLiteral("Immediate"), QStringLiteral("Ten")};
    // No vault is detached.
    const QStringList none;
    using E = SystemEvent;
    const IdleTimeout five = IdleTimeout::fiveMinutes;
    const QString screen = QStringLiteral("lockOnScreenLock");
    const QString sleep = QStringLiteral("lockOnSleep");
    const QString switching = QStringLiteral("lockOnSessionSwitch");

    // Screen lock, sleep and user switch lock all three unlocked vaults, Ten included, regardless
    // of timeouts; Closed is already locked and never detached.
    QTest::newRow("screen locked") << E::screenLocked << QString() << five << unlocked << 0;
    // Turning off the event's own switch leaves every vault unlocked.
    QTest::newRow("screen locked, its switch off") << E::screenLocked << screen << five << none << 0;
    // Turning off another switch does not affect this event.
    QTest::newRow("screen locked, other switches off") << E::screenLocked << sleep << five << unlocked << 0;
    QTest::newRow("sleep") << E::willSleep << QString() << five << unlocked << 0;
    QTest::newRow("sleep, its switch off") << E::willSleep << sleep << five << none << 0;
    QTest::newRow("sleep, other switch off") << E::willSleep << switching << five << unlocked << 0;
    QTest::newRow("user switch") << E::sessionResignedActive << QString() << five << unlocked << 0;
    QTest::newRow("user switch, its switch off") << E::sessionResignedActive << switching << five << none << 0;
    QTest::newRow("user switch, other switch off") << E::sessionResignedActive << screen << five << unlocked << 0;
    // Leaving the application locks only vaults whose timeout is Immediately; Default follows five
    // minutes and stays unlocked.
    QTest::newRow("app left") << E::appResignedActive << QString() << five << QStringList{QStringLiteral("Immediate")} << 0;
    // With a default of Immediately, Default locks too.
    QTest::newRow("app left, default immediately")
        << E::appResignedActive << QString() << IdleTimeout::immediately
        << QStringList{QStringLiteral("Default"), QStringLiteral("Immediate")} << 0;
    // The three switches do not govern leaving the application.
    QTest::newRow("app left, every switch off")
        << E::appResignedActive << QStringLiteral("all") << five << QStringList{QStringLiteral("Immediate")} << 0;
    // A wake or an unmount locks nothing and brings one reconciliation.
    QTest::newRow("wake") << E::didWake << QString() << five << none << 1;
    QTest::newRow("unmount") << E::volumeUnmounted << QString() << five << none << 1;
}

void TestAutoLockManager::events()
{
    QFETCH(SystemEvent, event);
    QFETCH(QString, settingOff);
    QFETCH(IdleTimeout, defaultTimeout);
    QFETCH(QStringList, locked);
    QFETCH(int, reconciliations);

    AutoLockFixture a;
    AppSettings settings = settingsWith(defaultTimeout);
    // "all" turns off every switch; any other name turns off just that one.
    const bool all = settingOff == QLatin1String("all");
    settings.lockOnScreenLock = !(all || settingOff == QLatin1String("lockOnScreenLock"));
    settings.lockOnSleep = !(all || settingOff == QLatin1String("lockOnSleep"));
    settings.lockOnSessionSwitch = !(all || settingOff == QLatin1String("lockOnSessionSwitch"));
    a.build({a.f.record(QStringLiteral("Default")),
             withPreference(a.f.record(QStringLiteral("Immediate")), IdleTimeout::immediately),
             withPreference(a.f.record(QStringLiteral("Ten")), IdleTimeout::tenMinutes),
             withPreference(a.f.record(QStringLiteral("Closed")), IdleTimeout::immediately)},
            settings);
    for (const QString &name : {QStringLiteral("Default"), QStringLiteral("Immediate"), QStringLiteral("Ten")})
        a.unlockByHand(name);
    a.autoLock->start();
    // Listings made while loading are left out of the reconciliation count.
    const int listingsBefore = a.f.disk->count(QStringLiteral("attachedImages"));

    switch (event) {
    case SystemEvent::screenLocked: a.screen->send(); break;
    case SystemEvent::willSleep: a.sleep->send(true); break;
    case SystemEvent::didWake: a.sleep->send(false); break;
    case SystemEvent::sessionResignedActive: a.session->send(); break;
    case SystemEvent::appResignedActive: a.application->sendLeft(); break;
    // A volume path change is the unmount event.
    case SystemEvent::volumeUnmounted: a.disks->send(DiskEventSource::Change::volumePathChanged); break;
    }
    VaultFixture::settle();
    // A reconciliation waits its delay on the clock first.
    a.f.clock.advance(VaultManager::reconcileDelay);
    VaultFixture::settle();
    VaultFixture::settle();

    const auto detached = [&a] {
        QStringList names = a.detached();
        names.sort();
        return names;
    };
    // Each lock takes a few turns of the event loop; and no more follow.
    QTRY_COMPARE(detached(), locked);
    VaultFixture::settle();
    QCOMPARE(detached(), locked);
    // The difference in attached-image listings counts the reconciliations caused by the event.
    QCOMPARE(a.f.disk->count(QStringLiteral("attachedImages")) - listingsBefore, reconciliations);
    for (const QString &name : locked)
        QCOMPARE(a.vault(name)->state(), VaultState::locked);
}

void TestAutoLockManager::sleepDelayFollowsUnlockedVaults()
{
    AutoLockFixture a;
    a.build({a.f.record(QStringLiteral("A")), a.f.record(QStringLiteral("B"))});
    a.unlockByHand(QStringLiteral("A"));
    // The delay is not taken before start, even with a vault unlocked.
    QVERIFY(!a.sleep->isDelayingSleep()); // nothing before start

    a.autoLock->start();
    // Taken at start because a vault is unlocked and lockOnSleep is on by default.
    QVERIFY(a.sleep->isDelayingSleep());
    a.vault(QStringLiteral("A"))->moveTo(VaultState::locked);
    QVERIFY(!a.sleep->isDelayingSleep());
    // An unlocking vault also takes the delay.
    a.vault(QStringLiteral("B"))->moveTo(VaultState::unlocking);
    QVERIFY(a.sleep->isDelayingSleep());
    // Not wanted while the settings do not lock before sleep.
    AppSettings settings = a.manager->settings();
    settings.lockOnSleep = false;
    a.manager->setSettings(settings);
    QVERIFY(!a.sleep->isDelayingSleep());
    settings.lockOnSleep = true;
    a.manager->setSettings(settings);
    QVERIFY(a.sleep->isDelayingSleep());
    // Five changes: taken at start, dropped when A locked, taken when B began unlocking, dropped
    // and retaken with the setting.
    QCOMPARE(a.sleep->delayChanges(), (QList<bool>{true, false, true, false, true}));
}

void TestAutoLockManager::sleepDelayHeldUntilLockAllEnds()
{
    AutoLockFixture a;
    a.build({a.f.record(QStringLiteral("A")), a.f.record(QStringLiteral("B"))});
    a.unlockByHand(QStringLiteral("A"));
    a.unlockByHand(QStringLiteral("B"));
    a.autoLock->start();
    QVERIFY(a.sleep->isDelayingSleep());
    // Detaches pause at the gate, so lock all is still running when the check below is made.
    const auto gate = a.f.disk->hold(QStringLiteral("detach"));

    // A going-to-sleep event starts lock all.
    a.sleep->send(true);
    QTRY_VERIFY(gate->reached());
    // The first vault is locked, the second not yet: the delay holds.
    QVERIFY(a.sleep->isDelayingSleep());
    gate->release();
    QTRY_COMPARE(a.vault(QStringLiteral("B"))->state(), VaultState::locked);
    QCOMPARE(a.vault(QStringLiteral("A"))->state(), VaultState::locked);
    // Dropped only once lock all has finished both vaults.
    QTRY_VERIFY(!a.sleep->isDelayingSleep());
    QCOMPARE(a.sleep->delayChanges(), (QList<bool>{true, false}));

    // A vault unlocked before the wake does not take the delay again (the
    // machine is going to sleep); after the wake it does.
    a.unlockByHand(QStringLiteral("A"));
    QVERIFY(!a.sleep->isDelayingSleep());
    // The wake lets an unlocked vault take the delay again.
    a.sleep->send(false);
    QVERIFY(a.sleep->isDelayingSleep());

    // A lock that fails before sleep does not keep the machine awake.
    a.f.disk->failNext(QStringLiteral("detach"), VaultError::busy());
    a.sleep->send(true);
    QTRY_VERIFY(!a.sleep->isDelayingSleep());
    QCOMPARE(a.vault(QStringLiteral("A"))->state(), VaultState::unlocked);
}

// The vault shows locking while its image is copied, but nothing of it is
// mounted: the machine may sleep, and a sleep does not wait for the copy.
void TestAutoLockManager::sleepDelayNotHeldForAnImageBackup()
{
    AutoLockFixture a;
    HeldImageCopies copies;
    // The hook pauses the copy once its image is written, with the vault shown as locking.
    a.f.customize = [&copies](VaultManager::Environment &environment) { environment.imageCopyWritten = copies.hook(); };
    a.build({a.f.record(QStringLiteral("A"))});
    a.autoLock->start();
    const auto vault = a.vault(QStringLiteral("A"));
    QVERIFY(!a.sleep->isDelayingSleep());

    // The coroutine lambda has no captures and takes its values as parameters, which live in the
    // coroutine frame, so the temporary lambda object may go before the task ends.
    auto copying = [](std::shared_ptr<VaultManager> manager, VaultManager::Vault vault, QString folder) -> QCoro::Task<> {
        co_await manager->copyImage(vault, folder);
    }(a.manager, vault, a.f.elsewhere(QStringLiteral("backups")));
    QTRY_VERIFY(copies.reached());
    QCOMPARE(vault->state(), VaultState::locking);
    QVERIFY(!a.sleep->isDelayingSleep());

    // Held only while lock all runs, which has nothing to wait for.
    a.sleep->send(true);
    QTRY_VERIFY_OPERATION(!a.sleep->isDelayingSleep());
    QCOMPARE(vault->state(), VaultState::locking);
    // Taken when sleep was signalled and dropped when lock all ended, while the copy still showed
    // locking.
    QCOMPARE(a.sleep->delayChanges(), (QList<bool>{true, false}));

    copies.release();
    // Ending the copy leaves the vault locked.
    QCoro::waitFor(copying);
    QCOMPARE(vault->state(), VaultState::locked);
}

void TestAutoLockManager::goneManagerHearsNothing()
{
    AutoLockFixture a;
    a.build({a.f.record(QStringLiteral("A"))}, settingsWith(IdleTimeout::oneMinute));
    a.unlockByHand(QStringLiteral("A"));
    // 600 s idle is past the one-minute timeout, so a running tick would lock.
    a.idle->setIdleSeconds(600);
    a.autoLock->start();
    // Destroyed right after start.
    a.autoLock.reset();
    // Thirty seconds would be six ticks; no read and no lock follow.
    a.f.clock.advance(30s);
    VaultFixture::settle();
    QCOMPARE(a.idle->readCount(), 0);
    QCOMPARE(a.vault(QStringLiteral("A"))->state(), VaultState::unlocked);
}

// The D-Bus layers against fake services on a bus of the test's own.
namespace {
// A private bus with two connections, one for the fake services and one for the monitors under
// test.
struct BusFixture {
    PrivateDBus bus;
    // Connections are optional because they are made only when the private bus runs.
    std::optional<QDBusConnection> services;
    std::optional<QDBusConnection> client;
    std::unique_ptr<FakeLogind> logind;

    // With services, a fake logind serves on the services connection and the screen saver's name
    // is registered; without them the bus is empty.
    BusFixture(bool withServices)
    {
        // Without a running bus nothing is connected; each test checks isRunning before using the
        // fixture.
        if (!bus.isRunning())
            return;
        services = QDBusConnection::connectToBus(bus.address(), QStringLiteral("services"));
        client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"));
        if (withServices) {
            logind = std::make_unique<FakeLogind>(*services);
            services->registerService(QStringLiteral("org.gnome.ScreenSaver"));
        }
    }
    // The fake logind goes before its connection, and the named connections are disconnected so
    // later fixtures can reuse the names.
    ~BusFixture()
    {
        logind.reset();
        services.reset();
        client.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("services"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }

    SystemEventMonitor::Sources sources(AutoLockFixture &a) const
    {
        SystemEventMonitor::Sources sources;
        // Real sleep, screen lock and session monitors on the client connection; disks and
        // application stay fakes the test drives.
        sources.sleep = std::make_unique<LogindSleepMonitor>(*client);
        sources.screenLock = std::make_unique<DBusScreenLockMonitor>(*client, *client);
        sources.session = std::make_unique<LogindSessionActivityMonitor>(*client);
        sources.disks.reset(a.disks = new FakeDiskEventSource);
        sources.application.reset(a.application = new FakeApplicationActivity);
        return sources;
    }

    // A blocking call whose reply comes after the bus has handled the client's earlier messages,
    // so subscriptions made at start are in place.
    void roundTrip() const { client->interface()->isServiceRegistered(QStringLiteral("org.example.Nobody")); }
};
} // namespace

void TestAutoLockManager::onBusInhibitorAroundLockAll()
{
    BusFixture b(true);
    QVERIFY2(b.bus.isRunning(), qPrintable(b.bus.errorString()));
    QVERIFY(b.logind->isServing());
    AutoLockFixture a;
    a.build({a.f.record(QStringLiteral("A")), a.f.record(QStringLiteral("B"))}, AppSettings(), b.sources(a));
    a.unlockByHand(QStringLiteral("A"));
    a.unlockByHand(QStringLiteral("B"));
    a.autoLock->start();
    // With unlocked vaults at start, one logind inhibitor is taken.
    QTRY_COMPARE(b.logind->heldInhibitors(), 1);
    // The first argument is what is inhibited and the fourth its mode: a delay of sleep, not a
    // block.
    QCOMPARE(b.logind->inhibitCalls.first().arguments.value(0), QStringLiteral("sleep"));
    QCOMPARE(b.logind->inhibitCalls.first().arguments.value(3), QStringLiteral("delay"));
    b.roundTrip();

    // Whether the inhibitor was still held each time a vault became locked.
    QList<int> heldAtLock;
    for (const QString &name : {QStringLiteral("A"), QStringLiteral("B")}) {
        const VaultManager::Vault vault = a.vault(name);
        // Records how many inhibitors are held at the moment each vault becomes locked.
        QObject::connect(vault.get(), &VaultController::stateChanged, vault.get(), [&, vault] {
            if (vault->state() == VaultState::locked)
                heldAtLock << b.logind->heldInhibitors();
        });
    }
    const auto gate = a.f.disk->hold(QStringLiteral("detach"));
    // Sleep is signalled while detaches are held at the gate, so lock all is still running.
    b.logind->sendPrepareForSleep(true);
    QTRY_VERIFY(gate->reached());
    QCOMPARE(b.logind->heldInhibitors(), 1);
    gate->release();
    QTRY_COMPARE(heldAtLock.size(), 2);
    // The inhibitor was held at both locks and is released only after lock all, with no second
    // Inhibit call.
    QCOMPARE(heldAtLock, (QList<int>{1, 1}));
    QTRY_COMPARE(b.logind->heldInhibitors(), 0);
    QCOMPARE(b.logind->inhibitCalls.size(), 1);

    // After the wake, an unlocked vault takes a new one.
    b.logind->sendPrepareForSleep(false);
    a.unlockByHand(QStringLiteral("A"));
    QTRY_COMPARE(b.logind->heldInhibitors(), 1);
    QCOMPARE(b.logind->inhibitCalls.size(), 2);
}

void TestAutoLockManager::onBusScreenSaverLocks()
{
    BusFixture b(true);
    QVERIFY2(b.bus.isRunning(), qPrintable(b.bus.errorString()));
    AutoLockFixture a;
    a.build({a.f.record(QStringLiteral("A")), a.f.record(QStringLiteral("B"))}, AppSettings(), b.sources(a));
    a.unlockByHand(QStringLiteral("A"));
    a.unlockByHand(QStringLiteral("B"));
    a.autoLock->start();
    b.roundTrip();

    // The screen saver's ActiveChanged signal with true, sent from the services side, locks every
    // unlocked vault.
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/gnome/ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver"),
                                                     QStringLiteral("ActiveChanged"));
    signal << true;
    b.services->send(signal);
    QTRY_COMPARE(a.vault(QStringLiteral("A"))->state(), VaultState::locked);
    QTRY_COMPARE(a.vault(QStringLiteral("B"))->state(), VaultState::locked);
}

void TestAutoLockManager::onBusServicesMissing()
{
    // A bus with neither logind nor a screen saver on it.
    BusFixture b(false);
    QVERIFY2(b.bus.isRunning(), qPrintable(b.bus.errorString()));
    AutoLockFixture a;
    // A follows the one-minute default; B has Immediately of its own.
    a.build({a.f.record(QStringLiteral("A")), withPreference(a.f.record(QStringLiteral("B")), IdleTimeout::immediately)},
            settingsWith(IdleTimeout::oneMinute), b.sources(a));
    a.unlockByHand(QStringLiteral("A"));
    a.unlockByHand(QStringLiteral("B"));
    a.autoLock->start();
    b.roundTrip();
    VaultFixture::settle();
    // Without logind no sleep delay is held, even with vaults unlocked.
    QVERIFY(!a.autoLock->events().isDelayingSleep());

    // The other sources and the tick still work.
    a.application->sendLeft();
    QTRY_COMPARE(a.vault(QStringLiteral("B"))->state(), VaultState::locked);
    // 61 s passes A's one-minute timeout, so the tick locks it.
    a.idle->setIdleSeconds(61);
    a.tick();
    QCOMPARE(a.vault(QStringLiteral("A"))->state(), VaultState::locked);
}

int main(int argc, char **argv)
{
    // Entered before the application object and any test; if it fails, the mount table test is
    // skipped.
    isolatedMounts = enterPrivateMountNamespace();
    QCoreApplication app(argc, argv);
    TestAutoLockManager test;
    // Records the source path for test data lookups.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_AutoLockManager.moc"
