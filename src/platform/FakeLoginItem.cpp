/*
 * Fakes the login item: isEnabled counts reads, and setEnabled records each request before either
 * applying it or returning the set failure.
 */
#include "FakeLoginItem.h"

QCoro::Task<bool> FakeLoginItem::isEnabled()
{
    ++reads;
    co_return enabled;
}

QCoro::Task<std::optional<QString>> FakeLoginItem::setEnabled(bool on)
{
    changes.append(on);
    if (failure)
        co_return failure;
    enabled = on;
    co_return std::nullopt;
}
