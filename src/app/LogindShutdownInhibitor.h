#pragma once

#include "ShutdownInhibitor.h"

#include "platform/LogindDelayInhibitor.h"

#include <QDBusConnection>
#include <QObject>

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
    bool isHolding() const override { return m_delay.isHolding(); }

private Q_SLOTS:
    void prepareForShutdown(bool starting);

private:
    QDBusConnection m_bus;
    Callback m_shuttingDown;
    bool m_started = false;
    LogindDelayInhibitor m_delay;
};
