#pragma once

#include "Keychain.h"

#include <QHash>

#include <optional>
#include <vector>

// A keychain in memory for tests. Items keep their label and a copy of their
// bytes; a test can make the next call of a kind end with a status of its
// choice, and sees every holder the keychain was given or handed out.
class InMemoryKeychain : public Keychain
{
public:
    struct Item {
        QString label;
        std::vector<std::uint8_t> bytes;
    };

    QCoro::Task<KeychainResult> addItem(KeychainQuery query, QString label, KeychainDataPtr data) override;
    QCoro::Task<KeychainResult> deleteItem(KeychainQuery query) override;

    QHash<KeychainQuery, Item> items;

    // The next add, read or delete fails with this status (and message) and
    // changes nothing.
    std::optional<KeychainResult> failNextAdd;
    std::optional<KeychainResult> failNextRead;
    std::optional<KeychainResult> failNextDelete;
    // Every delete fails with this, while set (after failNextDelete).
    std::optional<KeychainResult> failDeletes;

    // Every holder passed to an add, and every holder a read returned.
    std::vector<KeychainDataPtr> received;
    std::vector<KeychainDataPtr> handedOut;
    // The calls in order: "add", "read", "delete".
    QStringList calls;

protected:
    QCoro::Task<KeychainResult> readItem(KeychainQuery query) override;
};
