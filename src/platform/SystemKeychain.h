#pragma once

#include "Keychain.h"

// The session's keyring through QtKeychain: the Secret Service (GNOME
// Keyring, KeePassXC...) or KWallet. Items are generic passwords keyed by
// service and account; the keyring names them itself, so the label is not
// stored. The fingerprint check is made by this application before the read:
// the keyring hands the item to any program of the user once it is unlocked.
class SystemKeychain : public Keychain
{
public:
    QCoro::Task<KeychainResult> addItem(KeychainQuery query, QString label, KeychainDataPtr data) override;
    QCoro::Task<KeychainResult> deleteItem(KeychainQuery query) override;

protected:
    QCoro::Task<KeychainResult> readItem(KeychainQuery query) override;
};
