/*
 * Tests FprintdBiometry against a fake fprintd on a private bus. The fake manager and device live
 * on their own server thread and read their answers from a Script in FakeState, which also records
 * every device call under a mutex. Tests set the script in init or at their start, while the fake
 * is idle. The status tests cover a running or stopped service, a missing reader, enrolment
 * errors, a never-connected bus and a query from a worker thread. The verify tests wait for verify
 * with a RecordingPrompt and a 300 ms timeout, then compare the outcome, the message, the ordered
 * device calls and the prompt events.
 */
#include "platform/FingerprintPrompt.h"
#include "platform/FprintdBiometry.h"
#include "support/PrivateDBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <mutex>

using namespace std::chrono_literals;

using Statuses = QList<std::pair<QString, bool>>;
// Lets QFETCH carry Verification values through the data table.
Q_DECLARE_METATYPE(Biometry::Verification)

namespace {
// Service name the fake owns; init registers it again whenever a test has removed it.
const QString service = QStringLiteral("net.reactivated.Fprint");
const QString devicePath = QStringLiteral("/net/reactivated/Fprint/Device/0");
const QString errorPrefix = QStringLiteral("net.reactivated.Fprint.Error.");

// How the fake fprintd answers; set by the test while the fake is idle.
struct Script {
    bool hasDevice = true;
    QString fingersError; // error name after the prefix, empty for none
    QStringList fingers{QStringLiteral("right-index-finger")};
    // Error name after the prefix for Claim; an empty string lets Claim succeed.
    QString claimError;
    // Error name after the prefix for VerifyStart; an empty string lets it send the scripted
    // statuses.
    QString verifyStartError;
    // VerifyStatus signals sent after VerifyStart: result and done.
    QList<std::pair<QString, bool>> statuses;
};

// Shared by the test thread and the server thread, so every read or write of script and calls
// takes lock.
struct FakeState {
    std::mutex lock;
    Script script;
    QStringList calls;

    void record(const QString &call)
    {
        std::lock_guard guard(lock);
        calls << call;
    }
    QStringList takeCalls()
    {
        std::lock_guard guard(lock);
        // Returns the recorded calls and empties the list, so each check sees only the calls made
        // since the last take.
        return std::exchange(calls, {});
    }
    Script current()
    {
        std::lock_guard guard(lock);
        // Returns a copy, so the fake works with the script without holding the lock.
        return script;
    }
};
} // namespace

// QDBusContext supplies sendErrorReply for the call currently being handled.
class FakeFprintManager : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Manager")
public:
    explicit FakeFprintManager(FakeState &state) : m_state(state) {}

public Q_SLOTS:
    QDBusObjectPath GetDefaultDevice()
    {
        if (!m_state.current().hasDevice) {
            sendErrorReply(errorPrefix + QStringLiteral("NoSuchDevice"), QStringLiteral("No devices available"));
            // Once an error reply has been sent, Qt D-Bus does not send this return value.
            return {};
        }
        return QDBusObjectPath(devicePath);
    }

private:
    FakeState &m_state;
};

class FakeFprintDevice : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Device")
public:
    explicit FakeFprintDevice(FakeState &state) : m_state(state) {}

public Q_SLOTS:
    QStringList ListEnrolledFingers(const QString &userName)
    {
        m_state.record(QStringLiteral("ListEnrolledFingers:") + userName);
        const Script script = m_state.current();
        // The finger list is still returned, but the caller receives the error reply instead.
        if (!script.fingersError.isEmpty())
            sendErrorReply(errorPrefix + script.fingersError, script.fingersError);
        return script.fingers;
    }
    void Claim(const QString &userName)
    {
        m_state.record(QStringLiteral("Claim:") + userName);
        if (const QString error = m_state.current().claimError; !error.isEmpty())
            sendErrorReply(errorPrefix + error, error);
    }
    void Release() { m_state.record(QStringLiteral("Release")); }
    void VerifyStart(const QString &finger)
    {
        m_state.record(QStringLiteral("VerifyStart:") + finger);
        const Script script = m_state.current();
        if (!script.verifyStartError.isEmpty()) {
            sendErrorReply(errorPrefix + script.verifyStartError, script.verifyStartError);
            return;
        }
        // Answers come after the reply, as the reader's would.
        QTimer::singleShot(0, this, [this, statuses = script.statuses] {
            for (const auto &[result, done] : statuses)
                Q_EMIT VerifyStatus(result, done);
        });
    }
    void VerifyStop() { m_state.record(QStringLiteral("VerifyStop")); }

Q_SIGNALS:
    void VerifyStatus(const QString &result, bool done);

private:
    FakeState &m_state;
};

namespace {
// Records each prompt call as a string; with dismissOnOpen, the dismissed callback is queued
// instead of called inside open.
class RecordingPrompt : public FingerprintPrompt
{
public:
    void open(const QString &reason, std::function<void()> dismissed) override
    {
        events << QStringLiteral("open:") + reason;
        if (dismissOnOpen)
            QTimer::singleShot(0, std::move(dismissed));
    }
    void retry(const QString &message) override { events << QStringLiteral("retry:") + message; }
    void close() override { events << QStringLiteral("close"); }

    bool dismissOnOpen = false;
    QStringList events;
};
} // namespace

class TestFprintdBiometry : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void status_data();
    void status();
    void statusWithoutBus();
    void statusOnAWorker();
    void verify_data();
    void verify();
    void verifyWithoutFprintd();

private:
    std::unique_ptr<PrivateDBus> m_bus;
    FakeState m_state;
    QThread m_serverThread;
    std::unique_ptr<FakeFprintManager> m_manager;
    std::unique_ptr<FakeFprintDevice> m_device;
    std::optional<QDBusConnection> m_server;
    std::optional<QDBusConnection> m_client;
};

void TestFprintdBiometry::initTestCase()
{
    // Each named connection below is disconnected by name in cleanupTestCase.
    m_bus = std::make_unique<PrivateDBus>();
    QVERIFY2(m_bus->isRunning(), qPrintable(m_bus->errorString()));
    // The fake answers on its own thread, so that the blocking status query
    // of the code under test can be answered.
    m_server = QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("fake-fprintd"));
    m_client = QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("client"));
    QVERIFY(m_server->isConnected() && m_client->isConnected());
    // Started before the objects move to it, so their queued calls can run.
    m_serverThread.start();
    m_manager = std::make_unique<FakeFprintManager>(m_state);
    m_device = std::make_unique<FakeFprintDevice>(m_state);
    m_manager->moveToThread(&m_serverThread);
    m_device->moveToThread(&m_serverThread);
    // Objects are registered from their own thread.
    bool registered = false;
    // BlockingQueuedConnection runs the lambda on the server thread and makes the test thread wait
    // for it, so the by-reference capture of registered still refers to a live variable.
    QMetaObject::invokeMethod(
        m_manager.get(),
        [&] {
            const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals;
            // Exports signals as well as slots, so VerifyStatus reaches the client.
            registered = m_server->registerObject(QStringLiteral("/net/reactivated/Fprint/Manager"), m_manager.get(), exported)
                && m_server->registerObject(devicePath, m_device.get(), exported);
        },
        Qt::BlockingQueuedConnection);
    QVERIFY(registered);
}

void TestFprintdBiometry::init()
{
    {
        std::lock_guard guard(m_state.lock);
        m_state.script = Script();
        m_state.calls.clear();
    }
    // Registers only when an earlier test, such as the "fprintd not running" row, has unregistered
    // the service.
    if (!m_server->interface()->isServiceRegistered(service))
        QVERIFY(m_server->registerService(service));
}

void TestFprintdBiometry::cleanupTestCase()
{
    // Unregisters on the server thread, the same thread that registered the objects.
    QMetaObject::invokeMethod(
        m_manager.get(),
        [&] {
            m_server->unregisterObject(devicePath);
            m_server->unregisterObject(QStringLiteral("/net/reactivated/Fprint/Manager"));
        },
        Qt::BlockingQueuedConnection);
    // Gone on their own thread, which runs deferred deletions as it ends.
    m_manager.release()->deleteLater();
    m_device.release()->deleteLater();
    m_serverThread.quit();
    m_serverThread.wait();
    // The connection objects are dropped before their names are disconnected.
    m_server.reset();
    m_client.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-fprintd"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
}

void TestFprintdBiometry::status_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("hasDevice");
    QTest::addColumn<QString>("fingersError");
    QTest::addColumn<QStringList>("fingers");
    QTest::addColumn<bool>("canEvaluate");
    QTest::addColumn<int>("failure"); // -1 for none

    using F = Biometry::Failure;
    const QStringList finger{QStringLiteral("left-thumb")};
    QTest::newRow("fingers enrolled") << true << true << QString() << finger << true << -1;
    // With the service gone, status reports notAvailable and no device call is recorded.
    QTest::newRow("fprintd not running") << false << true << QString() << finger << false << int(F::notAvailable);
    QTest::newRow("no reader") << true << false << QString() << finger << false << int(F::notAvailable);
    QTest::newRow("no enrolled prints") << true << true << QStringLiteral("NoEnrolledPrints") << QStringList() << false
                                        << int(F::notEnrolled);
    QTest::newRow("empty finger list") << true << true << QString() << QStringList() << false << int(F::notEnrolled);
    QTest::newRow("permission denied") << true << true << QStringLiteral("PermissionDenied") << finger << false << int(F::other);
}

void TestFprintdBiometry::status()
{
    QFETCH(bool, running);
    QFETCH(bool, hasDevice);
    QFETCH(QString, fingersError);
    QFETCH(QStringList, fingers);
    QFETCH(bool, canEvaluate);
    QFETCH(int, failure);
    {
        std::lock_guard guard(m_state.lock);
        m_state.script.hasDevice = hasDevice;
        m_state.script.fingersError = fingersError;
        m_state.script.fingers = fingers;
    }
    // Removes the service for this row only; init registers it again for the next one.
    if (!running)
        QVERIFY(m_server->unregisterService(service));

    const FprintdBiometry biometry(*m_client, QStringLiteral("alice"));
    const Biometry::Status status = biometry.status();
    QCOMPARE(status.canEvaluate, canEvaluate);
    QCOMPARE(status.kind, canEvaluate ? Biometry::Kind::touchID : Biometry::Kind::none);
    // Maps the optional failure to an int, so -1 stands for no failure.
    QCOMPARE(status.failure ? int(*status.failure) : -1, failure);
    // Only when the service runs and a reader exists is the device asked, once, for the user's
    // fingers.
    if (running && hasDevice)
        QCOMPARE(m_state.takeCalls(), QStringList{QStringLiteral("ListEnrolledFingers:alice")});
}

void TestFprintdBiometry::statusWithoutBus()
{
    // A connection object whose name never reached a bus, so it is not connected.
    const FprintdBiometry biometry(QDBusConnection(QStringLiteral("never connected")));
    QCOMPARE(biometry.status(), (Biometry::Status{false, Biometry::Kind::none, Biometry::Failure::notAvailable}));
}

// The vault manager asks on a worker thread, never on the main thread.
void TestFprintdBiometry::statusOnAWorker()
{
    {
        std::lock_guard guard(m_state.lock);
        m_state.script.hasDevice = true;
        m_state.script.fingersError.clear();
        m_state.script.fingers = QStringList{QStringLiteral("left-thumb")};
    }
    const FprintdBiometry biometry(*m_client, QStringLiteral("alice"));
    QThread *asked = nullptr;
    // status runs on a QtConcurrent pool thread; its blocking call is answered by the fake on the
    // server thread.
    QFuture<Biometry::Status> answer = QtConcurrent::run([&biometry, &asked] {
        asked = QThread::currentThread();
        return biometry.status();
    });
    QTRY_VERIFY(answer.isFinished());
    QVERIFY(asked != QThread::currentThread());
    QCOMPARE(answer.result(), (Biometry::Status{true, Biometry::Kind::touchID, std::nullopt}));
    QCOMPARE(m_state.takeCalls(), QStringList{QStringLiteral("ListEnrolledFingers:alice")});
}

void TestFprintdBiometry::verify_data()
{
    QTest::addColumn<Statuses>("statuses");
    QTest::addColumn<QString>("claimError");
    QTest::addColumn<QString>("verifyStartError");
    QTest::addColumn<bool>("dismiss");
    QTest::addColumn<Biometry::Verification>("outcome");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("prompt");

    using V = Biometry::Verification;
    const QString claim = QStringLiteral("Claim:alice");
    const QString start = QStringLiteral("VerifyStart:any");
    const QString stop = QStringLiteral("VerifyStop");
    const QString release = QStringLiteral("Release");
    // The order of calls expected once verification has started: Claim, VerifyStart, VerifyStop,
    // Release.
    const QStringList fullRun{claim, start, stop, release};
    const QString open = QStringLiteral("open:Unlock “Taxes”");
    const QString close = QStringLiteral("close");
    const QString none;
    const QString unavailable = QStringLiteral("Fingerprint unlock isn’t available on this computer.");
    const QString unenrolled = QStringLiteral("No fingerprints are enrolled for your account.");

    QTest::newRow("match") << Statuses{{QStringLiteral("verify-match"), true}} << QString() << QString() << false << V::match << none
                           << fullRun << QStringList{open, close};
    QTest::newRow("no match") << Statuses{{QStringLiteral("verify-no-match"), true}} << QString() << QString() << false
                              << V::noMatch << none << fullRun << QStringList{open, close};
    QTest::newRow("retry, then match")
        << Statuses{{QStringLiteral("verify-retry-scan"), false}, {QStringLiteral("verify-match"), true}} << QString() << QString()
        << false << V::match << none << fullRun << QStringList{open, QStringLiteral("retry:Try again."), close};
    QTest::newRow("reader disconnected") << Statuses{{QStringLiteral("verify-disconnected"), true}} << QString() << QString() << false
                                         << V::failed << unavailable << fullRun << QStringList{open, close};
    // No statuses arrive, so only the dismissal ends the wait; the prompt is not closed
    // afterwards.
    QTest::newRow("prompt dismissed") << Statuses{} << QString() << QString() << true << V::cancelled << none << fullRun
                                      << QStringList{open};
    // No statuses and no dismissal, so the 300 ms timeout ends the wait, and the prompt is still
    // closed.
    QTest::newRow("timed out") << Statuses{} << QString() << QString() << false << V::cancelled << none << fullRun
                               << QStringList{open, close};
    // A failed Claim stops everything: only Claim is recorded, with no Release and no prompt.
    QTest::newRow("reader in use") << Statuses{} << QStringLiteral("AlreadyInUse") << QString() << false << V::failed << unavailable
                                   << QStringList{claim} << QStringList{};
    // A failed VerifyStart is followed by Release but no VerifyStop, and the prompt never opens.
    QTest::newRow("nothing enrolled") << Statuses{} << QString() << QStringLiteral("NoEnrolledPrints") << false << V::failed << unenrolled
                                      << QStringList{claim, start, release} << QStringList{};
}

void TestFprintdBiometry::verify()
{
    QFETCH(Statuses, statuses);
    QFETCH(QString, claimError);
    QFETCH(QString, verifyStartError);
    QFETCH(bool, dismiss);
    QFETCH(Biometry::Verification, outcome);
    QFETCH(QString, message);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, prompt);
    {
        std::lock_guard guard(m_state.lock);
        m_state.script.statuses = statuses;
        m_state.script.claimError = claimError;
        m_state.script.verifyStartError = verifyStartError;
    }
    auto recording = std::make_shared<RecordingPrompt>();
    recording->dismissOnOpen = dismiss;
    // The 300 ms timeout is what ends the "timed out" row.
    FprintdBiometry biometry(*m_client, QStringLiteral("alice"), 300ms);
    biometry.setPrompt(recording);

    // waitFor runs an event loop until the task finishes, so queued signals and timers are
    // processed meanwhile.
    const Biometry::VerificationResult result = QCoro::waitFor(biometry.verify(QStringLiteral("Unlock “Taxes”")));
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.message, message);
    QCOMPARE(m_state.takeCalls(), calls);
    QCOMPARE(recording->events, prompt);
}

void TestFprintdBiometry::verifyWithoutFprintd()
{
    // init registers the service again before any later test.
    QVERIFY(m_server->unregisterService(service));
    FprintdBiometry biometry(*m_client, QStringLiteral("alice"));
    const Biometry::VerificationResult result = QCoro::waitFor(biometry.verify(QStringLiteral("reason")));
    QCOMPARE(result.outcome, Biometry::Verification::failed);
    QCOMPARE(result.message, QStringLiteral("Fingerprint unlock isn’t available on this computer."));
}

QTEST_GUILESS_MAIN(TestFprintdBiometry)
#include "tst_FprintdBiometry.moc"
