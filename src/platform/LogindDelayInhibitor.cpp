/*
 * Holds a logind delay inhibitor on request. setHolding records whether holding is wanted, then
 * either drops the held descriptor or starts one asynchronous Inhibit call. acquire keeps the
 * returned descriptor only if holding is still wanted when the reply arrives, and m_requesting
 * keeps at most one request in flight.
 */
#include "LogindDelayInhibitor.h"

#include "LogindSession.h"

#include <QCoreApplication>
#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroTask>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>

LogindDelayInhibitor::LogindDelayInhibitor(QDBusConnection bus, QString what, QString why, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_what(std::move(what))
    , m_why(std::move(why))
{
}

LogindDelayInhibitor::~LogindDelayInhibitor() = default;

void LogindDelayInhibitor::setHolding(bool holding)
{
    m_wanted = holding;
    if (!holding) {
        // Resetting the optional closes the descriptor, which ends the delay for logind. A request
        // still in flight is not cancelled; its reply is dropped when it arrives.
        m_inhibitor.reset();
        return;
    }
    // Does nothing when a descriptor is held or a request is pending, so repeated setHolding(true)
    // makes a single call.
    if (!m_inhibitor && !m_requesting && m_bus.isConnected())
        acquire();
}

QCoro::Task<void> LogindDelayInhibitor::acquire()
{
    m_requesting = true;
    // The object may be destroyed while the call is pending, so the QPointer is checked after the
    // await before any member is touched.
    QPointer<LogindDelayInhibitor> self(this);
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(LogindSession::service),
                                                       QLatin1String(LogindSession::managerPath),
                                                       QLatin1String(LogindSession::managerInterface),
                                                       QStringLiteral("Inhibit"));
    QString who = QCoreApplication::applicationName();
    if (who.isEmpty())
        who = QStringLiteral("Vault");
    // The arguments go in the order what, who, why, mode; who falls back to "Vault" when no
    // application name is set.
    call << m_what << who << m_why << QStringLiteral("delay");
    const QDBusPendingCall pending = m_bus.asyncCall(call);
    const QDBusMessage reply = co_await pending;
    if (!self)
        co_return; // the descriptor in the reply is closed with it
    // Cleared before the reply is checked, so after a refused or failed call a later
    // setHolding(true) can try again.
    m_requesting = false;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return; // not allowed or no logind: nothing is delayed
    const auto descriptor = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
    if (!descriptor.isValid())
        co_return;
    if (m_wanted)
        m_inhibitor = descriptor;
    // Otherwise released before it arrived: dropping it here closes it.
}
