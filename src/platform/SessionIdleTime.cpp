#include "SessionIdleTime.h"

#include "XScreenSaverIdle.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroTask>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <cmath>
#include <limits>
#include <optional>

namespace {
std::unique_ptr<XScreenSaverIdle> sessionX11()
{
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qEnvironmentVariableIsEmpty("DISPLAY"))
        return nullptr;
    auto x11 = std::make_unique<XScreenSaverIdle>();
    return x11->isUsable() ? std::move(x11) : nullptr;
}

// An unsigned number of the reply, scaled to seconds; nothing for an error or
// a reply of another shape.
std::optional<double> unsignedReply(const QDBusMessage &reply, double unitsPerSecond)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return std::nullopt;
    const QVariant value = reply.arguments().constFirst();
    switch (value.typeId()) {
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return double(value.toULongLong()) / unitsPerSecond;
    default:
        return std::nullopt;
    }
}
} // namespace

SessionIdleTime::SessionIdleTime(QDBusConnection sessionBus)
    : SessionIdleTime(std::move(sessionBus), sessionX11())
{
}

SessionIdleTime::SessionIdleTime(QDBusConnection sessionBus, std::unique_ptr<XScreenSaverIdle> x11)
    : m_x11(std::move(x11))
    , m_bus(std::move(sessionBus))
{
}

SessionIdleTime::~SessionIdleTime() = default;

QCoro::Task<double> SessionIdleTime::idleSeconds()
{
    constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
    if (m_x11) {
        if (const auto seconds = m_x11->idleSeconds())
            co_return *seconds;
    }
    // Copied, so that the queries do not depend on this object staying alive.
    const QDBusConnection bus = m_bus;
    if (!bus.isConnected())
        co_return unknown;
    const int timeout = int(callTimeout.count());

    const QDBusMessage mutter = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"));
    const QDBusPendingCall mutterCall = bus.asyncCall(mutter, timeout);
    if (const auto seconds = unsignedReply(co_await mutterCall, 1000.0)) // milliseconds
        co_return *seconds;

    const QDBusMessage screenSaver = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("GetSessionIdleTime"));
    const QDBusPendingCall screenSaverCall = bus.asyncCall(screenSaver, timeout);
    // Milliseconds, as KDE answers, though an old draft said seconds: read the
    // other way, a busy user would count as idle for hours.
    if (const auto seconds = unsignedReply(co_await screenSaverCall, 1000.0))
        co_return *seconds;

    co_return unknown;
}
