#include "SystemKeychain.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroFuture>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPromise>
#include <QUtf8StringView>
#include <qt6keychain/keychain.h>

#include <algorithm>
#include <string.h>

namespace {
struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString message;
    KeychainDataPtr data;
};

// Zeroes the buffer of `bytes` in place, for every QByteArray that shares it:
// the job's own copy of a secret goes with ours.
void zeroShared(const QByteArray &bytes)
{
    if (!bytes.isEmpty())
        explicit_bzero(const_cast<char *>(bytes.constData()), size_t(bytes.size()));
}

// Runs a job that deletes itself once finished. Its outcome, and the data of
// a read, are taken while the finished signal is delivered, before the job
// can go.
QCoro::Task<JobOutcome> run(QKeychain::Job *job)
{
    auto promise = std::make_shared<QPromise<JobOutcome>>();
    QFuture<JobOutcome> future = promise->future();
    promise->start();
    job->setAutoDelete(true);
    QObject::connect(job, &QKeychain::Job::finished, job, [promise](QKeychain::Job *finished) {
        JobOutcome outcome{finished->error(), finished->errorString(), {}};
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished); read && outcome.error == QKeychain::NoError) {
            const QByteArray bytes = read->binaryData();
            outcome.data = std::make_shared<KeychainData>(
                std::span(reinterpret_cast<const std::uint8_t *>(bytes.constData()), size_t(bytes.size())));
            zeroShared(bytes);
        }
        promise->addResult(std::move(outcome));
        promise->finish();
    });
    job->start();
    co_return co_await future;
}

KeychainResult resultFor(const JobOutcome &outcome)
{
    switch (outcome.error) {
    case QKeychain::NoError:
        return {KeychainStatus::success, {}, outcome.data};
    case QKeychain::EntryNotFound:
        return {KeychainStatus::itemNotFound, {}, {}};
    // A locked keyring whose unlock prompt was dismissed ends here.
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return {KeychainStatus::userCanceled, {}, {}};
    case QKeychain::NoBackendAvailable:
        return {KeychainStatus::noKeyringService, {}, {}};
    default:
        return {KeychainStatus::keyringFailure, outcome.message, {}};
    }
}

// QtKeychain takes whatever keyring library loads and only finds out at the
// first call that no service answers, with a message of the bus. Ask the bus
// first whether a keyring runs or can be started.
QCoro::Task<bool> keyringServiceRuns()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    const QStringList keyrings = {QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd6"),
                                  QStringLiteral("org.kde.kwalletd5")};
    const auto busCall = [](const char *method) {
        return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                              QStringLiteral("org.freedesktop.DBus"), QLatin1String(method));
    };
    const QDBusPendingCall running = bus.asyncCall(busCall("ListNames"));
    const QDBusPendingCall startable = bus.asyncCall(busCall("ListActivatableNames"));
    QStringList names = (co_await running).arguments().value(0).toStringList();
    names += (co_await startable).arguments().value(0).toStringList();
    co_return std::any_of(keyrings.begin(), keyrings.end(), [&](const QString &name) { return names.contains(name); });
}

// Text the keyring can hold unchanged: UTF-8 without NUL, which the Secret
// Service library takes as a C string.
bool isPlainText(std::span<const std::uint8_t> bytes)
{
    const QUtf8StringView view(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    return std::find(bytes.begin(), bytes.end(), 0) == bytes.end() && view.isValidUtf8();
}
} // namespace

QCoro::Task<KeychainResult> SystemKeychain::addItem(KeychainQuery query, QString, KeychainDataPtr data)
{
    if (!co_await keyringServiceRuns())
        co_return KeychainResult{KeychainStatus::noKeyringService, {}, {}};
    auto *job = new QKeychain::WritePasswordJob(query.service);
    job->setKey(query.account);
    const std::span<const std::uint8_t> bytes = data ? data->bytes() : std::span<const std::uint8_t>();
    QByteArray binary;
    if (isPlainText(bytes)) {
        // Stored as it is, so the item holds exactly the password's bytes.
        QString text = QString::fromUtf8(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
        job->setTextData(text);
        if (!text.isEmpty())
            explicit_bzero(text.data(), size_t(text.size()) * sizeof(QChar));
    } else {
        // Anything else is stored in Base64, which QtKeychain decodes on reading.
        binary = QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
        job->setBinaryData(binary);
    }
    const JobOutcome outcome = co_await run(job);
    zeroShared(binary);
    co_return resultFor(outcome);
}

QCoro::Task<KeychainResult> SystemKeychain::readItem(KeychainQuery query)
{
    if (!co_await keyringServiceRuns())
        co_return KeychainResult{KeychainStatus::noKeyringService, {}, {}};
    auto *job = new QKeychain::ReadPasswordJob(query.service);
    job->setKey(query.account);
    co_return resultFor(co_await run(job));
}

QCoro::Task<KeychainResult> SystemKeychain::deleteItem(KeychainQuery query)
{
    // Deleting reports success also when there was nothing to delete: look
    // first, so that a missing item is told apart.
    KeychainResult found = co_await readItem(query);
    if (found.data)
        found.data->wipe();
    if (found.status != KeychainStatus::success)
        co_return found;
    auto *job = new QKeychain::DeletePasswordJob(query.service);
    job->setKey(query.account);
    co_return resultFor(co_await run(job));
}
