/*
 * Maps each vault state to its localized label; the states still under way end in an ellipsis.
 */
#include "VaultStateLabel.h"

#include "model/Localized.h"

QString vaultStateLabel(VaultState state)
{
    switch (state) {
    case VaultState::locked: return localized("Locked");
    case VaultState::creating: return localized("Creating…");
    case VaultState::unlocking: return localized("Unlocking…");
    case VaultState::unlocked: return localized("Unlocked");
    case VaultState::locking: return localized("Locking…");
    case VaultState::unavailable: return localized("Unavailable");
    case VaultState::error: return localized("Needs Attention");
    }
    // A value outside the listed states gets an empty string.
    return {};
}
