#include "LogindSleepMonitor.h"

#include <QCoreApplication>
#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroTask>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>

LogindSleepMonitor::LogindSleepMonitor(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
}

LogindSleepMonitor::~LogindSleepMonitor() = default;

void LogindSleepMonitor::start(Callback callback)
{
    if (m_started)
        return;
    m_started = true;
    m_callback = std::move(callback);
    if (!m_bus.isConnected())
        return;
    // With a service name, Qt follows logind across restarts of its own.
    m_bus.connect(QLatin1String(service), QLatin1String(managerPath), QLatin1String(managerInterface),
                  QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
}

void LogindSleepMonitor::setDelayingSleep(bool delaying)
{
    m_wanted = delaying;
    if (!delaying) {
        m_inhibitor.reset();
        return;
    }
    if (!m_inhibitor && !m_requesting && m_bus.isConnected())
        acquire();
}

void LogindSleepMonitor::prepareForSleep(bool goingToSleep)
{
    if (m_callback)
        m_callback(goingToSleep);
}

QCoro::Task<void> LogindSleepMonitor::acquire()
{
    m_requesting = true;
    QPointer<LogindSleepMonitor> self(this);
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(service), QLatin1String(managerPath),
                                                       QLatin1String(managerInterface), QStringLiteral("Inhibit"));
    QString who = QCoreApplication::applicationName();
    if (who.isEmpty())
        who = QStringLiteral("Vault");
    call << QStringLiteral("sleep") << who << QCoreApplication::translate("Vault", "Locking the open vaults before the computer sleeps.")
         << QStringLiteral("delay");
    const QDBusPendingCall pending = m_bus.asyncCall(call);
    const QDBusMessage reply = co_await pending;
    if (!self)
        co_return; // the descriptor in the reply is closed with it
    m_requesting = false;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return; // not allowed or no logind: sleep simply is not delayed
    const auto descriptor = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
    if (!descriptor.isValid())
        co_return;
    if (m_wanted)
        m_inhibitor = descriptor;
    // Otherwise released before it arrived: dropping it here closes it.
}
