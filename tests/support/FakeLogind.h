#pragma once

// Include only from tests that link Qt6::DBus.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

// systemd-logind as far as the automatic locking uses it, served on a test's
// own bus: the manager (GetSessionByPID, GetUser, Inhibit, PrepareForSleep),
// one session (Lock, the Active property) and one user (the Display
// property). It answers on the thread it lives on, so the code under test
// must not block on it from that thread. Inhibitors are pipes: one is
// released when every copy of the end handed out is closed.
class FakeLogind final : public QDBusVirtualObject
{
public:
    static constexpr const char *service = "org.freedesktop.login1";
    static constexpr const char *root = "/org/freedesktop/login1";
    static constexpr const char *managerInterface = "org.freedesktop.login1.Manager";
    static constexpr const char *sessionInterface = "org.freedesktop.login1.Session";
    static constexpr const char *userInterface = "org.freedesktop.login1.User";

    struct InhibitCall {
        QStringList arguments; // what, who, why, mode
        int readEnd = -1;
    };

    // Serves on `connection`, which takes the service name. Check isServing().
    explicit FakeLogind(QDBusConnection connection)
        : m_connection(std::move(connection))
    {
        m_serving = m_connection.registerVirtualObject(QLatin1String(root), this, QDBusConnection::SubPath)
            && m_connection.registerService(QLatin1String(service));
    }

    ~FakeLogind() override
    {
        m_connection.unregisterService(QLatin1String(service));
        m_connection.unregisterObject(QLatin1String(root), QDBusConnection::UnregisterTree);
        for (const InhibitCall &call : inhibitCalls)
            if (call.readEnd >= 0)
                ::close(call.readEnd);
    }

    bool isServing() const { return m_serving; }

    // How it answers; change between steps of a test.
    QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");
    QString userPath = QStringLiteral("/org/freedesktop/login1/user/_1000");
    // GetSessionByPID fails, as for a process started outside any session.
    bool processOutsideSessions = false;
    // The user's graphical session; "/" for none.
    QString displaySessionPath = sessionPath;
    bool sessionActive = true;
    // Inhibit fails with an access error.
    bool refuseInhibit = false;

    QList<InhibitCall> inhibitCalls;
    QStringList methodCalls;

    // Inhibitors handed out and not yet closed by their holder.
    int heldInhibitors() const
    {
        int held = 0;
        for (const InhibitCall &call : inhibitCalls)
            held += call.readEnd >= 0 && !isClosed(call.readEnd);
        return held;
    }

    void sendPrepareForSleep(bool goingToSleep)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(root), QLatin1String(managerInterface),
                                                         QStringLiteral("PrepareForSleep"));
        signal << goingToSleep;
        m_connection.send(signal);
    }

    void sendLock(const QString &path)
    {
        m_connection.send(QDBusMessage::createSignal(path, QLatin1String(sessionInterface), QStringLiteral("Lock")));
    }

    // Changes Active and announces it, with the value or (invalidated) without.
    void setSessionActive(bool active, bool invalidated = false)
    {
        sessionActive = active;
        QDBusMessage signal = QDBusMessage::createSignal(sessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("PropertiesChanged"));
        QVariantMap changed;
        QStringList gone;
        if (invalidated)
            gone << QStringLiteral("Active");
        else
            changed.insert(QStringLiteral("Active"), active);
        signal << QLatin1String(sessionInterface) << changed << gone;
        m_connection.send(signal);
    }

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        methodCalls << member;
        const QVariantList arguments = message.arguments();
        if (message.interface() == QLatin1String(managerInterface)) {
            if (member == QLatin1String("GetSessionByPID")) {
                if (processOutsideSessions)
                    return reply(connection, message.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                                                                      QStringLiteral("PID does not belong to any known session")));
                return reply(connection, message.createReply(QVariant::fromValue(QDBusObjectPath(sessionPath))));
            }
            if (member == QLatin1String("GetUser"))
                return reply(connection, message.createReply(QVariant::fromValue(QDBusObjectPath(userPath))));
            if (member == QLatin1String("Inhibit"))
                return inhibit(message, connection);
        }
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")
            && arguments.size() == 2) {
            const QString interface = arguments[0].toString();
            const QString property = arguments[1].toString();
            if (message.path() == sessionPath && interface == QLatin1String(sessionInterface) && property == QLatin1String("Active"))
                return reply(connection, message.createReply(QVariant::fromValue(QDBusVariant(sessionActive))));
            if (message.path() == userPath && interface == QLatin1String(userInterface) && property == QLatin1String("Display")) {
                QDBusArgument display;
                display.beginStructure();
                display << QStringLiteral("31") << QDBusObjectPath(displaySessionPath);
                display.endStructure();
                return reply(connection, message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(display)))));
            }
        }
        return reply(connection, message.createErrorReply(QDBusError::UnknownMethod, member));
    }

private:
    static bool isClosed(int readEnd)
    {
        pollfd entry{readEnd, POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP);
    }

    static bool reply(const QDBusConnection &connection, const QDBusMessage &message)
    {
        connection.send(message);
        return true;
    }

    bool inhibit(const QDBusMessage &message, const QDBusConnection &connection)
    {
        InhibitCall call;
        for (const QVariant &argument : message.arguments())
            call.arguments << argument.toString();
        if (refuseInhibit) {
            inhibitCalls << call;
            return reply(connection, message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("refused")));
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return reply(connection, message.createErrorReply(QDBusError::Failed, QStringLiteral("pipe")));
        call.readEnd = ends[0];
        inhibitCalls << call;
        {
            // The descriptor object holds its own copy until the reply is sent.
            const QDBusUnixFileDescriptor handedOut(ends[1]);
            ::close(ends[1]);
            reply(connection, message.createReply(QVariant::fromValue(handedOut)));
        }
        return true;
    }

    QDBusConnection m_connection;
    bool m_serving = false;
};
