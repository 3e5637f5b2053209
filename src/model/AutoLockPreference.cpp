/*
 * Hashes a vault's idle-time choice by its kind and its timeout, with -1 when it has none.
 */
#include "AutoLockPreference.h"

size_t qHash(const AutoLockPreference &preference, size_t seed) noexcept
{
    const auto timeout = preference.customTimeout();
    return qHashMulti(seed, qToUnderlying(preference.kind()), timeout ? qToUnderlying(*timeout) : -1);
}
