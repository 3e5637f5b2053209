/*
 * Tests the logind shutdown inhibitor against a fake logind on a private D-Bus. The fake listens
 * on the "server" connection and the inhibitor talks over the "client" connection. The test takes
 * a delay lock, checks what was asked for, sends a PrepareForShutdown signal to reach the
 * callback, releases the lock, and then makes the fake refuse. Both connections are named, so they
 * are disconnected by name after the inner scope has destroyed the objects that use them.
 */
#include "app/LogindShutdownInhibitor.h"

#include "support/FakeLogind.h"
#include "support/PrivateDBus.h"

#include <QtTest>

class tst_LogindShutdownInhibitor : public QObject
{
    Q_OBJECT

private slots:
    void holdsTheShutdownAndHearsItComing()
    {
        PrivateDBus bus;
        QVERIFY2(bus.isRunning(), qPrintable(bus.errorString()));
        QDBusConnection server = QDBusConnection::connectToBus(bus.address(), QStringLiteral("server"));
        QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"));
        {
            FakeLogind logind(server);
            QVERIFY(logind.isServing());
            LogindShutdownInhibitor inhibitor(client);
            int announced = 0;
            inhibitor.start([&announced] { ++announced; });

            inhibitor.setHolding(true);
            // The lock arrives with the Inhibit reply over the bus, so the test polls for it with
            // QTRY rather than checking at once.
            QTRY_VERIFY(inhibitor.isHolding());
            QCOMPARE(logind.inhibitCalls.size(), 1);
            const QStringList arguments = logind.inhibitCalls.constFirst().arguments;
            QCOMPARE(arguments.value(0), QStringLiteral("shutdown"));
            QCOMPARE(arguments.value(3), QStringLiteral("delay"));
            QCOMPARE(logind.heldInhibitors(), 1);

            QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(FakeLogind::root),
                                                             QLatin1String(FakeLogind::managerInterface),
                                                             QStringLiteral("PrepareForShutdown"));
            signal << true;
            server.send(signal);
            QTRY_COMPARE(announced, 1);

            inhibitor.setHolding(false);
            QVERIFY(!inhibitor.isHolding());
            QTRY_COMPARE(logind.heldInhibitors(), 0);

            // Refused: nothing is held, and nothing fails.
            logind.refuseInhibit = true;
            inhibitor.setHolding(true);
            QTRY_COMPARE(logind.inhibitCalls.size(), 2);
            // A refusal still counts as a call. One more event turn lets the refused reply be
            // handled before the check that nothing is held.
            QCoreApplication::processEvents();
            QVERIFY(!inhibitor.isHolding());
        }
        // These calls come after the closing brace, so the fake and the inhibitor are already gone
        // when their connections are dropped.
        QDBusConnection::disconnectFromBus(QStringLiteral("server"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }
};

QTEST_MAIN(tst_LogindShutdownInhibitor)
#include "tst_LogindShutdownInhibitor.moc"
