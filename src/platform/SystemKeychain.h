#pragma once

#include "Keychain.h"

// The session's keyring through libsecret and the Secret Service (GNOME
// Keyring, KeePassXC, KWallet with its Secret Service interface). Items are
// keyed by service and account and carry the label they were added with.
//
// The bytes go to the keyring as they are, without a text or Base64 copy of
// our own: libsecret copies them into its own memory, which it zeroes when
// done, and encrypts them on the bus when the service offers that. What a read returns is copied straight
// from libsecret's memory into the caller's holder. A delete learns whether
// there was an item from the keyring's search, without reading it.
//
// The fingerprint check is made by this application before the read: the
// keyring hands the item to any program of the user once it is unlocked.
class SystemKeychain : public Keychain
{
public:
    QCoro::Task<KeychainResult> addItem(KeychainQuery query, QString label, KeychainDataPtr data) override;
    QCoro::Task<KeychainResult> deleteItem(KeychainQuery query) override;

protected:
    QCoro::Task<KeychainResult> readItem(KeychainQuery query) override;
};
