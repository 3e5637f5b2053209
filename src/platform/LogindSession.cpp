/*
 * Finds the logind session object path for this process. It asks by process id first; failing
 * that, it looks up the user by uid and reads that user's Display property, which names a session.
 * An empty string means no session was found, and each step treats an error reply as not found.
 */
#include "LogindSession.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroTask>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include <unistd.h>

namespace {
QDBusMessage managerCall(const QString &method)
{
    return QDBusMessage::createMethodCall(QLatin1String(LogindSession::service), QLatin1String(LogindSession::managerPath),
                                          QLatin1String(LogindSession::managerInterface), method);
}

QString objectPathOf(const QDBusMessage &reply)
{
    // Error replies and replies without arguments give an empty path.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qdbus_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
}

// The Display property is a (session id, object path) structure; "/" means none.
QString displaySessionPath(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Properties.Get wraps the value in a variant, and the (so) structure arrives still marshalled
    // as a QDBusArgument.
    const QVariant value = qdbus_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
    if (!value.canConvert<QDBusArgument>())
        return {};
    const auto argument = value.value<QDBusArgument>();
    // Any other signature gives an empty result, so a value of another type is never read as a
    // path.
    if (argument.currentSignature() != QLatin1String("(so)"))
        return {};
    QString id;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> id >> path;
    argument.endStructure();
    // Example: ("c1", "/org/freedesktop/login1/session/c1") gives that path, while ("", "/") gives
    // an empty string.
    return path.path() == QLatin1String("/") ? QString() : path.path();
}
} // namespace

QCoro::Task<QString> LogindSession::findOwnSessionPath(QDBusConnection bus)
{
    if (!bus.isConnected())
        co_return QString();

    // The pid is passed as uint because the call is marshalled with an unsigned 32-bit argument.
    QDBusMessage bySession = managerCall(QStringLiteral("GetSessionByPID"));
    bySession << uint(::getpid());
    const QDBusPendingCall sessionCall = bus.asyncCall(bySession);
    const QString path = objectPathOf(co_await sessionCall);
    // When logind finds no session for the pid, the path is empty and the lookup falls back to the
    // user's display session.
    if (!path.isEmpty())
        co_return path;

    QDBusMessage byUser = managerCall(QStringLiteral("GetUser"));
    byUser << uint(::getuid());
    const QDBusPendingCall userCall = bus.asyncCall(byUser);
    const QString userPath = objectPathOf(co_await userCall);
    if (userPath.isEmpty())
        co_return QString();

    QDBusMessage get = QDBusMessage::createMethodCall(QLatin1String(service), userPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    // Properties.Get takes the interface name, then the property name.
    get << QLatin1String(userInterface) << QStringLiteral("Display");
    const QDBusPendingCall displayCall = bus.asyncCall(get);
    co_return displaySessionPath(co_await displayCall);
}
