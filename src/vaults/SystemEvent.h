#pragma once

#include <QHashFunctions>
#include <QString>

#include <array>

// What the system tells the automatic locking.
enum class SystemEvent { screenLocked, willSleep, didWake, sessionResignedActive, appResignedActive, volumeUnmounted };

inline size_t qHash(SystemEvent value, size_t seed = 0) noexcept
{
    return qHash(qToUnderlying(value), seed);
}

namespace SystemEvents {
inline constexpr std::array<SystemEvent, 6> allCases = {
    SystemEvent::screenLocked,          SystemEvent::willSleep,         SystemEvent::didWake,
    SystemEvent::sessionResignedActive, SystemEvent::appResignedActive, SystemEvent::volumeUnmounted,
};

// The case's name, for logs and tests.
QString rawValue(SystemEvent event);
} // namespace SystemEvents
