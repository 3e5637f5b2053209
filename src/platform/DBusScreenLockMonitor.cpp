/*
 * Reports screen locks by calling one callback, fed from two places: ActiveChanged of the known
 * screen savers on the session bus, and the Lock signal of the logind session on the system bus.
 * start() connects the screen-saver signals at once and launches watchSession, which connects Lock
 * only after the session path has been looked up. screenSaverActiveChanged keeps a set of savers
 * seen active so one activation counts once until that saver reports inactive again.
 */
#include "DBusScreenLockMonitor.h"

#include "LogindSession.h"

#include <QCoro/QCoroTask>
#include <QDBusMessage>
#include <QPointer>

DBusScreenLockMonitor::DBusScreenLockMonitor(QDBusConnection sessionBus, QDBusConnection systemBus, QObject *parent)
    : QObject(parent)
    , m_sessionBus(std::move(sessionBus))
    , m_systemBus(std::move(systemBus))
{
}

const QStringList &DBusScreenLockMonitor::screenSaverInterfaces()
{
    static const QStringList names{QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver"),
                                   QStringLiteral("org.xfce.ScreenSaver")};
    return names;
}

void DBusScreenLockMonitor::start(Callback callback)
{
    // A second start keeps the first callback and connects nothing twice.
    if (m_started)
        return;
    m_started = true;
    m_callback = std::move(callback);
    // With no session bus only the logind Lock signal can report.
    if (m_sessionBus.isConnected()) {
        for (const QString &name : screenSaverInterfaces())
            m_sessionBus.connect(name, QString(), name, QStringLiteral("ActiveChanged"), this,
                                 SLOT(screenSaverActiveChanged(bool)));
    }
    // Not awaited: start returns before the session path is known, so a Lock before the lookup
    // ends goes unseen.
    watchSession();
}

QCoro::Task<void> DBusScreenLockMonitor::watchSession()
{
    // The lookup suspends; the guard stops the coroutine from touching members of a monitor
    // destroyed meanwhile.
    QPointer<DBusScreenLockMonitor> self(this);
    const QString path = co_await LogindSession::findOwnSessionPath(m_systemBus);
    // An empty path means no session was found, and Lock is then not watched.
    if (!self || path.isEmpty())
        co_return;
    m_systemBus.connect(QLatin1String(LogindSession::service), path, QLatin1String(LogindSession::sessionInterface),
                        QStringLiteral("Lock"), this, SLOT(sessionLocked()));
}

void DBusScreenLockMonitor::screenSaverActiveChanged(bool active)
{
    // Key of sender service and interface, e.g. ":1.42 org.gnome.ScreenSaver"; a direct call
    // outside D-Bus shares the empty key.
    const QString key = calledFromDBus() ? message().service() + QLatin1Char(' ') + message().interface() : QString();
    if (!active) {
        m_active.remove(key);
        return;
    }
    // The same saver announcing again from another object path is ignored until it reports
    // inactive.
    if (m_active.contains(key))
        return;
    m_active.insert(key);
    if (m_callback)
        m_callback();
}

// Every Lock signal calls back; unlike the screen savers there is no de-duplication.
void DBusScreenLockMonitor::sessionLocked()
{
    if (m_callback)
        m_callback();
}
