#pragma once

#include "SecretBytes.h"
#include "model/VaultError.h"
#include "platform/Keychain.h"

#include <QCoro/QCoroTask>
#include <QUuid>

#include <cstdint>

// Keeps a vault's password in the user's keychain, one item per vault, so the
// vault can be unlocked with a fingerprint instead of the typed password.
// Knows nothing of vault states; the vault manager decides when to save, read
// and delete. Passwords enter and leave only as SecretBytes.
class KeychainService
{
public:
    static inline const QString service = QStringLiteral("com.tesselon.Vault.vault-password");

    explicit KeychainService(Keychain &keychain = Keychain::system(), Biometry &biometry = Biometry::system());

    // Replaces the vault's item with one holding the password's bytes. The
    // caller keeps `password` and wipes it. Throws VaultError; when the add
    // fails the vault has no item at all.
    QCoro::Task<void> save(SecretPtr password, QUuid vaultID);

    // The stored password, after one fingerprint check that shows `reason`.
    // The holder belongs to the caller, who wipes it. Throws VaultError.
    QCoro::Task<SecretPtr> password(QUuid vaultID, QString reason);

    // The keychain status of the delete: 0 when an item went, -25300 when
    // there was none. Never throws.
    QCoro::Task<std::int32_t> deletePassword(QUuid vaultID);

    static KeychainQuery baseQuery(QUuid vaultID);
    // The error a failed call is reported as; `message` is the keychain's own
    // text for the failure, when it gave one.
    static VaultError error(std::int32_t status, const QString &message = {});

private:
    Keychain *m_keychain;
    Biometry *m_biometry;
};
