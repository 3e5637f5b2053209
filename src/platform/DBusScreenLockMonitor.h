#pragma once

#include "ScreenLockMonitor.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QSet>

namespace QCoro {
template<typename T>
class Task;
}

// Screen locks as the desktops announce them: ActiveChanged(true) of the
// freedesktop, GNOME and Xfce screen savers on the session bus (at any object
// path), and the Lock signal of our own logind session on the system bus. A
// bus or service that is missing is skipped; the others still report.
class DBusScreenLockMonitor final : public QObject, public ScreenLockMonitor, protected QDBusContext
{
    Q_OBJECT
public:
    explicit DBusScreenLockMonitor(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                                   QDBusConnection systemBus = QDBusConnection::systemBus(), QObject *parent = nullptr);

    void start(Callback callback) override;

    // The interfaces whose ActiveChanged counts; each is also its service name.
    static const QStringList &screenSaverInterfaces();

private Q_SLOTS:
    void screenSaverActiveChanged(bool active);
    void sessionLocked();

private:
    QCoro::Task<void> watchSession();

    QDBusConnection m_sessionBus;
    QDBusConnection m_systemBus;
    Callback m_callback;
    bool m_started = false;
    // Screen savers (by sender and interface) last seen active: some announce
    // one change at several object paths, which then counts once.
    QSet<QString> m_active;
};
