/*
 * A test double. Each call logs its name, then checks a one-shot failure slot that std::exchange
 * clears as it is used, and otherwise works on a hash of items.
 */
#include "InMemoryKeychain.h"

QCoro::Task<KeychainResult> InMemoryKeychain::addItem(KeychainQuery query, QString label, KeychainDataPtr data)
{
    calls << QStringLiteral("add");
    // The holder is recorded before the failure check, so even a failed add shows up in received.
    received.push_back(data);
    if (auto failure = std::exchange(failNextAdd, std::nullopt))
        co_return *failure;
    // A null holder stores an item with no bytes.
    const auto bytes = data ? data->bytes() : std::span<const std::uint8_t>();
    items.insert(query, Item{label, {bytes.begin(), bytes.end()}});
    co_return KeychainResult{};
}

QCoro::Task<KeychainResult> InMemoryKeychain::readItem(KeychainQuery query)
{
    calls << QStringLiteral("read");
    if (auto failure = std::exchange(failNextRead, std::nullopt))
        co_return *failure;
    const auto found = items.constFind(query);
    if (found == items.constEnd())
        co_return KeychainResult{KeychainStatus::itemNotFound, {}, {}};
    // Each read hands out a new holder copied from the stored bytes. It is also kept in handedOut,
    // so a test can check that it was wiped.
    auto data = std::make_shared<KeychainData>(std::span(found->bytes));
    handedOut.push_back(data);
    co_return KeychainResult{KeychainStatus::success, {}, data};
}

QCoro::Task<KeychainResult> InMemoryKeychain::deleteItem(KeychainQuery query)
{
    calls << QStringLiteral("delete");
    if (auto failure = std::exchange(failNextDelete, std::nullopt))
        co_return *failure;
    // failNextDelete is used up before failDeletes is looked at. With both set, the first delete
    // gets the one-shot status and later ones the lasting status.
    if (failDeletes)
        co_return *failDeletes;
    co_return KeychainResult{items.remove(query) ? KeychainStatus::success : KeychainStatus::itemNotFound, {}, {}};
}
