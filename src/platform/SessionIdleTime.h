#pragma once

#include "IdleTimeSource.h"

#include <QDBusConnection>

#include <chrono>
#include <memory>

class XScreenSaverIdle;

// The session's idle time, from the first source that answers:
// 1. the X server (XScreenSaverQueryInfo), in an X11 session;
// 2. GNOME's org.gnome.Mutter.IdleMonitor GetIdletime;
// 3. org.freedesktop.ScreenSaver GetSessionIdleTime (KDE and others);
// and NaN when none does. Under Wayland the X server of X clients sees only
// the input sent to them, so it is not asked there.
class SessionIdleTime final : public IdleTimeSource
{
public:
    // How long one bus query may take before it counts as no answer.
    static constexpr std::chrono::milliseconds callTimeout{2000};

    // The X server is the one of DISPLAY, used when WAYLAND_DISPLAY is unset.
    explicit SessionIdleTime(QDBusConnection sessionBus = QDBusConnection::sessionBus());
    // `x11` may be empty: only the bus is asked.
    SessionIdleTime(QDBusConnection sessionBus, std::unique_ptr<XScreenSaverIdle> x11);
    ~SessionIdleTime() override;

    QCoro::Task<double> idleSeconds() override;

private:
    std::unique_ptr<XScreenSaverIdle> m_x11;
    QDBusConnection m_bus;
};
