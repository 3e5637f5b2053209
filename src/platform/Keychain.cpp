/*
 * Holds what every keychain shares: the fingerprint gate in front of reads, the texts for this
 * layer's status codes, and the process-wide instance.
 */
#include "Keychain.h"

#include "SystemKeychain.h"

#include <QCoreApplication>

QCoro::Task<KeychainResult> Keychain::copyItem(KeychainQuery query, AuthenticationContext context)
{
    // Without a biometry object no read is attempted. The caller gets biometryFailure with the
    // same sentence statusMessage gives for that code.
    if (!context.biometry)
        co_return KeychainResult{KeychainStatus::biometryFailure,
                                 QCoreApplication::translate("Vault", "Fingerprint unlock isn’t available on this computer."), {}};
    const Biometry::VerificationResult verification = co_await context.biometry->verify(context.localizedReason);
    // Only a match goes on to readItem. Every other outcome returns without touching the store,
    // and a failed check passes on the reader's message.
    switch (verification.outcome) {
    case Biometry::Verification::match:
        break;
    case Biometry::Verification::noMatch:
        co_return KeychainResult{KeychainStatus::authFailed, {}, {}};
    case Biometry::Verification::cancelled:
        co_return KeychainResult{KeychainStatus::userCanceled, {}, {}};
    case Biometry::Verification::failed:
        co_return KeychainResult{KeychainStatus::biometryFailure, verification.message, {}};
    }
    co_return co_await readItem(std::move(query));
}

QString Keychain::statusMessage(std::int32_t status)
{
    // Only success and the three positive codes have texts. Every other code, including
    // userCanceled and itemNotFound, gets an empty string.
    switch (status) {
    case KeychainStatus::success:
        return QCoreApplication::translate("Vault", "No error.");
    case KeychainStatus::noKeyringService:
        return QCoreApplication::translate("Vault", "No keyring service is running.");
    case KeychainStatus::keyringFailure:
        return QCoreApplication::translate("Vault", "The keyring couldn’t complete the request.");
    case KeychainStatus::biometryFailure:
        return QCoreApplication::translate("Vault", "Fingerprint unlock isn’t available on this computer.");
    default:
        return {};
    }
}

Keychain &Keychain::system()
{
    // A function-local static, created on first use and shared by every caller for the rest of the
    // process.
    static SystemKeychain instance;
    return instance;
}
