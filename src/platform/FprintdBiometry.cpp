/*
 * Implements fingerprint checks by talking to the fprintd daemon over D-Bus. status() makes
 * blocking calls to find the default reader and the user's enrolled fingers. verify() is a
 * coroutine that finds the reader, claims it, listens for VerifyStatus signals and starts
 * verification. It then waits on an FprintdVerification object for the outcome, stops the check
 * and releases the reader. FprintdVerification holds the state of one check: the timeout timer,
 * whether the prompt is open, and the first result, which finish() records once and announces
 * through finished().
 */
#include "FprintdBiometry.h"

#include "FingerprintPrompt.h"

#include <QCoreApplication>
#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroSignal>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QPointer>
#include <QTimer>

#include <pwd.h>
#include <unistd.h>

namespace {
const QString service = QStringLiteral("net.reactivated.Fprint");
const QString managerPath = QStringLiteral("/net/reactivated/Fprint/Manager");
const QString managerInterface = QStringLiteral("net.reactivated.Fprint.Manager");
const QString deviceInterface = QStringLiteral("net.reactivated.Fprint.Device");
// fprintd's error names are this prefix followed by a short name, which is how isFprintError
// compares them.
const QString errorPrefix = QStringLiteral("net.reactivated.Fprint.Error.");

// Blocking queries are made while a sheet is drawn: keep them short.
constexpr int statusCallTimeout = 5000;

QString text(const char *english)
{
    // Uses the "Vault" translation context, so these strings share translations with anything else
    // that uses that context.
    return QCoreApplication::translate("Vault", english);
}

QString currentUserName()
{
    // Gives the effective uid's account name, or empty when getpwuid finds no entry; in that case
    // fprintd is asked with an empty user name.
    if (const passwd *entry = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return {};
}

QDBusMessage managerCall(const QString &method)
{
    return QDBusMessage::createMethodCall(service, managerPath, managerInterface, method);
}

QDBusMessage deviceCall(const QString &device, const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, device, deviceInterface, method);
    message.setArguments(arguments);
    return message;
}

bool isError(const QDBusMessage &reply)
{
    // Anything but a method reply counts as an error: an error reply, or an invalid message from a
    // call that failed or timed out.
    return reply.type() != QDBusMessage::ReplyMessage;
}

bool isFprintError(const QDBusMessage &reply, const char *name)
{
    return reply.errorName() == errorPrefix + QLatin1String(name);
}

// Reasons why the reader cannot be asked at all, as opposed to refusals.
Biometry::Failure failureFor(const QDBusMessage &reply)
{
    // PermissionDenied maps to other and NoEnrolledPrints to notEnrolled. Every other error,
    // including errors that do not come from fprintd, maps to notAvailable.
    if (isFprintError(reply, "PermissionDenied"))
        return Biometry::Failure::other;
    if (isFprintError(reply, "NoEnrolledPrints"))
        return Biometry::Failure::notEnrolled;
    return Biometry::Failure::notAvailable;
}

// fprintd's reasons reach the user as one of two sentences: nothing
// enrolled, or the reader cannot be used (missing, busy, disconnected or
// failing), which is all that the user can act on.
Biometry::VerificationResult notAvailable()
{
    return {Biometry::Verification::failed, text("Fingerprint unlock isn’t available on this computer.")};
}

Biometry::VerificationResult notEnrolled()
{
    return {Biometry::Verification::failed, text("No fingerprints are enrolled for your account.")};
}
} // namespace

// Waits for the end of one check: a match or no match from the reader, the
// user closing the prompt, or the timeout.
class FprintdVerification : public QObject
{
    Q_OBJECT
public:
    // Only begin() starts the timer. When it expires, the check ends as cancelled with no message.
    FprintdVerification(std::chrono::milliseconds timeout, std::shared_ptr<FingerprintPrompt> prompt)
        : m_prompt(std::move(prompt))
    {
        m_timer.setSingleShot(true);
        m_timer.setInterval(timeout);
        connect(&m_timer, &QTimer::timeout, this, [this] { finish({Biometry::Verification::cancelled, {}}); });
    }
    ~FprintdVerification() override { closePrompt(); }

    // The timeout starts even without a prompt, so a check with no window still ends. The
    // dismissal callback holds a QPointer because the prompt may call it after this object is
    // gone. It marks the prompt closed first, so closePrompt never calls close() on a window the
    // user already closed.
    void begin(const QString &reason)
    {
        if (m_done)
            return;
        m_timer.start();
        if (!m_prompt)
            return;
        m_promptOpen = true;
        m_prompt->open(reason, [self = QPointer(this)] {
            if (!self)
                return;
            self->m_promptOpen = false;
            self->finish({Biometry::Verification::cancelled, {}});
        });
    }

    // Safe to call more than once: verify() calls it after the result and the destructor calls it
    // again, but only the first call reaches the prompt.
    void closePrompt()
    {
        if (!m_promptOpen)
            return;
        m_promptOpen = false;
        m_prompt->close();
    }

    bool isDone() const { return m_done; }
    const Biometry::VerificationResult &result() const { return m_result; }

public Q_SLOTS:
    // Reached through the D-Bus signal connection, and only the first result counts. Example:
    // "verify-swipe-too-short" with done false shows the swipe message and keeps waiting. The same
    // result with done true ends the check as noMatch. An unknown result string ends it as not
    // available.
    void verifyStatus(const QString &result, bool done)
    {
        if (m_done)
            return;
        if (result == QLatin1String("verify-match"))
            return finish({Biometry::Verification::match, {}});
        if (result == QLatin1String("verify-no-match"))
            return finish({Biometry::Verification::noMatch, {}});
        if (result == QLatin1String("verify-disconnected"))
            return finish(notAvailable());

        QString retry;
        if (result == QLatin1String("verify-retry-scan"))
            retry = text("Try again.");
        else if (result == QLatin1String("verify-swipe-too-short"))
            retry = text("The swipe was too short. Try again.");
        else if (result == QLatin1String("verify-finger-not-centered"))
            retry = text("Center your finger on the reader and try again.");
        else if (result == QLatin1String("verify-remove-and-retry"))
            retry = text("Lift your finger and try again.");
        else
            return finish(notAvailable());

        // A touch that could not be read ends the check only when the reader
        // says so; it then counts as a touch that did not match.
        if (done)
            return finish({Biometry::Verification::noMatch, {}});
        if (m_promptOpen)
            m_prompt->retry(retry);
    }

Q_SIGNALS:
    void finished();

private:
    // Every way of ending a check goes through here. m_done keeps the timer, the prompt and the
    // reader from each ending it, and stopping the timer keeps a late timeout from firing.
    void finish(Biometry::VerificationResult result)
    {
        if (m_done)
            return;
        m_done = true;
        m_result = std::move(result);
        m_timer.stop();
        Q_EMIT finished();
    }

    std::shared_ptr<FingerprintPrompt> m_prompt;
    QTimer m_timer;
    bool m_promptOpen = false;
    bool m_done = false;
    Biometry::VerificationResult m_result;
};

// An empty user name is replaced with the effective user's name once, here, not on each call.
FprintdBiometry::FprintdBiometry(QDBusConnection bus, QString userName, std::chrono::milliseconds timeout)
    : m_bus(std::move(bus))
    , m_userName(userName.isEmpty() ? currentUserName() : std::move(userName))
    , m_timeout(timeout)
{
}

// Makes up to two blocking round trips of at most statusCallTimeout each, so an unresponsive
// daemon can hold the caller for up to ten seconds.
Biometry::Status FprintdBiometry::status() const
{
    const auto unavailable = [](Failure failure) { return Status{false, Kind::none, failure}; };
    if (!m_bus.isConnected())
        return unavailable(Failure::notAvailable);

    const QDBusMessage device = m_bus.call(managerCall(QStringLiteral("GetDefaultDevice")), QDBus::Block, statusCallTimeout);
    if (isError(device))
        return unavailable(failureFor(device));
    // A reply without a path argument gives an empty path, which the next check treats as not
    // available.
    const QString devicePath = device.arguments().value(0).value<QDBusObjectPath>().path();
    if (devicePath.isEmpty())
        return unavailable(Failure::notAvailable);

    const QDBusMessage fingers =
        m_bus.call(deviceCall(devicePath, QStringLiteral("ListEnrolledFingers"), {m_userName}), QDBus::Block, statusCallTimeout);
    if (isError(fingers))
        return unavailable(failureFor(fingers));
    // A successful call that lists no fingers still means nothing is enrolled.
    if (fingers.arguments().value(0).toStringList().isEmpty())
        return unavailable(Failure::notEnrolled);
    // fprintd readers stand in for Touch ID wherever the application offers it.
    return {true, Kind::touchID, std::nullopt};
}

// The bus and user name are copied into locals before the first suspension, and later steps use
// only those locals and the verification object. Once Claim succeeds, every path reaches Release.
// The verification object is destroyed on each return, which closes any prompt still open.
QCoro::Task<Biometry::VerificationResult> FprintdBiometry::verify(QString reason)
{
    QDBusConnection bus = m_bus;
    const QString userName = m_userName;
    auto verification = std::make_unique<FprintdVerification>(m_timeout, prompt());
    if (!bus.isConnected())
        co_return notAvailable();

    const QDBusPendingCall deviceQuery = bus.asyncCall(managerCall(QStringLiteral("GetDefaultDevice")));
    const QDBusMessage device = co_await deviceQuery;
    // The arguments are read before the error check; an error reply just gives an empty path,
    // which the same check catches.
    const QString devicePath = device.arguments().value(0).value<QDBusObjectPath>().path();
    if (isError(device) || devicePath.isEmpty())
        co_return notAvailable();

    // Claim names the user whose fingers count. If the claim fails, the check ends as not
    // available and there is nothing to release.
    const QDBusPendingCall claim = bus.asyncCall(deviceCall(devicePath, QStringLiteral("Claim"), {userName}));
    const QDBusMessage claimed = co_await claim;
    if (isError(claimed)) {
        co_return notAvailable();
    }

    // Listen before starting, so that no answer can slip past.
    bus.connect(service, devicePath, deviceInterface, QStringLiteral("VerifyStatus"), verification.get(),
                SLOT(verifyStatus(QString, bool)));
    // "any" asks fprintd to match any of the user's enrolled fingers.
    const QDBusPendingCall start = bus.asyncCall(deviceCall(devicePath, QStringLiteral("VerifyStart"), {QStringLiteral("any")}));
    const QDBusMessage started = co_await start;

    VerificationResult result;
    if (isError(started)) {
        // A failed start skips VerifyStop but still falls through to releasing the claimed reader.
        result = isFprintError(started, "NoEnrolledPrints") ? notEnrolled() : notAvailable();
    } else {
        // A VerifyStatus signal may already have arrived while VerifyStart was awaited, because
        // the slot was connected before it. In that case isDone is already true and there is
        // nothing to wait for.
        verification->begin(reason);
        if (!verification->isDone())
            co_await qCoro(verification.get(), &FprintdVerification::finished);
        result = verification->result();
        // Closes the window before the stop and release round trips, not after them.
        verification->closePrompt();
        // fprintd wants every started check stopped, also one that ended.
        const QDBusPendingCall stop = bus.asyncCall(deviceCall(devicePath, QStringLiteral("VerifyStop")));
        co_await stop;
    }
    // The replies to VerifyStop and Release are awaited but not inspected; the result is already
    // fixed.
    const QDBusPendingCall release = bus.asyncCall(deviceCall(devicePath, QStringLiteral("Release")));
    co_await release;
    co_return result;
}

#include "FprintdBiometry.moc"
