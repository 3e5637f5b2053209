/*
 * Declares the seven vault states, their list for iteration, the conversions to and from raw
 * strings, and the test for an operation under way.
 */
#pragma once

#include <QString>

#include <array>
#include <optional>

enum class VaultState { locked, creating, unlocking, unlocked, locking, unavailable, error };

namespace VaultStates {
// Must name every enumerator, because fromRawValue recognises only the states listed here.
inline constexpr std::array<VaultState, 7> allCases = {
    VaultState::locked, VaultState::creating, VaultState::unlocking, VaultState::unlocked,
    VaultState::locking, VaultState::unavailable, VaultState::error,
};

QString rawValue(VaultState state);
std::optional<VaultState> fromRawValue(const QString &raw);

// Creating, unlocking and locking have an operation under way.
constexpr bool isBusy(VaultState state)
{
    // The other four states, locked, unlocked, unavailable and error, count as idle.
    return state == VaultState::creating || state == VaultState::unlocking || state == VaultState::locking;
}
} // namespace VaultStates
