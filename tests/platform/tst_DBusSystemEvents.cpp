/*
 * Runs the logind sleep monitor, the screen-lock monitor and the session activity monitor against
 * `FakeLogind` and fake screen savers, all on a private D-Bus daemon created fresh for each test
 * function. The fakes speak on the server connection and the monitors listen on the client
 * connection, so signals really cross the daemon. `roundTrip` and `settle` keep the ordering
 * deterministic: a watch is set before a signal is sent, and everything sent has been delivered
 * before a negative check. Markers sent after an ignored signal prove that the ignored signal had
 * its chance to arrive.
 */
#include "platform/DBusScreenLockMonitor.h"
#include "platform/LogindSessionActivityMonitor.h"
#include "platform/LogindSleepMonitor.h"
#include "support/FakeLogind.h"
#include "support/PrivateDBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QtTest>

// The logind and screen saver layers against fakes on a bus of the test's
// own, which stands in for both the system and the session bus.
class TestDBusSystemEvents : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void sleepAndWake();
    void sleepDelay();
    void sleepDelayLetGoBeforeItArrives();
    void sleepDelayRefused();
    void screenSaverActiveChanged_data();
    void screenSaverActiveChanged();
    void screenSaverAtTwoPaths();
    void sessionLock_data();
    void sessionLock();
    void sessionSwitch();
    void sessionInactiveFromTheStart();
    void sessionActiveInvalidated();
    void missingServices();
    void noBus();

private:
    // Returns once the daemon has handled everything the client sent before.
    void roundTrip() { m_client->interface()->isServiceRegistered(QStringLiteral("org.example.Nobody")); }
    // Everything the fakes sent so far has reached the code under test.
    void settle()
    {
        // A blocking call on the server returns only after the daemon has taken everything the
        // fakes sent. The client round trip and event processing then deliver it to the monitors.
        m_server->interface()->isServiceRegistered(QStringLiteral("org.example.Nobody"));
        roundTrip();
        QCoreApplication::processEvents();
    }
    // Sent from the server connection, which owns the screen saver names registered in `init`.
    void sendActiveChanged(const QString &interface, const QString &path, bool active)
    {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, QStringLiteral("ActiveChanged"));
        signal << active;
        m_server->send(signal);
    }

    // Fresh for each test function and torn down in `cleanup`.
    std::unique_ptr<PrivateDBus> m_bus;
    std::optional<QDBusConnection> m_server;
    std::optional<QDBusConnection> m_client;
    std::unique_ptr<FakeLogind> m_logind;
    QString m_serverName;
    QString m_clientName;
    // Numbers the connection names so each test function opens connections under names of its own.
    int m_round = 0;
};

void TestDBusSystemEvents::init()
{
    m_bus = std::make_unique<PrivateDBus>();
    QVERIFY2(m_bus->isRunning(), qPrintable(m_bus->errorString()));
    // Gives this test's connections names no earlier test used.
    ++m_round;
    m_serverName = QStringLiteral("services-%1").arg(m_round);
    m_clientName = QStringLiteral("client-%1").arg(m_round);
    m_server = QDBusConnection::connectToBus(m_bus->address(), m_serverName);
    m_client = QDBusConnection::connectToBus(m_bus->address(), m_clientName);
    QVERIFY(m_server->isConnected() && m_client->isConnected());
    m_logind = std::make_unique<FakeLogind>(*m_server);
    QVERIFY(m_logind->isServing());
    // The monitors accept screen saver signals from the owner of these names.
    for (const QString &name : DBusScreenLockMonitor::screenSaverInterfaces())
        QVERIFY(m_server->registerService(name));
}

void TestDBusSystemEvents::cleanup()
{
    // The fake goes before the connection it serves, and both connections close before their names
    // are released and the daemon stops.
    m_logind.reset();
    m_server.reset();
    m_client.reset();
    QDBusConnection::disconnectFromBus(m_serverName);
    QDBusConnection::disconnectFromBus(m_clientName);
    m_bus.reset();
}

void TestDBusSystemEvents::sleepAndWake()
{
    LogindSleepMonitor monitor(*m_client);
    QList<bool> received;
    // Records each PrepareForSleep value in order.
    monitor.start([&](bool goingToSleep) { received << goingToSleep; });
    // Ensures the monitor's match rule is in place before logind signals.
    roundTrip();
    m_logind->sendPrepareForSleep(true);
    m_logind->sendPrepareForSleep(false);
    QTRY_COMPARE(received, (QList<bool>{true, false}));
    // Another sender's signal under logind's name is not logind's.
    QDBusConnection other = QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("impostor"));
    QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    forged << true;
    other.send(forged);
    m_logind->sendPrepareForSleep(false); // a marker behind it
    // Three entries, the last one false: the forged true was dropped and only the marker arrived.
    QTRY_COMPARE(received.size(), 3);
    QCOMPARE(received.last(), false);
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
}

void TestDBusSystemEvents::sleepDelay()
{
    LogindSleepMonitor monitor(*m_client);
    monitor.start([](bool) {});
    QVERIFY(!monitor.isDelayingSleep());
    monitor.setDelayingSleep(true);
    monitor.setDelayingSleep(true); // while the first request is under way: no second
    QTRY_VERIFY(monitor.isDelayingSleep());
    // Only one Inhibit call was made despite two requests.
    QCOMPARE(m_logind->inhibitCalls.size(), 1);
    const QStringList arguments = m_logind->inhibitCalls.first().arguments;
    QCOMPARE(arguments.size(), 4);
    // Inhibit takes what, who, why and mode; this asks for a sleep delay with a non-empty who and
    // why.
    QCOMPARE(arguments[0], QStringLiteral("sleep"));
    QVERIFY(!arguments[1].isEmpty());
    QVERIFY(!arguments[2].isEmpty());
    QCOMPARE(arguments[3], QStringLiteral("delay"));
    QCOMPARE(m_logind->heldInhibitors(), 1);

    // Releasing takes effect at once, with no wait: the fake already holds nothing.
    monitor.setDelayingSleep(false);
    QVERIFY(!monitor.isDelayingSleep());
    QCOMPARE(m_logind->heldInhibitors(), 0);

    // Taken again for the next sleep.
    monitor.setDelayingSleep(true);
    // A new request makes a second Inhibit call.
    QTRY_VERIFY(monitor.isDelayingSleep());
    QCOMPARE(m_logind->inhibitCalls.size(), 2);
    QCOMPARE(m_logind->heldInhibitors(), 1);
}

void TestDBusSystemEvents::sleepDelayLetGoBeforeItArrives()
{
    {
        LogindSleepMonitor monitor(*m_client);
        // Released before the reply arrives, so the lock that comes back must be let go of.
        monitor.setDelayingSleep(true);
        monitor.setDelayingSleep(false);
        QTRY_COMPARE(m_logind->inhibitCalls.size(), 1);
        roundTrip();
        QTRY_COMPARE(m_logind->heldInhibitors(), 0);
        QVERIFY(!monitor.isDelayingSleep());

        // Gone while the request is under way: the answer is dropped with it.
        auto early = std::make_unique<LogindSleepMonitor>(*m_client);
        early->setDelayingSleep(true);
        early.reset();
        QTRY_COMPARE(m_logind->inhibitCalls.size(), 2);
        QTRY_COMPARE(m_logind->heldInhibitors(), 0);
    }
    // And one that holds it lets go when it goes.
    auto holder = std::make_unique<LogindSleepMonitor>(*m_client);
    holder->setDelayingSleep(true);
    QTRY_VERIFY(holder->isDelayingSleep());
    holder.reset();
    // No waiting is needed: destroying a holder releases its lock before it goes away.
    QCOMPARE(m_logind->heldInhibitors(), 0);
}

void TestDBusSystemEvents::sleepDelayRefused()
{
    // The fake answers Inhibit with an error.
    m_logind->refuseInhibit = true;
    LogindSleepMonitor monitor(*m_client);
    monitor.setDelayingSleep(true);
    QTRY_COMPARE(m_logind->inhibitCalls.size(), 1);
    roundTrip();
    QCoreApplication::processEvents();
    // A refusal leaves the monitor not delaying.
    QVERIFY(!monitor.isDelayingSleep());
    // Asked again later, it tries again.
    m_logind->refuseInhibit = false;
    monitor.setDelayingSleep(true);
    QTRY_VERIFY(monitor.isDelayingSleep());
}

void TestDBusSystemEvents::screenSaverActiveChanged_data()
{
    QTest::addColumn<QString>("interface");
    QTest::addColumn<QString>("path");
    QTest::newRow("freedesktop") << QStringLiteral("org.freedesktop.ScreenSaver") << QStringLiteral("/org/freedesktop/ScreenSaver");
    QTest::newRow("freedesktop, short path") << QStringLiteral("org.freedesktop.ScreenSaver") << QStringLiteral("/ScreenSaver");
    QTest::newRow("gnome") << QStringLiteral("org.gnome.ScreenSaver") << QStringLiteral("/org/gnome/ScreenSaver");
    QTest::newRow("xfce") << QStringLiteral("org.xfce.ScreenSaver") << QStringLiteral("/org/xfce/ScreenSaver");
}

void TestDBusSystemEvents::screenSaverActiveChanged()
{
    QFETCH(QString, interface);
    QFETCH(QString, path);
    DBusScreenLockMonitor monitor(*m_client, *m_client);
    int locks = 0;
    monitor.start([&] { ++locks; });
    roundTrip();

    // Going inactive does nothing; becoming active counts one lock.
    sendActiveChanged(interface, path, false);
    sendActiveChanged(interface, path, true);
    QTRY_COMPARE(locks, 1);
    // Unlocked, then locked again: a second lock.
    sendActiveChanged(interface, path, false);
    sendActiveChanged(interface, path, true);
    QTRY_COMPARE(locks, 2);
    // Some other interface's ActiveChanged is nothing of ours.
    sendActiveChanged(QStringLiteral("org.example.ScreenSaver"), path, true);
    sendActiveChanged(interface, path, false);
    sendActiveChanged(interface, path, true); // the marker
    QTRY_COMPARE(locks, 3);
    // Lets anything late arrive before confirming that the count stayed at 3.
    settle();
    QCOMPARE(locks, 3);
}

void TestDBusSystemEvents::screenSaverAtTwoPaths()
{
    const QString interface = QStringLiteral("org.freedesktop.ScreenSaver");
    DBusScreenLockMonitor monitor(*m_client, *m_client);
    int locks = 0;
    monitor.start([&] { ++locks; });
    roundTrip();
    // One screen saver announcing one change at both of its paths.
    sendActiveChanged(interface, QStringLiteral("/ScreenSaver"), true);
    sendActiveChanged(interface, QStringLiteral("/org/freedesktop/ScreenSaver"), true);
    // A different screen saver's lock still counts.
    sendActiveChanged(QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("/org/gnome/ScreenSaver"), true);
    QTRY_COMPARE(locks, 2);
    settle();
    QCOMPARE(locks, 2);
}

void TestDBusSystemEvents::sessionLock_data()
{
    QTest::addColumn<bool>("outsideSessions");
    QTest::newRow("process in a session") << false;
    QTest::newRow("process outside, user's display session") << true;
}

void TestDBusSystemEvents::sessionLock()
{
    QFETCH(bool, outsideSessions);
    m_logind->processOutsideSessions = outsideSessions;
    const QString ours = QStringLiteral("/org/freedesktop/login1/session/_3c2");
    const QString other = QStringLiteral("/org/freedesktop/login1/session/_37");
    // Logind reports the session either for the process or, when the process has none, as the
    // user's display session.
    if (outsideSessions)
        m_logind->displaySessionPath = ours;
    else
        m_logind->sessionPath = ours;

    DBusScreenLockMonitor monitor(*m_client, *m_client);
    int locks = 0;
    monitor.start([&] { ++locks; });
    // The session is looked up first; resend until the watch is in place.
    QTRY_VERIFY((m_logind->sendLock(ours), locks > 0));
    QVERIFY(m_logind->methodCalls.contains(QStringLiteral("GetSessionByPID")));
    // GetUser is asked only when the process is outside a session, to find the display session.
    QCOMPARE(m_logind->methodCalls.contains(QStringLiteral("GetUser")), outsideSessions);

    settle();
    const int before = locks;
    // A Lock for another session is ignored; the marker after it shows it had time to arrive.
    m_logind->sendLock(other);
    m_logind->sendLock(ours); // the marker
    QTRY_COMPARE(locks, before + 1);
    settle();
    QCOMPARE(locks, before + 1);
}

void TestDBusSystemEvents::sessionSwitch()
{
    LogindSessionActivityMonitor monitor(*m_client);
    int switches = 0;
    monitor.start([&] { ++switches; });
    // The watch is in place before the Active property is read.
    QTRY_VERIFY(m_logind->methodCalls.contains(QStringLiteral("Get")));
    roundTrip();
    settle();
    // Reading the initial Active value is not a switch.
    QCOMPARE(switches, 0);

    // Going from active to inactive counts as one switch.
    m_logind->setSessionActive(false);
    QTRY_COMPARE(switches, 1);
    // Still inactive: no second switch; back and away again: one more.
    m_logind->setSessionActive(false);
    m_logind->setSessionActive(true);
    m_logind->setSessionActive(false);
    QTRY_COMPARE(switches, 2);
    settle();
    QCOMPARE(switches, 2);
}

void TestDBusSystemEvents::sessionInactiveFromTheStart()
{
    // The session starts inactive, so only the later change from active to inactive counts.
    m_logind->sessionActive = false;
    LogindSessionActivityMonitor monitor(*m_client);
    int switches = 0;
    monitor.start([&] { ++switches; });
    QTRY_VERIFY(m_logind->methodCalls.contains(QStringLiteral("Get")));
    roundTrip();
    m_logind->setSessionActive(true);
    m_logind->setSessionActive(false);
    QTRY_COMPARE(switches, 1);
}

void TestDBusSystemEvents::sessionActiveInvalidated()
{
    LogindSessionActivityMonitor monitor(*m_client);
    int switches = 0;
    monitor.start([&] { ++switches; });
    QTRY_VERIFY(m_logind->methodCalls.contains(QStringLiteral("Get")));
    roundTrip();
    // Announced without its value: it is read.
    m_logind->setSessionActive(false, true);
    QTRY_COMPARE(switches, 1);
    // The initial read plus one re-read after the invalidation.
    QCOMPARE(m_logind->methodCalls.count(QStringLiteral("Get")), 2);
}

void TestDBusSystemEvents::missingServices()
{
    // Logind is gone and no screen saver names are owned, so each monitor starts with nothing to
    // talk to.
    m_logind.reset();
    for (const QString &name : DBusScreenLockMonitor::screenSaverInterfaces())
        m_server->unregisterService(name);
    roundTrip();

    LogindSleepMonitor sleep(*m_client);
    DBusScreenLockMonitor screen(*m_client, *m_client);
    LogindSessionActivityMonitor session(*m_client);
    int events = 0;
    sleep.start([&](bool) { ++events; });
    screen.start([&] { ++events; });
    session.start([&] { ++events; });
    // Asking for a delay without logind must not leave it marked as delaying.
    sleep.setDelayingSleep(true);
    // A screen saver that comes later is heard.
    QVERIFY(m_server->registerService(QStringLiteral("org.gnome.ScreenSaver")));
    // Resent until the late screen saver is heard, which makes exactly one event.
    QTRY_VERIFY((sendActiveChanged(QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("/org/gnome/ScreenSaver"), true),
                 events == 1));
    QVERIFY(!sleep.isDelayingSleep());
}

void TestDBusSystemEvents::noBus()
{
    // A connection that never connected, given to every monitor.
    const QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none"));
    QVERIFY(!none.isConnected());
    LogindSleepMonitor sleep(none);
    DBusScreenLockMonitor screen(none, none);
    LogindSessionActivityMonitor session(none);
    sleep.start([](bool) {});
    screen.start([] {});
    session.start([] {});
    sleep.setDelayingSleep(true);
    QCoreApplication::processEvents();
    // Nothing was delivered and no delay was taken; reaching here shows that starting on a dead
    // connection goes through.
    QVERIFY(!sleep.isDelayingSleep());
    // Releases the name so it does not outlive the test.
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

QTEST_GUILESS_MAIN(TestDBusSystemEvents)
#include "tst_DBusSystemEvents.moc"
