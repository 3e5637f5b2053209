#pragma once

#include "LoginItem.h"

#include <QList>

// A login item for tests: the state is `enabled`; while `failure` holds a
// text every change fails with it and leaves the state as it is. Each change
// asked for is recorded in `changes`.
class FakeLoginItem final : public LoginItem
{
public:
    explicit FakeLoginItem(bool enabled = false)
        : enabled(enabled)
    {
    }

    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<std::optional<QString>> setEnabled(bool enabled) override;

    bool enabled;
    std::optional<QString> failure;
    QList<bool> changes;
    int reads = 0;
};
