/*
 * Keeps logind's "shutdown" delay lock with a reason for users, and after start() calls back when
 * logind announces that a shutdown is starting. Whether the lock is held is decided by the caller
 * through setHolding().
 */
#include "LogindShutdownInhibitor.h"

#include "model/Localized.h"
#include "platform/LogindSession.h"

LogindShutdownInhibitor::LogindShutdownInhibitor(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_delay(std::move(bus), QStringLiteral("shutdown"),
              localized("Locking the open vaults before the computer shuts down."))
{
}

LogindShutdownInhibitor::~LogindShutdownInhibitor() = default;

void LogindShutdownInhibitor::start(Callback shuttingDown)
{
    // Only the first call counts; a later one is ignored together with its callback.
    if (m_started)
        return;
    m_started = true;
    m_shuttingDown = std::move(shuttingDown);
    // Without a connected bus the callback is stored but never called.
    if (!m_bus.isConnected())
        return;
    m_bus.connect(QLatin1String(LogindSession::service), QLatin1String(LogindSession::managerPath),
                  QLatin1String(LogindSession::managerInterface), QStringLiteral("PrepareForShutdown"), this,
                  SLOT(prepareForShutdown(bool)));
}

void LogindShutdownInhibitor::setHolding(bool holding)
{
    m_delay.setHolding(holding);
}

void LogindShutdownInhibitor::prepareForShutdown(bool starting)
{
    // A false argument, which does not announce a starting shutdown, is ignored.
    if (starting && m_shuttingDown)
        m_shuttingDown();
}
