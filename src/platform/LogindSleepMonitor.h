#pragma once

#include "SleepMonitor.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <optional>

namespace QCoro {
template<typename T>
class Task;
}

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
    bool isDelayingSleep() const override { return m_inhibitor.has_value(); }

    static constexpr const char *service = "org.freedesktop.login1";
    static constexpr const char *managerPath = "/org/freedesktop/login1";
    static constexpr const char *managerInterface = "org.freedesktop.login1.Manager";

private Q_SLOTS:
    void prepareForSleep(bool goingToSleep);

private:
    QCoro::Task<void> acquire();

    QDBusConnection m_bus;
    Callback m_callback;
    bool m_started = false;
    bool m_wanted = false;
    bool m_requesting = false;
    // Owns a duplicate of the descriptor; resetting it closes it.
    std::optional<QDBusUnixFileDescriptor> m_inhibitor;
};
