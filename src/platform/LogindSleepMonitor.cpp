/*
 * Passes logind's PrepareForSleep signal to the stored callback and forwards delay requests to a
 * sleep-delay inhibitor. Nothing is delivered before start, or when the bus is not connected.
 */
#include "LogindSleepMonitor.h"

#include <QCoreApplication>

// Members are built in declaration order, so m_bus copies `bus` before m_delay takes it by move.
LogindSleepMonitor::LogindSleepMonitor(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_delay(std::move(bus), QStringLiteral("sleep"),
              QCoreApplication::translate("Vault", "Locking the open vaults before the computer sleeps."))
{
}

LogindSleepMonitor::~LogindSleepMonitor() = default;

void LogindSleepMonitor::start(Callback callback)
{
    if (m_started)
        return;
    m_started = true;
    m_callback = std::move(callback);
    // The callback is kept even without a bus, but no signal will ever call it.
    if (!m_bus.isConnected())
        return;
    // With a service name, Qt follows logind across restarts of its own.
    m_bus.connect(QLatin1String(service), QLatin1String(managerPath), QLatin1String(managerInterface),
                  QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
}

void LogindSleepMonitor::setDelayingSleep(bool delaying)
{
    m_delay.setHolding(delaying);
}

void LogindSleepMonitor::prepareForSleep(bool goingToSleep)
{
    if (m_callback)
        m_callback(goingToSleep);
}
