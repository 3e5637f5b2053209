#include "LogindShutdownInhibitor.h"

#include "model/Localized.h"
#include "platform/LogindSession.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroTask>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>

LogindShutdownInhibitor::LogindShutdownInhibitor(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
}

LogindShutdownInhibitor::~LogindShutdownInhibitor() = default;

void LogindShutdownInhibitor::start(Callback shuttingDown)
{
    if (m_started)
        return;
    m_started = true;
    m_shuttingDown = std::move(shuttingDown);
    if (!m_bus.isConnected())
        return;
    m_bus.connect(QLatin1String(LogindSession::service), QLatin1String(LogindSession::managerPath),
                  QLatin1String(LogindSession::managerInterface), QStringLiteral("PrepareForShutdown"), this,
                  SLOT(prepareForShutdown(bool)));
}

void LogindShutdownInhibitor::setHolding(bool holding)
{
    m_wanted = holding;
    if (!holding) {
        m_inhibitor.reset();
        return;
    }
    if (!m_inhibitor && !m_requesting && m_bus.isConnected())
        acquire();
}

void LogindShutdownInhibitor::prepareForShutdown(bool starting)
{
    if (starting && m_shuttingDown)
        m_shuttingDown();
}

QCoro::Task<void> LogindShutdownInhibitor::acquire()
{
    m_requesting = true;
    QPointer<LogindShutdownInhibitor> self(this);
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(LogindSession::service),
                                                       QLatin1String(LogindSession::managerPath),
                                                       QLatin1String(LogindSession::managerInterface),
                                                       QStringLiteral("Inhibit"));
    call << QStringLiteral("shutdown") << QStringLiteral("Ostrim Vault")
         << localized("Locking the open vaults before the computer shuts down.") << QStringLiteral("delay");
    const QDBusPendingCall pending = m_bus.asyncCall(call);
    const QDBusMessage reply = co_await pending;
    if (!self)
        co_return; // the descriptor in the reply is closed with it
    m_requesting = false;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return; // not allowed or no logind: shutdown simply is not delayed
    const auto descriptor = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
    if (!descriptor.isValid())
        co_return;
    if (m_wanted)
        m_inhibitor = descriptor;
    else
        co_return; // released before it arrived: dropping it closes it
}
