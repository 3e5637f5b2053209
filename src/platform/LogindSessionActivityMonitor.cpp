/*
 * Reports when this process's logind session stops being active. start stores the callback once
 * and launches watchSession, which looks up the session path. Once a path is found, it subscribes
 * to the session's PropertiesChanged and reads Active once as a baseline. Later changes reach
 * activeIs, either straight from the signal or through a fresh readActive when the value was only
 * invalidated. activeIs fires the callback only on a switch to inactive. Until the lookup answers,
 * nothing is watched; an empty path or a destroyed monitor ends the coroutine quietly.
 */
#include "LogindSessionActivityMonitor.h"

#include "LogindSession.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroTask>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QPointer>

namespace {
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString activeProperty = QStringLiteral("Active");
} // namespace

LogindSessionActivityMonitor::LogindSessionActivityMonitor(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
}

// Only the first call counts, so a second call cannot subscribe to the signal twice or replace the
// callback.
void LogindSessionActivityMonitor::start(Callback callback)
{
    if (m_started)
        return;
    m_started = true;
    m_callback = std::move(callback);
    watchSession();
}

QCoro::Task<void> LogindSessionActivityMonitor::watchSession()
{
    // The coroutine can outlive the monitor while it waits on the bus; the guard is checked after
    // each await before any member is touched.
    QPointer<LogindSessionActivityMonitor> self(this);
    const QString path = co_await LogindSession::findOwnSessionPath(m_bus);
    if (!self || path.isEmpty())
        co_return;
    m_sessionPath = path;
    m_bus.connect(QLatin1String(LogindSession::service), path, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                  SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    // Where we stand at the start is no switch; only changes from here on are.
    co_await readActive(false);
}

// With announce false and no earlier value, the reply is only stored as the baseline. If a signal
// already set m_active, or announce is true, the value goes through activeIs, so a switch to false
// still fires.
QCoro::Task<void> LogindSessionActivityMonitor::readActive(bool announce)
{
    QPointer<LogindSessionActivityMonitor> self(this);
    QDBusMessage get = QDBusMessage::createMethodCall(QLatin1String(LogindSession::service), m_sessionPath,
                                                      propertiesInterface, QStringLiteral("Get"));
    get << QLatin1String(LogindSession::sessionInterface) << activeProperty;
    const QDBusPendingCall call = m_bus.asyncCall(get);
    const QDBusMessage reply = co_await call;
    // Error replies, empty replies and non-boolean values leave the state unchanged.
    if (!self || reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return;
    const QVariant value = qdbus_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
    if (value.typeId() != QMetaType::Bool)
        co_return;
    if (announce || m_active)
        activeIs(value.toBool());
    else
        m_active = value.toBool();
}

void LogindSessionActivityMonitor::propertiesChanged(const QString &interface, const QVariantMap &changed,
                                                     const QStringList &invalidated)
{
    if (interface != QLatin1String(LogindSession::sessionInterface))
        return;
    // A new value sent with the signal is used directly; a value that was only invalidated has to
    // be fetched again.
    if (const auto found = changed.constFind(activeProperty); found != changed.constEnd()) {
        if (found->typeId() == QMetaType::Bool)
            activeIs(found->toBool());
    } else if (invalidated.contains(activeProperty)) {
        readActive(true);
    }
}

void LogindSessionActivityMonitor::activeIs(bool active)
{
    // An unknown earlier state counts as active. So unknown to false fires, true to false fires,
    // and false to false does not, which keeps repeated reports silent.
    const bool resigned = !active && m_active.value_or(true);
    m_active = active;
    if (resigned && m_callback)
        m_callback();
}
