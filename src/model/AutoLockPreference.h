#pragma once

#include "IdleTimeout.h"

#include <optional>

// A vault's own choice of idle time: the application's, or one of its own.
class AutoLockPreference
{
public:
    enum class Case { useDefault, custom };

    // A new value follows the application's idle time.
    constexpr AutoLockPreference() = default;

    static constexpr AutoLockPreference useDefault() { return {}; }
    static constexpr AutoLockPreference custom(IdleTimeout timeout) { return AutoLockPreference(timeout); }

    constexpr Case kind() const { return m_custom ? Case::custom : Case::useDefault; }
    // The vault's own idle time; nothing for useDefault.
    constexpr std::optional<IdleTimeout> customTimeout() const { return m_custom; }

    constexpr bool operator==(const AutoLockPreference &) const = default;

private:
    constexpr explicit AutoLockPreference(IdleTimeout timeout)
        : m_custom(timeout)
    {
    }

    std::optional<IdleTimeout> m_custom;
};

size_t qHash(const AutoLockPreference &preference, size_t seed = 0) noexcept;
