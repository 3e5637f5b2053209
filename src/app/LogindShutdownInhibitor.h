#pragma once

#include "ShutdownInhibitor.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <optional>

namespace QCoro {
template <typename T>
class Task;
}

// systemd-logind's "shutdown" delay inhibitor and its PrepareForShutdown
// signal on the system bus: logind waits until we close the inhibitor, or
// until its InhibitDelayMaxSec has passed, before it shuts down. Without a
// bus or logind nothing is delivered and nothing is held; nothing fails.
class LogindShutdownInhibitor final : public QObject, public ShutdownInhibitor
{
    Q_OBJECT
public:
    explicit LogindShutdownInhibitor(QDBusConnection bus, QObject *parent = nullptr);
    ~LogindShutdownInhibitor() override;

    void start(Callback shuttingDown) override;
    void setHolding(bool holding) override;
    // True only once logind has handed us the inhibitor.
    bool isHolding() const override { return m_inhibitor.has_value(); }

private Q_SLOTS:
    void prepareForShutdown(bool starting);

private:
    QCoro::Task<void> acquire();

    QDBusConnection m_bus;
    Callback m_shuttingDown;
    bool m_started = false;
    bool m_wanted = false;
    bool m_requesting = false;
    // Owns a duplicate of the descriptor; resetting it closes it.
    std::optional<QDBusUnixFileDescriptor> m_inhibitor;
};
