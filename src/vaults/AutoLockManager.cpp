#include "AutoLockManager.h"
#include "VaultsLogging.h"

#include "platform/SessionIdleTime.h"

#include <QPointer>
#include <QTimer>

#include <cmath>

AutoLockManager::AutoLockManager(std::shared_ptr<VaultManager> manager, std::unique_ptr<SystemEventMonitor> events,
                                 std::shared_ptr<IdleTimeSource> idleSeconds, Clock *clock, QObject *parent)
    : QObject(parent)
    , m_manager(std::move(manager))
    , m_events(events ? std::move(events) : std::make_unique<SystemEventMonitor>())
    , m_idleSeconds(idleSeconds ? std::move(idleSeconds) : defaultIdleSeconds())
    , m_clock(clock ? clock : &Clock::system())
{
}

AutoLockManager::~AutoLockManager()
{
    m_events->setOnEvent(nullptr);
    m_events->setDelayingSleep(false);
}

std::shared_ptr<IdleTimeSource> AutoLockManager::defaultIdleSeconds()
{
    return std::make_shared<SessionIdleTime>();
}

IdleTimeout AutoLockManager::effectiveIdleTimeout(const VaultRecord &record, const AppSettings &settings)
{
    return record.autoLock.customTimeout().value_or(settings.idleTimeout);
}

std::optional<std::chrono::seconds> AutoLockManager::tickLimit(IdleTimeout timeout)
{
    using std::chrono::seconds;
    switch (timeout) {
    case IdleTimeout::immediately: return std::nullopt; // leaving the application locks these
    case IdleTimeout::oneMinute: return seconds(60);
    case IdleTimeout::fiveMinutes: return seconds(300);
    case IdleTimeout::tenMinutes: return seconds(600);
    case IdleTimeout::fifteenMinutes: return seconds(900);
    case IdleTimeout::thirtyMinutes: return seconds(1800);
    case IdleTimeout::oneHour: return seconds(3600);
    case IdleTimeout::never: return std::nullopt;
    }
    return std::nullopt;
}

void AutoLockManager::start()
{
    if (m_started)
        return;
    m_started = true;
    const QPointer<AutoLockManager> self(this);
    m_events->setOnEvent([self](SystemEvent event) {
        if (self)
            self->handle(event);
    });
    m_events->start();
    scheduleTick();

    connect(m_manager.get(), &VaultManager::vaultsChanged, this, &AutoLockManager::watchVaults);
    connect(m_manager.get(), &VaultManager::settingsChanged, this, &AutoLockManager::updateSleepDelay);
    watchVaults();
}

void AutoLockManager::scheduleTick()
{
    // The next tick is due before this one runs, so that a slow idle query
    // does not stretch the interval.
    m_clock->callAfter(tickInterval, this, [this] {
        scheduleTick();
        startDetached(tick(), vaultsLog(), "automatic lock check");
    });
}

QCoro::Task<> AutoLockManager::tick()
{
    if (m_ticking)
        co_return;
    m_ticking = true;
    const QPointer<AutoLockManager> self(this);
    const std::shared_ptr<IdleTimeSource> source = m_idleSeconds;
    const double idle = co_await source->idleSeconds();
    if (!self)
        co_return;
    m_ticking = false;
    noteIdleTime(idle);

    const AppSettings settings = m_manager->settings();
    const bool away = !m_events->isApplicationActive();
    for (const VaultManager::Vault &vault : m_manager->vaults()) {
        if (vault->state() != VaultState::unlocked)
            continue;
        const IdleTimeout timeout = effectiveIdleTimeout(vault->record(), settings);
        // Leaving the application locks these. One still unlocked while the
        // user is away (its lock failed, or it was unlocked or adopted
        // after the switch) is locked now, whatever the idle time.
        if (timeout == IdleTimeout::immediately) {
            if (away)
                startLock(vault);
            continue;
        }
        const auto limit = tickLimit(timeout);
        // Not-a-number compares false: an unknown idle time locks nothing.
        if (limit && idle >= double(limit->count()))
            startLock(vault);
    }
}

void AutoLockManager::noteIdleTime(double idle)
{
    const bool available = !std::isnan(idle);
    if (!available && !m_reportedNoIdleTime) {
        m_reportedNoIdleTime = true;
        qCWarning(vaultsLog) << "no source tells the session's idle time (X screen saver extension, Mutter's "
                                "IdleMonitor, org.freedesktop.ScreenSaver): vaults are not locked on idle time";
    }
    m_manager->setIdleLockingAvailable(available);
}

void AutoLockManager::handle(SystemEvent event)
{
    const AppSettings &settings = m_manager->settings();
    switch (event) {
    case SystemEvent::screenLocked:
        if (settings.lockOnScreenLock)
            startLockAll(false);
        break;
    case SystemEvent::willSleep:
        m_preparingForSleep = true;
        if (settings.lockOnSleep)
            startLockAll(true);
        updateSleepDelay();
        break;
    case SystemEvent::sessionResignedActive:
        if (settings.lockOnSessionSwitch)
            startLockAll(false);
        break;
    case SystemEvent::appResignedActive:
        for (const VaultManager::Vault &vault : m_manager->vaults()) {
            if (vault->state() == VaultState::unlocked
                && effectiveIdleTimeout(vault->record(), settings) == IdleTimeout::immediately)
                startLock(vault);
        }
        break;
    case SystemEvent::didWake:
        m_preparingForSleep = false;
        updateSleepDelay();
        m_manager->scheduleReconcile();
        break;
    case SystemEvent::volumeUnmounted:
        m_manager->scheduleReconcile();
        break;
    }
}

void AutoLockManager::startLock(const VaultManager::Vault &vault)
{
    // The vault manager's own state checks keep a vault from being locked
    // twice at once; the answer is on the vault (state and last error).
    QTimer::singleShot(0, this, [manager = m_manager, vault] { startDetached(manager->lock(vault), vaultsLog(), "automatic lock"); });
}

void AutoLockManager::startLockAll(bool beforeSleep)
{
    if (beforeSleep) {
        // Counted at once, so that the delay is not let go before the run starts.
        ++m_sleepLocks;
        QTimer::singleShot(0, this, [this] { startDetached(lockAllBeforeSleep(), vaultsLog(), "locking before sleep"); });
        return;
    }
    QTimer::singleShot(0, this, [manager = m_manager] { startDetached(manager->lockAll(), vaultsLog(), "automatic lock of all vaults"); });
}

QCoro::Task<> AutoLockManager::lockAllBeforeSleep()
{
    const QPointer<AutoLockManager> self(this);
    const std::shared_ptr<VaultManager> manager = m_manager;
    co_await manager->lockAll();
    if (!self)
        co_return;
    --m_sleepLocks;
    // Vaults that would not lock do not keep the machine awake: it sleeps now.
    updateSleepDelay();
}

void AutoLockManager::watchVaults()
{
    for (const VaultManager::Vault &vault : m_manager->vaults())
        connect(vault.get(), &VaultController::stateChanged, this, &AutoLockManager::updateSleepDelay, Qt::UniqueConnection);
    updateSleepDelay();
}

void AutoLockManager::updateSleepDelay()
{
    if (!m_started)
        return;
    const bool needed = m_sleepLocks > 0
        || (!m_preparingForSleep && m_manager->settings().lockOnSleep && m_manager->hasUnlockedVaults());
    // Told every time: taking the delay may still be under way.
    m_events->setDelayingSleep(needed);
}
