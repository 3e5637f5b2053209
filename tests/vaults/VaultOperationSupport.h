#pragma once

// Helpers for the tests of the vault operations that throw.

#include "support/AwaitTask.h"

#include "model/VaultError.h"
#include "services/SecretBytes.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

// Runs the task to its end and gives the VaultError it threw, if any. Any
// other exception passes through to fail the test. (QCoro::waitFor never
// returns from a task that throws.)
template <typename T>
std::optional<VaultError> vaultFailure(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const VaultError &error) {
        return error;
    }
    return std::nullopt;
}

inline bool isWiped(const SecretPtr &secret)
{
    return secret->withBytes([](std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t byte : bytes)
            if (byte != 0)
                return false;
        return true;
    });
}
