#include "KeychainService.h"

#include "model/Localized.h"

namespace {
// Zeroes a keychain buffer on every way out of the scope.
struct DataWipeGuard {
    KeychainDataPtr data;
    ~DataWipeGuard()
    {
        if (data)
            data->wipe();
    }
};
} // namespace

KeychainService::KeychainService(Keychain &keychain, Biometry &biometry)
    : m_keychain(&keychain)
    , m_biometry(&biometry)
{
}

KeychainQuery KeychainService::baseQuery(QUuid vaultID)
{
    return {service, vaultID.toString(QUuid::WithoutBraces).toUpper()};
}

VaultError KeychainService::error(std::int32_t status, const QString &message)
{
    switch (status) {
    // No Secret Service answers (the entitlement status cannot arise here).
    case KeychainStatus::missingEntitlement:
    case KeychainStatus::noKeyringService:
        return VaultError::touchIDUnavailable(
            localized("Fingerprint unlock needs a keyring service such as GNOME Keyring or KWallet. Password unlock still works."));
    case KeychainStatus::itemNotFound:
        return VaultError::touchIDUnavailable(
            localized("The saved password for fingerprint unlock is no longer in your keyring. "
                      "Unlock with your password and turn fingerprint unlock on again."));
    case KeychainStatus::authFailed:
    case KeychainStatus::userCanceled:
        return VaultError(VaultError::Code::cancelled);
    // The fingerprint check could not run: no keyring was involved, so the
    // reader's own reason stands alone.
    case KeychainStatus::biometryFailure:
        return VaultError::touchIDUnavailable(message);
    default:
        break;
    }
    QString text = message.isEmpty() ? Keychain::statusMessage(status) : message;
    if (text.isEmpty())
        text = QString::number(status);
    return VaultError::keychain(text);
}

QCoro::Task<void> KeychainService::save(SecretPtr password, QUuid vaultID)
{
    Keychain *keychain = m_keychain;
    const KeychainQuery query = baseQuery(vaultID);

    co_await keychain->deleteItem(query);

    // The keychain works on a copy taken under the holder's lock, zeroed on
    // every way out, also when the add fails.
    DataWipeGuard temporary{password ? password->withBytes([](std::span<const std::uint8_t> bytes) {
        return std::make_shared<KeychainData>(bytes);
    })
                                     : std::make_shared<KeychainData>()};
    const KeychainResult added = co_await keychain->addItem(query, localized("Ostrim Vault password"), temporary.data);
    temporary.data->wipe();
    if (added.status != KeychainStatus::success)
        throw error(added.status, added.message);
}

QCoro::Task<SecretPtr> KeychainService::password(QUuid vaultID, QString reason)
{
    Keychain *keychain = m_keychain;
    const AuthenticationContext context{m_biometry, std::move(reason), QString()};
    const KeychainResult found = co_await keychain->copyItem(baseQuery(vaultID), context);
    DataWipeGuard data{found.data};
    if (found.status != KeychainStatus::success || !found.data)
        throw error(found.status, found.message);
    co_return std::make_shared<SecretBytes>(found.data->bytes());
}

QCoro::Task<std::int32_t> KeychainService::deletePassword(QUuid vaultID)
{
    const KeychainResult deleted = co_await m_keychain->deleteItem(baseQuery(vaultID));
    co_return deleted.status;
}
