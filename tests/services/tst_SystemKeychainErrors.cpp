/*
 * Stands in for the Secret Service with a D-Bus object in this process that fails every call with
 * a chosen error name, then checks which KeychainStatus SystemKeychain reports for each.
 * initTestCase points the process at a private bus and claims the Secret Service name there, so
 * the keychain's calls reach RefusingKeyring. Each data row sets errorName before addItem and
 * deleteItem run.
 */
#include "platform/SystemKeychain.h"
#include "services/KeychainService.h"
#include "support/PrivateDBus.h"
#include "support/TestEnvironment.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QtTest>

namespace {

// A Secret Service that answers every call with one D-Bus error.
class RefusingKeyring : public QDBusVirtualObject
{
public:
    // Read on each call, so setting it before a request changes the reply.
    QString errorName;

    QString introspect(const QString &) const override { return {}; }
    // Every message under the registered path gets the error reply and is reported handled, so no
    // call waits for a reply that never comes.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        connection.send(message.createErrorReply(errorName, QStringLiteral("refused by the test keyring")));
        return true;
    }
};

} // namespace

// How the keyring's errors read: only a keyring that is not there is no
// keyring service; one that answers with an error is reported in its words.
class TestSystemKeychainErrors : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void errorsOfARunningKeyring_data();
    void errorsOfARunningKeyring();

private:
    std::unique_ptr<TestEnvironment> m_environment;
    std::unique_ptr<PrivateDBus> m_bus;
    RefusingKeyring m_keyring;
    SystemKeychain m_keychain;
};

void TestSystemKeychainErrors::initTestCase()
{
    m_environment = std::make_unique<TestEnvironment>();
    m_bus = std::make_unique<PrivateDBus>();
    QVERIFY2(m_bus->isRunning(), qPrintable(m_bus->errorString()));
    // Before anything in the process opens its session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address().toUtf8());
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.isConnected());
    // SubPath hands calls to any object path under this one to the same handler.
    QVERIFY(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), &m_keyring, QDBusConnection::SubPath));
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.secrets")));
}

void TestSystemKeychainErrors::cleanupTestCase()
{
    QDBusConnection::sessionBus().unregisterObject(QStringLiteral("/org/freedesktop/secrets"), QDBusConnection::UnregisterTree);
    m_bus.reset();
    m_environment.reset();
}

void TestSystemKeychainErrors::errorsOfARunningKeyring_data()
{
    QTest::addColumn<QString>("errorName");
    QTest::addColumn<int>("status");

    QTest::newRow("access denied") << "org.freedesktop.DBus.Error.AccessDenied" << int(KeychainStatus::keyringFailure);
    QTest::newRow("a failure of its own") << "org.freedesktop.DBus.Error.Failed" << int(KeychainStatus::keyringFailure);
    QTest::newRow("no reply in time") << "org.freedesktop.DBus.Error.NoReply" << int(KeychainStatus::keyringFailure);
    QTest::newRow("not supported") << "org.freedesktop.DBus.Error.NotSupported" << int(KeychainStatus::keyringFailure);
    // Only errors saying the service is not there or could not be started count as
    // noKeyringService.
    QTest::newRow("gone meanwhile") << "org.freedesktop.DBus.Error.ServiceUnknown" << int(KeychainStatus::noKeyringService);
    QTest::newRow("could not be started")
        << "org.freedesktop.DBus.Error.Spawn.ChildExited" << int(KeychainStatus::noKeyringService);
}

void TestSystemKeychainErrors::errorsOfARunningKeyring()
{
    QFETCH(QString, errorName);
    QFETCH(int, status);
    m_keyring.errorName = errorName;
    // A fresh UUID per row, so no query matches an earlier row's.
    const KeychainQuery query = KeychainService::baseQuery(QUuid::createUuid());
    const std::vector<std::uint8_t> bytes{'p', 'w'};

    const KeychainResult added =
        QCoro::waitFor(m_keychain.addItem(query, QStringLiteral("label"), std::make_shared<KeychainData>(std::span(bytes))));
    const KeychainResult deleted = QCoro::waitFor(m_keychain.deleteItem(query));
    // Add and delete must both map the error the same way.
    for (const KeychainResult &result : {added, deleted}) {
        QCOMPARE(result.status, status);
        // A running keyring's refusal carries its own words, and only them.
        if (status == KeychainStatus::keyringFailure)
            QCOMPARE(result.message, QStringLiteral("refused by the test keyring"));
    }
}

QTEST_GUILESS_MAIN(TestSystemKeychainErrors)
#include "tst_SystemKeychainErrors.moc"
