#pragma once

#include "Biometry.h"
#include "KeychainData.h"

#include <QCoro/QCoroTask>
#include <QHashFunctions>
#include <QString>

#include <cstdint>
#include <memory>

// Status codes of the keychain calls. The negative ones are the keychain
// codes that callers tell apart; the positive ones are this layer's own.
namespace KeychainStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t userCanceled = -128;
inline constexpr std::int32_t authFailed = -25293;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t missingEntitlement = -34018;
// No keyring service (Secret Service, KWallet) runs in the session.
inline constexpr std::int32_t noKeyringService = 100001;
// The keyring refused for another reason; the result carries its text.
inline constexpr std::int32_t keyringFailure = 100002;
// The fingerprint check could not run; the result carries why.
inline constexpr std::int32_t biometryFailure = 100003;
} // namespace KeychainStatus

// Identifies one generic password item.
struct KeychainQuery {
    QString service;
    QString account;
    bool operator==(const KeychainQuery &) const = default;
};

inline size_t qHash(const KeychainQuery &query, size_t seed = 0)
{
    return qHashMulti(seed, query.service, query.account);
}

struct KeychainResult {
    std::int32_t status = KeychainStatus::success;
    // The keyring's own words for a failure, when it gave any.
    QString message;
    // What a read found; the receiver wipes it once copied.
    KeychainDataPtr data;
};

// What a read must pass before the item is handed out: one fingerprint
// check with the reason shown in the prompt.
struct AuthenticationContext {
    Biometry *biometry = nullptr;
    QString localizedReason;
    // Empty: the prompt offers no way round the fingerprint.
    QString localizedFallbackTitle;
};

// The user's password store, with the three calls the keychain service makes.
// Calls run on the main thread and never block it.
class Keychain
{
public:
    virtual ~Keychain() = default;

    // Adds an item holding exactly the bytes of `data`, in place of any item
    // with the same query. The caller keeps and wipes `data`; the layer makes
    // no copy that is not zeroed when it goes (what the keyring service itself
    // keeps is beyond its reach).
    virtual QCoro::Task<KeychainResult> addItem(KeychainQuery query, QString label, KeychainDataPtr data) = 0;

    // Runs the context's fingerprint check, then reads the item's data into a
    // new holder that belongs to the caller, who wipes it. A touch that does not match gives
    // `authFailed`, a dismissed or timed-out prompt `userCanceled`.
    QCoro::Task<KeychainResult> copyItem(KeychainQuery query, AuthenticationContext context);

    // `success` when an item was deleted, `itemNotFound` when there was none.
    // The item's data is not read.
    virtual QCoro::Task<KeychainResult> deleteItem(KeychainQuery query) = 0;

    // A text for a status, where this layer has one; empty otherwise.
    static QString statusMessage(std::int32_t status);

    // The process-wide keychain of the session: libsecret over the Secret
    // Service.
    static Keychain &system();

protected:
    // Reads the item once the fingerprint check passed.
    virtual QCoro::Task<KeychainResult> readItem(KeychainQuery query) = 0;
};
