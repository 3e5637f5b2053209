#include "SystemKeychain.h"

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroFuture>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QUtf8StringView>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <memory>

namespace {

// The schema and attributes QtKeychain used, so that items saved before are
// still found, replaced and deleted.
const SecretSchema *schema()
{
    static const SecretSchema instance = {
        "org.qt.keychain",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"server", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &instance;
}

struct ErrorFree {
    void operator()(GError *error) const { g_error_free(error); }
};
using ErrorHolder = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
    void operator()(SecretValue *value) const { secret_value_unref(value); }
};
using ValueHolder = std::unique_ptr<SecretValue, ValueUnref>;

// Only a keyring that is not there or could not be started is no keyring
// service. One that answers with an error of its own (access denied, a
// failure, no reply in time) runs, and is reported in its own words.
bool meansNoService(const GError *error)
{
    if (error->domain != G_DBUS_ERROR)
        return false;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
        return true;
    default:
        return error->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && error->code <= G_DBUS_ERROR_SPAWN_NO_MEMORY;
    }
}

KeychainResult failure(GError *error)
{
    // A locked keyring whose unlock prompt was dismissed ends here.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) || g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
        return {KeychainStatus::userCanceled, {}, {}};
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT))
        return {KeychainStatus::itemNotFound, {}, {}};
    if (meansNoService(error))
        return {KeychainStatus::noKeyringService, {}, {}};
    // The keyring's words without GDBus's "GDBus.Error:<name>: " before them.
    g_dbus_error_strip_remote_error(error);
    return {KeychainStatus::keyringFailure, QString::fromUtf8(error->message), {}};
}

// Text the keyring can show as it is: UTF-8 without NUL.
bool isPlainText(std::span<const std::uint8_t> bytes)
{
    const QUtf8StringView view(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    return std::find(bytes.begin(), bytes.end(), 0) == bytes.end() && view.isValidUtf8();
}

// libsecret's calls block; each runs on a worker thread, which they allow.
KeychainResult store(const KeychainQuery &query, const QString &label, const KeychainDataPtr &data)
{
    const std::span<const std::uint8_t> bytes = data ? data->bytes() : std::span<const std::uint8_t>();
    // secret_value_new copies into libsecret's own memory, zeroed when freed.
    ValueHolder value(secret_value_new(bytes.empty() ? "" : reinterpret_cast<const gchar *>(bytes.data()), gssize(bytes.size()),
                                       isPlainText(bytes) ? "text/plain" : "application/octet-stream"));
    GError *raw = nullptr;
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.toUtf8().constData(), value.get(), nullptr, &raw,
                                      "user", query.account.toUtf8().constData(), "server", query.service.toUtf8().constData(),
                                      nullptr);
    const ErrorHolder error(raw);
    return error ? failure(error.get()) : KeychainResult{};
}

// libsecret answers a lookup whose unlock prompt left the keyring locked as
// if there were no item. A search that neither unlocks nor reads a secret
// tells the two apart.
bool hasLockedItem(const KeychainQuery &query)
{
    GError *raw = nullptr;
    GList *items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &raw, "user", query.account.toUtf8().constData(),
                                               "server", query.service.toUtf8().constData(), nullptr);
    const ErrorHolder error(raw);
    const bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return found;
}

KeychainResult lookup(const KeychainQuery &query)
{
    GError *raw = nullptr;
    const ValueHolder value(secret_password_lookup_binary_sync(schema(), nullptr, &raw, "user", query.account.toUtf8().constData(),
                                                               "server", query.service.toUtf8().constData(), nullptr));
    const ErrorHolder error(raw);
    if (error)
        return failure(error.get());
    if (!value)
        return {hasLockedItem(query) ? KeychainStatus::userCanceled : KeychainStatus::itemNotFound, {}, {}};
    gsize length = 0;
    const gchar *bytes = secret_value_get(value.get(), &length);
    return {KeychainStatus::success, {},
            std::make_shared<KeychainData>(std::span(reinterpret_cast<const std::uint8_t *>(bytes), std::size_t(length)))};
}

KeychainResult clear(const KeychainQuery &query)
{
    // The keyring searches by the attributes and deletes what it found; it
    // reports whether there was anything, so no item is read.
    GError *raw = nullptr;
    const bool removed = secret_password_clear_sync(schema(), nullptr, &raw, "user", query.account.toUtf8().constData(), "server",
                                                    query.service.toUtf8().constData(), nullptr);
    const ErrorHolder error(raw);
    if (error)
        return failure(error.get());
    return {removed ? KeychainStatus::success : KeychainStatus::itemNotFound, {}, {}};
}

// libsecret only finds out at its first call that no service answers, after
// the bus's time-out. Ask the bus first whether a keyring runs or can be started.
QCoro::Task<bool> keyringServiceRuns()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    const QString secrets = QStringLiteral("org.freedesktop.secrets");
    const auto busCall = [](const char *method) {
        return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                              QStringLiteral("org.freedesktop.DBus"), QLatin1String(method));
    };
    const QDBusPendingCall running = bus.asyncCall(busCall("ListNames"));
    const QDBusPendingCall startable = bus.asyncCall(busCall("ListActivatableNames"));
    QStringList names = (co_await running).arguments().value(0).toStringList();
    names += (co_await startable).arguments().value(0).toStringList();
    co_return names.contains(secrets);
}

} // namespace

QCoro::Task<KeychainResult> SystemKeychain::addItem(KeychainQuery query, QString label, KeychainDataPtr data)
{
    if (!co_await keyringServiceRuns())
        co_return KeychainResult{KeychainStatus::noKeyringService, {}, {}};
    QFuture<KeychainResult> stored = QtConcurrent::run([query, label, data] { return store(query, label, data); });
    co_return co_await stored;
}

QCoro::Task<KeychainResult> SystemKeychain::readItem(KeychainQuery query)
{
    if (!co_await keyringServiceRuns())
        co_return KeychainResult{KeychainStatus::noKeyringService, {}, {}};
    QFuture<KeychainResult> found = QtConcurrent::run([query] { return lookup(query); });
    co_return co_await found;
}

QCoro::Task<KeychainResult> SystemKeychain::deleteItem(KeychainQuery query)
{
    if (!co_await keyringServiceRuns())
        co_return KeychainResult{KeychainStatus::noKeyringService, {}, {}};
    QFuture<KeychainResult> deleted = QtConcurrent::run([query] { return clear(query); });
    co_return co_await deleted;
}
