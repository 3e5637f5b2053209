/*
 * Checks how SessionIdleTime finds the session's idle seconds. It asks a given X screen saver
 * source first, then Mutter's idle monitor, then the freedesktop screen saver, and gives NaN when
 * none answers usably. Each test function gets its own private bus: one connection publishes
 * IdleAnswer objects and another is the one SessionIdleTime asks through. The X tests start their
 * own Xvfb and read its display number from the server's output. Coroutines are driven to
 * completion with QCoro::waitFor, so each check runs synchronously.
 */
#include "platform/SessionIdleTime.h"
#include "platform/XScreenSaverIdle.h"
#include "support/PrivateDBus.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <cmath>

namespace {
// One object answering one method with a fixed value, or with an error when
// the value is invalid.
class IdleAnswer final : public QDBusVirtualObject
{
public:
    IdleAnswer(QString method, QVariant value)
        : m_method(std::move(method))
        , m_value(std::move(value))
    {
    }

    QString introspect(const QString &) const override { return {}; }
    // Every message is counted and gets a reply, either the value or a NotSupported error.
    // Returning true claims the message as handled.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        ++calls;
        if (message.member() == m_method && m_value.isValid())
            connection.send(message.createReply(m_value));
        else
            connection.send(message.createErrorReply(QDBusError::NotSupported, QStringLiteral("not here")));
        return true;
    }

    // This counts every message received, matching or not, so a test can prove a service was never
    // asked.
    int calls = 0;

private:
    QString m_method;
    QVariant m_value;
};

// These are the bus names and object paths that the tests publish and that SessionIdleTime is
// expected to query.
const QString mutterService = QStringLiteral("org.gnome.Mutter.IdleMonitor");
const QString mutterPath = QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core");
const QString screenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
} // namespace

class TestSessionIdleTime : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void fromTheBus_data();
    void fromTheBus();
    void noBus();
    void x11();
    void x11Missing();

private:
    // This private bus is replaced for every test function, and both connections below go through
    // it.
    std::unique_ptr<PrivateDBus> m_bus;
    std::optional<QDBusConnection> m_server;
    std::optional<QDBusConnection> m_client;
    QString m_serverName;
    QString m_clientName;
    // The connection names are numbered so that each init opens fresh connections. connectToBus
    // hands back an existing connection of the same name instead of opening a new one.
    int m_round = 0;
};

void TestSessionIdleTime::init()
{
    // init runs before each test function and each data row, so no registration carries over.
    m_bus = std::make_unique<PrivateDBus>();
    QVERIFY2(m_bus->isRunning(), qPrintable(m_bus->errorString()));
    ++m_round;
    m_serverName = QStringLiteral("idle-services-%1").arg(m_round);
    m_clientName = QStringLiteral("idle-client-%1").arg(m_round);
    m_server = QDBusConnection::connectToBus(m_bus->address(), m_serverName);
    m_client = QDBusConnection::connectToBus(m_bus->address(), m_clientName);
    QVERIFY(m_server->isConnected() && m_client->isConnected());
}

void TestSessionIdleTime::cleanup()
{
    // Both held copies are dropped before disconnectFromBus so the named connections really close,
    // and the bus goes last.
    m_server.reset();
    m_client.reset();
    QDBusConnection::disconnectFromBus(m_serverName);
    QDBusConnection::disconnectFromBus(m_clientName);
    m_bus.reset();
}

void TestSessionIdleTime::fromTheBus_data()
{
    QTest::addColumn<QVariant>("mutter");      // invalid: answers with an error; null: absent
    QTest::addColumn<QVariant>("screenSaver"); // the same
    QTest::addColumn<double>("expected");      // NaN for none

    const QVariant absent;
    // A valid but empty string is turned into an invalid answer in fromTheBus, so the service is
    // registered yet replies with an error.
    const QVariant error = QVariant::fromValue(QString()); // replaced by an error below
    const double none = std::nan("");
    // Mutter's 312500 ms gives 312.5 s, and it wins over the screen saver's 1000 ms.
    QTest::newRow("mutter, in milliseconds") << QVariant::fromValue(quint64(312500)) << QVariant::fromValue(uint(1000)) << 312.5;
    QTest::newRow("mutter absent: screen saver, in milliseconds") << absent << QVariant::fromValue(uint(61000)) << 61.0;
    QTest::newRow("mutter refuses: screen saver") << error << QVariant::fromValue(uint(2000)) << 2.0;
    // A non-empty string is the wrong reply type, so the lookup falls through and the screen
    // saver's 4000 ms gives 4.0.
    QTest::newRow("mutter answers a wrong type: screen saver") << QVariant::fromValue(QStringLiteral("12"))
                                                               << QVariant::fromValue(uint(4000)) << 4.0;
    QTest::newRow("neither there") << absent << absent << none;
    QTest::newRow("both refuse") << error << error << none;
}

void TestSessionIdleTime::fromTheBus()
{
    QFETCH(QVariant, mutter);
    QFETCH(QVariant, screenSaver);
    QFETCH(double, expected);

    // An empty string stands for a service that refuses.
    const auto answer = [](const QVariant &value) {
        return value.typeId() == QMetaType::QString && value.toString().isEmpty() ? QVariant() : value;
    };
    IdleAnswer mutterObject(QStringLiteral("GetIdletime"), answer(mutter));
    IdleAnswer screenSaverObject(QStringLiteral("GetSessionIdleTime"), answer(screenSaver));
    // Only the absent case skips registration. A refusing service is registered and answers with
    // an error.
    if (mutter.isValid()) {
        QVERIFY(m_server->registerVirtualObject(mutterPath, &mutterObject));
        QVERIFY(m_server->registerService(mutterService));
    }
    if (screenSaver.isValid()) {
        QVERIFY(m_server->registerVirtualObject(screenSaverPath, &screenSaverObject));
        QVERIFY(m_server->registerService(screenSaverService));
    }

    // With no X source given, only the bus is asked.
    SessionIdleTime source(*m_client, nullptr);
    const double seconds = QCoro::waitFor(source.idleSeconds());
    // NaN never compares equal, so the no-answer case is checked with isnan.
    if (std::isnan(expected))
        QVERIFY2(std::isnan(seconds), qPrintable(QString::number(seconds)));
    else
        QCOMPARE(seconds, expected);

    // The answering objects are locals, so they are taken off the connection before they go out of
    // scope.
    m_server->unregisterService(mutterService);
    m_server->unregisterService(screenSaverService);
    m_server->unregisterObject(mutterPath);
    m_server->unregisterObject(screenSaverPath);
}

void TestSessionIdleTime::noBus()
{
    // There is nothing behind this socket path, so the connection never connects and the reader
    // has to yield NaN.
    const QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none"));
    SessionIdleTime source(none, nullptr);
    QVERIFY(std::isnan(QCoro::waitFor(source.idleSeconds())));
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

void TestSessionIdleTime::x11()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        QSKIP("Xvfb is not installed");
    QProcess server;
    server.setStandardErrorFile(QProcess::nullDevice());
    // With -displayfd 1, Xvfb picks a free display and writes its number on standard output. The
    // loop below waits for that line or a 10 s timeout.
    server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                        QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("64x64x24")});
    QVERIFY(server.waitForStarted(10000));
    while (!server.canReadLine() && server.waitForReadyRead(10000)) {
    }
    const QByteArray number = server.readLine().trimmed();
    QVERIFY2(!number.isEmpty(), "Xvfb printed no display");
    // This stops the server on every exit, including a failed check.
    const auto stop = qScopeGuard([&] {
        server.terminate();
        server.waitForFinished(5000);
    });

    // The source is held by unique_ptr because it is moved into SessionIdleTime below; first keeps
    // its own copy of the reading.
    auto x11 = std::make_unique<XScreenSaverIdle>(':' + number);
    QVERIFY(x11->isUsable());
    const auto first = x11->idleSeconds();
    QVERIFY(first.has_value());
    QVERIFY(*first >= 0 && *first < 600);
    // The server's clock moves on while nobody types.
    QTRY_VERIFY(*x11->idleSeconds() > *first);

    // Preferred to the bus, which here would answer something else entirely.
    IdleAnswer mutterObject(QStringLiteral("GetIdletime"), QVariant::fromValue(quint64(99000000)));
    QVERIFY(m_server->registerVirtualObject(mutterPath, &mutterObject));
    QVERIFY(m_server->registerService(mutterService));
    // With an X source given, the bus is never asked and calls stays 0, even though Mutter would
    // answer 99000000 ms.
    SessionIdleTime source(*m_client, std::move(x11));
    const double seconds = QCoro::waitFor(source.idleSeconds());
    // The result must be at least the first reading, since idle time only grows while there is no
    // input.
    QVERIFY2(seconds >= *first && seconds < 600, qPrintable(QString::number(seconds)));
    QCOMPARE(mutterObject.calls, 0);

    // Chosen from the environment: the X server of DISPLAY, except under
    // Wayland, where it sees only the input sent to X clients.
    const QByteArray savedDisplay = qgetenv("DISPLAY");
    const QByteArray savedWayland = qgetenv("WAYLAND_DISPLAY");
    // isNull tells an unset variable from one set to an empty value, so each variable is restored
    // exactly as it was.
    const auto restore = qScopeGuard([&] {
        savedDisplay.isNull() ? qunsetenv("DISPLAY") : qputenv("DISPLAY", savedDisplay);
        savedWayland.isNull() ? qunsetenv("WAYLAND_DISPLAY") : qputenv("WAYLAND_DISPLAY", savedWayland);
    });
    qputenv("DISPLAY", ':' + number);
    qunsetenv("WAYLAND_DISPLAY");
    // The constructor without an X source picks one from DISPLAY itself.
    const double fromX = QCoro::waitFor(SessionIdleTime(*m_client).idleSeconds());
    QVERIFY2(fromX < 600, qPrintable(QString::number(fromX)));
    qputenv("WAYLAND_DISPLAY", "wayland-0");
    // With WAYLAND_DISPLAY set, the X server is passed over and Mutter's 99000000 ms gives 99000
    // s, which is its first and only call.
    QCOMPARE(QCoro::waitFor(SessionIdleTime(*m_client).idleSeconds()), 99000.0);
    QCOMPARE(mutterObject.calls, 1);
    m_server->unregisterService(mutterService);
    m_server->unregisterObject(mutterPath);
}

void TestSessionIdleTime::x11Missing()
{
    // No X server answers on this display, so nothing connects and there is no reading.
    const XScreenSaverIdle nowhere(QByteArrayLiteral(":31999"));
    QVERIFY(!nowhere.isUsable());
    QVERIFY(!nowhere.idleSeconds().has_value());
}

QTEST_GUILESS_MAIN(TestSessionIdleTime)
#include "tst_SessionIdleTime.moc"
