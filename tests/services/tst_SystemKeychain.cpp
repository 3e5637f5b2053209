/*
 * Drives SystemKeychain and KeychainService against a live Secret Service and checks the statuses,
 * errors and stored bytes they produce. initTestCase points the process at a private session bus
 * before any connection is made. withoutKeyringService then checks the no-service path while
 * nothing owns the Secret Service name, and savesReadsAndDeletes starts gnome-keyring-daemon. The
 * functions after it skip themselves unless that daemon is still running. The private helpers ask
 * the Secret Service directly over D-Bus, or through secret-tool, so what landed in the keyring is
 * checked apart from the code under test.
 */
#include "platform/ScriptedBiometry.h"
#include "platform/SystemKeychain.h"
#include "services/KeychainService.h"
#include "support/PrivateDBus.h"
#include "support/TestEnvironment.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <optional>

// Runs against a real Secret Service: a private session bus and an unlocked
// gnome-keyring-daemon in a temporary HOME, both started here. The functions
// run in order: the first one before any keyring is there.
class TestSystemKeychain : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void withoutKeyringService();
    void savesReadsAndDeletes();
    void keepsBytesThatAreNotText();
    void savesAndDeletesWithoutReadingTheItem();
    void lockedKeyringLeftLockedIsCancelled();

private:
    std::vector<std::uint8_t> read(const SecretPtr &secret);
    int itemCount(const KeychainQuery &query);
    QStringList itemLabels(const KeychainQuery &query);
    QByteArray storedSecret(const KeychainQuery &query);

    // Created in initTestCase and released in cleanupTestCase after the bus, the reverse of the
    // order they were made in.
    std::unique_ptr<TestEnvironment> m_environment;
    std::unique_ptr<PrivateDBus> m_bus;
    // Not running until savesReadsAndDeletes starts it; the later functions read its state to
    // decide whether to skip, and cleanupTestCase stops it before the bus goes.
    QProcess m_keyring;
    SystemKeychain m_keychain;
    ScriptedBiometry m_biometry;
};

namespace {
// Fixed, so every function builds the same base query and reaches the item an earlier one saved or
// deleted.
const QUuid vaultID = QUuid::fromString(QStringLiteral("0b6c3d3e-4a5f-4e1b-9a57-2d1c5e0f7a11"));

// Awaits the task and hands back a VaultError it throws as a value, or nullopt when it completes;
// any other exception still propagates, so the test fails rather than seeing nullopt.
template <typename T>
QCoro::Task<std::optional<VaultError>> catching(QCoro::Task<T> task)
{
    try {
        co_await std::move(task);
    } catch (const VaultError &error) {
        co_return error;
    }
    co_return std::nullopt;
}

std::vector<std::uint8_t> utf8(const QString &text)
{
    // Plain UTF-8 bytes to compare with what read() copies out of a secret.
    const QByteArray encoded = text.toUtf8();
    return {encoded.begin(), encoded.end()};
}
} // namespace

void TestSystemKeychain::initTestCase()
{
    // A failing initTestCase stops every test function from running.
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty(), "gnome-keyring is not installed");
    m_environment = std::make_unique<TestEnvironment>();
    m_bus = std::make_unique<PrivateDBus>();
    QVERIFY2(m_bus->isRunning(), qPrintable(m_bus->errorString()));
    // Before anything in the process opens its session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address().toUtf8());
    qunsetenv("XDG_CURRENT_DESKTOP");
    // This is the process's first use of the session bus, so the connection it opens goes to the
    // private bus set above.
    QVERIFY(QDBusConnection::sessionBus().isConnected());
}

void TestSystemKeychain::cleanupTestCase()
{
    // Asks the daemon to stop first and kills it after five seconds; the second wait reaps it, so
    // it outlives neither the bus nor the temporary HOME.
    if (m_keyring.state() != QProcess::NotRunning) {
        m_keyring.terminate();
        if (!m_keyring.waitForFinished(5000))
            m_keyring.kill();
        m_keyring.waitForFinished(5000);
    }
    m_bus.reset();
    m_environment.reset();
}

void TestSystemKeychain::withoutKeyringService()
{
    // No process owns the Secret Service name yet, so each of the three raw calls reports
    // noKeyringService instead of a keyring failure.
    const KeychainQuery query = KeychainService::baseQuery(vaultID);
    const std::vector<std::uint8_t> password = utf8(QStringLiteral("password"));
    auto data = std::make_shared<KeychainData>(std::span(password));
    QCOMPARE(QCoro::waitFor(m_keychain.addItem(query, QStringLiteral("label"), data)).status, KeychainStatus::noKeyringService);
    const AuthenticationContext context{&m_biometry, QStringLiteral("reason"), QString()};
    QCOMPARE(QCoro::waitFor(m_keychain.copyItem(query, context)).status, KeychainStatus::noKeyringService);
    QCOMPARE(QCoro::waitFor(m_keychain.deleteItem(query)).status, KeychainStatus::noKeyringService);

    // KeychainService turns that status into a touchIDUnavailable VaultError whose message points
    // to keyring services and to password unlock.
    KeychainService service(m_keychain, m_biometry);
    const auto failure = QCoro::waitFor(catching(service.save(SecretBytes::make(QStringLiteral("password")), vaultID)));
    QVERIFY(failure);
    QCOMPARE(failure->code(), VaultError::Code::touchIDUnavailable);
    QCOMPARE(failure->errorDescription(), QStringLiteral("Fingerprint unlock needs a keyring service such as GNOME Keyring or KWallet. "
                                                         "Password unlock still works."));
}

void TestSystemKeychain::savesReadsAndDeletes()
{
    m_keyring.setStandardOutputFile(QProcess::nullDevice());
    m_keyring.setStandardErrorFile(QProcess::nullDevice());
    // --foreground keeps the daemon a child of m_keyring so cleanupTestCase can stop it; only the
    // secrets component is started.
    m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                    {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    QVERIFY(m_keyring.waitForStarted());
    // --unlock reads the login keyring's password from standard input; closing the write channel
    // after it gives the daemon end of input.
    m_keyring.write("login keyring password");
    m_keyring.closeWriteChannel();
    // Waits up to ten seconds for the daemon to take the Secret Service name on the private bus
    // before any call is made.
    QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")),
                             10000);

    KeychainService service(m_keychain, m_biometry);
    const KeychainQuery query = KeychainService::baseQuery(vaultID);
    // The ß makes the UTF-8 bytes differ from a Latin-1 rendering, so the byte comparison below
    // tells the two apart.
    const QString first = QStringLiteral("erstes Paßwort");
    const QString second = QStringLiteral("second password");

    QCoro::waitFor(service.save(SecretBytes::make(first), vaultID));
    QVERIFY(read(QCoro::waitFor(service.password(vaultID, QStringLiteral("unlock")))) == utf8(first));
    // The keyring holds the password's bytes themselves.
    QCOMPARE(storedSecret(query), first.toUtf8());
    QCOMPARE(itemLabels(query), QStringList{QStringLiteral("Ostrim Vault password")});

    // Saving again for the same vault replaces the secret: the read returns the second password
    // and the query still finds one item.
    QCoro::waitFor(service.save(SecretBytes::make(second), vaultID));
    QVERIFY(read(QCoro::waitFor(service.password(vaultID, QStringLiteral("unlock")))) == utf8(second));
    QCOMPARE(itemCount(query), 1);

    // After the delete, reading fails as touchIDUnavailable and a second delete reports
    // itemNotFound rather than success.
    QCOMPARE(QCoro::waitFor(service.deletePassword(vaultID)), KeychainStatus::success);
    QCOMPARE(itemCount(query), 0);
    const auto failure = QCoro::waitFor(catching(service.password(vaultID, QStringLiteral("unlock"))));
    QVERIFY(failure);
    QCOMPARE(failure->code(), VaultError::Code::touchIDUnavailable);
    QCOMPARE(QCoro::waitFor(service.deletePassword(vaultID)), KeychainStatus::itemNotFound);
}

void TestSystemKeychain::keepsBytesThatAreNotText()
{
    // Skips unless the daemon from savesReadsAndDeletes is still running, as the two functions
    // after it do too.
    if (m_keyring.state() != QProcess::Running)
        QSKIP("needs the keyring of the previous test");
    // Its own account, so this item cannot collide with the vault's item.
    const KeychainQuery query{KeychainService::service, QStringLiteral("BINARY")};
    // 0xff and a lone 0xc3 are not valid UTF-8 and 0x00 ends a C string, so any text conversion on
    // the way would change these bytes.
    const std::vector<std::uint8_t> bytes{0xff, 0x00, 0x41, 0xc3};
    auto data = std::make_shared<KeychainData>(std::span(bytes));
    QCOMPARE(QCoro::waitFor(m_keychain.addItem(query, QStringLiteral("label"), data)).status, KeychainStatus::success);
    const AuthenticationContext context{&m_biometry, QStringLiteral("reason"), QString()};
    const KeychainResult found = QCoro::waitFor(m_keychain.copyItem(query, context));
    QCOMPARE(found.status, KeychainStatus::success);
    QVERIFY(found.data);
    QVERIFY(std::vector<std::uint8_t>(found.data->bytes().begin(), found.data->bytes().end()) == bytes);
    // Stored as the bytes themselves, not as a text form of them.
    QCOMPARE(storedSecret(query), QByteArray("\xff\x00\x41\xc3", 4));
    QCOMPARE(QCoro::waitFor(m_keychain.deleteItem(query)).status, KeychainStatus::success);
}

void TestSystemKeychain::savesAndDeletesWithoutReadingTheItem()
{
    if (m_keyring.state() != QProcess::Running)
        QSKIP("needs the keyring of the previous test");
    // Every request for a secret on the bus, and a marker between the phases.
    QProcess monitor;
    // Merged channels, so whatever dbus-monitor prints, on either channel, lands in seen.
    monitor.setProcessChannelMode(QProcess::MergedChannels);
    // The match rules pass only method calls named GetSecrets, GetSecret or Ping.
    monitor.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--address"), m_bus->address(),
                                                   QStringLiteral("type=method_call,member=GetSecrets"),
                                                   QStringLiteral("type=method_call,member=GetSecret"),
                                                   QStringLiteral("type=method_call,member=Ping")});
    QVERIFY(monitor.waitForStarted());
    // The monitor runs until killed, so the guard stops it however the function leaves.
    const auto stopMonitor = qScopeGuard([&] {
        monitor.kill();
        monitor.waitForFinished();
    });
    QByteArray seen;
    // Appends what arrived since the last call and returns the whole log, so the retried checks
    // below see everything printed so far.
    const auto monitored = [&] { return seen += monitor.readAll(); };
    QTRY_VERIFY_WITH_TIMEOUT(monitored().contains("member=NameLost"), 10000); // a monitor from now on

    KeychainService service(m_keychain, m_biometry);
    // A delete of a missing item, two saves over each other, a delete and a save: none of these
    // may ask the keyring for a secret.
    QCOMPARE(QCoro::waitFor(service.deletePassword(vaultID)), KeychainStatus::itemNotFound);
    QCoro::waitFor(service.save(SecretBytes::make(QStringLiteral("first")), vaultID));
    QCoro::waitFor(service.save(SecretBytes::make(QStringLiteral("second")), vaultID));
    QCOMPARE(QCoro::waitFor(service.deletePassword(vaultID)), KeychainStatus::success);
    QCoro::waitFor(service.save(SecretBytes::make(QStringLiteral("third")), vaultID));

    // The Ping passes through the bus after every call above has returned, so it lands in the
    // monitor's log after them and marks where the first phase ends.
    const QDBusMessage ping = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                             QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    QCOMPARE(QDBusConnection::sessionBus().call(ping).type(), QDBusMessage::ReplyMessage);
    // A read does ask for the secret, which shows the monitor sees such requests.
    QVERIFY(read(QCoro::waitFor(service.password(vaultID, QStringLiteral("unlock")))) == utf8(QStringLiteral("third")));
    // Waits until a secret request appears after the Ping, proving the monitor would have caught
    // one in the first phase too.
    QTRY_VERIFY_WITH_TIMEOUT(monitored().indexOf("member=GetSecret", seen.indexOf("member=Ping")) > 0, 10000);

    // Everything logged before the Ping; the search for member=GetSecret also matches
    // member=GetSecrets, so one check covers both calls.
    const QByteArray beforeMarker = seen.left(seen.indexOf("member=Ping"));
    QVERIFY2(!beforeMarker.contains("member=GetSecret"), beforeMarker.constData());
    // Leaves the vault without an item for the next function.
    QCOMPARE(QCoro::waitFor(service.deletePassword(vaultID)), KeychainStatus::success);
}

// The keyring locked, and its unlock prompt does not unlock it (here no
// prompter can start at all, which the keyring reports as a dismissed
// prompt): the read is cancelled, not an item gone from the keyring. Last,
// as the keyring stays locked.
void TestSystemKeychain::lockedKeyringLeftLockedIsCancelled()
{
    if (m_keyring.state() != QProcess::Running)
        QSKIP("needs the keyring of the previous test");
    KeychainService service(m_keychain, m_biometry);
    QCoro::waitFor(service.save(SecretBytes::make(QStringLiteral("kept")), vaultID));
    QDBusMessage lock = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                                       QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
    lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/aliases/default"))});
    const QDBusMessage locked = QDBusConnection::sessionBus().call(lock);
    QVERIFY2(locked.type() == QDBusMessage::ReplyMessage, qPrintable(locked.errorMessage()));

    const AuthenticationContext context{&m_biometry, QStringLiteral("reason"), QString()};
    // The raw read reports userCanceled with no data, and KeychainService maps it to a cancelled
    // VaultError rather than to touchIDUnavailable.
    const KeychainResult found = QCoro::waitFor(m_keychain.copyItem(KeychainService::baseQuery(vaultID), context));
    QCOMPARE(found.status, KeychainStatus::userCanceled);
    QVERIFY(!found.data);
    const auto failure = QCoro::waitFor(catching(service.password(vaultID, QStringLiteral("unlock"))));
    QVERIFY(failure);
    QCOMPARE(failure->code(), VaultError::Code::cancelled);
    // There was an item all along.
    QCOMPARE(itemCount(KeychainService::baseQuery(vaultID)), 1);
}

// Copies the bytes out while withBytes gives access, so the comparison can run after the callback
// returns.
std::vector<std::uint8_t> TestSystemKeychain::read(const SecretPtr &secret)
{
    return secret->withBytes([](std::span<const std::uint8_t> bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); });
}

// The labels of the items the Secret Service finds for the query.
QStringList TestSystemKeychain::itemLabels(const KeychainQuery &query)
{
    using Attributes = QMap<QString, QString>;
    // Registered so the attribute map is sent as the string-to-string dictionary SearchItems
    // takes.
    qDBusRegisterMetaType<Attributes>();
    QDBusMessage search = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                                         QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    search << QVariant::fromValue(Attributes{{QStringLiteral("server"), query.service}, {QStringLiteral("user"), query.account}});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(search);
    QStringList labels;
    // SearchItems replies with unlocked and locked item paths; any other shape, or an error, gives
    // no labels.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return labels;
    // Only the first, unlocked, list is read; each label is fetched as a property that comes
    // wrapped in a D-Bus variant.
    for (const QDBusObjectPath &item : qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0))) {
        QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), item.path(),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.Secret.Item") << QStringLiteral("Label");
        labels << QDBusConnection::sessionBus().call(get).arguments().value(0).value<QDBusVariant>().variant().toString();
    }
    return labels;
}

// Items the Secret Service finds for the query, locked or not.
int TestSystemKeychain::itemCount(const KeychainQuery &query)
{
    using Attributes = QMap<QString, QString>;
    qDBusRegisterMetaType<Attributes>();
    QDBusMessage search = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                                         QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    search << QVariant::fromValue(Attributes{{QStringLiteral("server"), query.service}, {QStringLiteral("user"), query.account}});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(search);
    // Returns -1 on failure, so a failed search never passes as zero or one items.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
        qWarning() << "SearchItems failed:" << reply.errorMessage();
        return -1;
    }
    const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
    const auto locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    return int(unlocked.size() + locked.size());
}

// The stored secret as another program of the user gets it.
QByteArray TestSystemKeychain::storedSecret(const KeychainQuery &query)
{
    QProcess lookup;
    // secret-tool searches by the same server and user attributes and prints the secret to
    // standard output.
    lookup.start(QStringLiteral("secret-tool"),
                 {QStringLiteral("lookup"), QStringLiteral("server"), query.service, QStringLiteral("user"), query.account});
    // A lookup that does not finish in ten seconds yields empty bytes, which fails every
    // comparison with a non-empty secret.
    if (!lookup.waitForFinished(10000))
        return {};
    return lookup.readAllStandardOutput();
}

QTEST_GUILESS_MAIN(TestSystemKeychain)
#include "tst_SystemKeychain.moc"
