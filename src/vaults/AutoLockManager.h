#pragma once

#include "SystemEvent.h"
#include "SystemEventMonitor.h"
#include "VaultManager.h"

#include "model/IdleTimeout.h"
#include "platform/Clock.h"
#include "platform/IdleTimeSource.h"

#include <QObject>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

// Locks unlocked vaults without being asked: when the session has been idle
// for a vault's idle time, when the user leaves the application and a
// vault's idle time is "Immediately", and, as the settings allow, when the
// screen locks, before the machine sleeps and when another user takes over.
// After a wake and after a volume went away it asks for a reconciliation.
// Locking itself is the vault manager's; this decides when. Confined to the
// main thread.
//
// While vaults are unlocked and the settings lock them before sleep, the
// machine is held back from sleeping until lock all has finished.
class AutoLockManager : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::seconds tickInterval{5};

    // Missing parts are the system's: a new SystemEventMonitor, the session's
    // idle time and the clock that counts through sleep. Starts nothing.
    explicit AutoLockManager(std::shared_ptr<VaultManager> manager, std::unique_ptr<SystemEventMonitor> events = nullptr,
                             std::shared_ptr<IdleTimeSource> idleSeconds = nullptr, Clock *clock = nullptr,
                             QObject *parent = nullptr);
    ~AutoLockManager() override;

    // Installs the event receiver, starts the monitor and the tick every
    // tickInterval. A second call does nothing.
    void start();
    bool isStarted() const { return m_started; }

    // The event policy; the locks it asks for start once the caller returned.
    void handle(SystemEvent event);
    // The idle check: every unlocked vault whose idle time has passed gets a
    // lock, started once the idle time was read; while the user is away from
    // the application, so does every unlocked vault whose idle time is
    // immediately. A tick while the previous one still waits for the idle
    // time does nothing. Each reading tells the vault manager whether idle
    // locking is available (an idle time is known).
    QCoro::Task<> tick();

    // The vault's own idle time, else the application's.
    static IdleTimeout effectiveIdleTimeout(const VaultRecord &record, const AppSettings &settings);
    // The idle time after which the tick locks; none for immediately and never.
    static std::optional<std::chrono::seconds> tickLimit(IdleTimeout timeout);

    // The session's idle time (X11, GNOME, freedesktop screen saver, else NaN).
    static std::shared_ptr<IdleTimeSource> defaultIdleSeconds();

    const std::shared_ptr<VaultManager> &manager() const { return m_manager; }
    SystemEventMonitor &events() const { return *m_events; }

private Q_SLOTS:
    // Holds the machine back from sleeping exactly while it is needed.
    void updateSleepDelay();

private:
    void scheduleTick();
    void noteIdleTime(double idle);
    void watchVaults();
    void startLock(const VaultManager::Vault &vault);
    void startLockAll(bool beforeSleep);
    QCoro::Task<> lockAllBeforeSleep();

    std::shared_ptr<VaultManager> m_manager;
    std::unique_ptr<SystemEventMonitor> m_events;
    std::shared_ptr<IdleTimeSource> m_idleSeconds;
    Clock *m_clock;
    bool m_started = false;
    bool m_ticking = false;
    // The log has said once that no idle time is known.
    bool m_reportedNoIdleTime = false;
    // Between the announcement of sleep and the wake.
    bool m_preparingForSleep = false;
    // Lock-all runs for a coming sleep that have not finished.
    int m_sleepLocks = 0;
};
