#pragma once

#include "LogindDelayInhibitor.h"
#include "SleepMonitor.h"

#include <QDBusConnection>
#include <QObject>

// Sleep and wake from systemd-logind's PrepareForSleep signal on the system
// bus. The delay is a logind inhibitor of mode "delay" for "sleep": logind
// waits until we close it, or until its InhibitDelayMaxSec has passed, before
// the machine sleeps. Without a bus or logind nothing is delivered and the
// delay is never held; nothing fails.
class LogindSleepMonitor final : public QObject, public SleepMonitor
{
    Q_OBJECT
public:
    explicit LogindSleepMonitor(QDBusConnection bus = QDBusConnection::systemBus(), QObject *parent = nullptr);
    ~LogindSleepMonitor() override;

    void start(Callback callback) override;
    void setDelayingSleep(bool delaying) override;
    // True only once logind has handed us the inhibitor.
    bool isDelayingSleep() const override { return m_delay.isHolding(); }

    static constexpr const char *service = "org.freedesktop.login1";
    static constexpr const char *managerPath = "/org/freedesktop/login1";
    static constexpr const char *managerInterface = "org.freedesktop.login1.Manager";

private Q_SLOTS:
    void prepareForSleep(bool goingToSleep);

private:
    QDBusConnection m_bus;
    Callback m_callback;
    bool m_started = false;
    LogindDelayInhibitor m_delay;
};
