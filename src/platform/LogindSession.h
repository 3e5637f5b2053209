#pragma once

#include <QDBusConnection>
#include <QString>

namespace QCoro {
template<typename T>
class Task;
}

// Finding the login session this process belongs to, on logind.
namespace LogindSession {
inline constexpr const char *service = "org.freedesktop.login1";
inline constexpr const char *managerPath = "/org/freedesktop/login1";
inline constexpr const char *managerInterface = "org.freedesktop.login1.Manager";
inline constexpr const char *sessionInterface = "org.freedesktop.login1.Session";
inline constexpr const char *userInterface = "org.freedesktop.login1.User";

// The object path of our session: logind's GetSessionByPID for this process.
// Desktops that start applications in their own systemd units put them
// outside any session; the user's graphical session (the User object's
// Display) stands in then. Empty when logind knows neither; never throws.
QCoro::Task<QString> findOwnSessionPath(QDBusConnection bus);
} // namespace LogindSession
