/*
 * Maps each vault state to its raw string and back; fromRawValue tests every case in allCases
 * through rawValue, so both directions share the one spelling per state.
 */
#include "VaultState.h"

namespace VaultStates {

QString rawValue(VaultState state)
{
    switch (state) {
    case VaultState::locked: return QStringLiteral("locked");
    case VaultState::creating: return QStringLiteral("creating");
    case VaultState::unlocking: return QStringLiteral("unlocking");
    case VaultState::unlocked: return QStringLiteral("unlocked");
    case VaultState::locking: return QStringLiteral("locking");
    case VaultState::unavailable: return QStringLiteral("unavailable");
    case VaultState::error: return QStringLiteral("error");
    }
    // Reached only for a value outside the enum; the empty result matches no case in fromRawValue.
    return {};
}

std::optional<VaultState> fromRawValue(const QString &raw)
{
    // Linear scan over the seven cases; matching is exact, so an unknown or differently cased text
    // such as "Locked" gives nothing.
    for (VaultState state : allCases)
        if (rawValue(state) == raw)
            return state;
    return std::nullopt;
}

} // namespace VaultStates
