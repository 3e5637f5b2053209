/*
 * Keeps one primary process per socket path. claim either reaches a running primary over a local
 * socket and sends it one activation line, or removes a leftover socket and listens. The primary
 * reads newline-terminated lines from each client and emits activationRequested with the text
 * after the prefix. A lock file around the check and the listen makes two simultaneous launches
 * take turns.
 */
#include "SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace {
constexpr int connectTimeout = 1000;
constexpr QLatin1String activatePrefix{"activate "};
} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent)
    , m_path(std::move(socketPath))
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultSocketPath()
{
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Falls back to Qt's runtime location when the variable is unset or names no existing folder.
    if (runtime.isEmpty() || !QFileInfo(runtime).isDir())
        runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime + QStringLiteral("/ostrim-vault/instance");
}

QString SingleInstance::launchToken()
{
    const QString wayland = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    return wayland.isEmpty() ? qEnvironmentVariable("DESKTOP_STARTUP_ID") : wayland;
}

SingleInstance::Role SingleInstance::claim(const QString &token)
{
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder)) {
        m_role = Role::failed;
        return m_role;
    }
    // Limits the folder to its owner, alongside UserAccessOption on the socket.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Two launches at once: one claims, the other then finds it.
    QLockFile lock(m_path + QStringLiteral(".lock"));
    lock.setStaleLockTime(0);
    // Blocks until held; the lock is released when `lock` leaves scope at any return below.
    lock.lock();
    if (tellRunning(token)) {
        m_role = Role::secondary;
        return m_role;
    }
    // Left behind by a launch that crashed.
    QLocalServer::removeServer(m_path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        delete m_server;
        m_server = nullptr;
        m_role = Role::failed;
        return m_role;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, &SingleInstance::readConnection);
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    m_role = Role::primary;
    return m_role;
}

bool SingleInstance::tellRunning(const QString &token)
{
    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (!socket.waitForConnected(connectTimeout))
        return false;
    // One line per message: token "abc" gives "activate abc\n", and an empty token gives "activate
    // \n".
    socket.write(QByteArray(activatePrefix.data(), activatePrefix.size()) + token.toUtf8() + '\n');
    socket.flush();
    socket.waitForBytesWritten(connectTimeout);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(connectTimeout);
    // Reaching the server decides the result: once connected this returns true, whatever the write
    // did.
    return true;
}

void SingleInstance::readConnection()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    if (!socket)
        return;
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine().trimmed();
        // The prefix is compared without its space, because trimming turns "activate \n" into
        // "activate"; mid(9) then gives an empty token, while "activate abc" gives "abc".
        if (line.startsWith(QByteArray(activatePrefix.data(), activatePrefix.size()).trimmed()))
            emit activationRequested(QString::fromUtf8(line.mid(activatePrefix.size())));
    }
}
