#pragma once

#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>

// The idle times the user can choose. Stored by its raw value, the case's name.
enum class IdleTimeout { immediately, oneMinute, fiveMinutes, tenMinutes, fifteenMinutes, thirtyMinutes, oneHour, never };

inline size_t qHash(IdleTimeout value, size_t seed = 0) noexcept
{
    return qHash(qToUnderlying(value), seed);
}

namespace IdleTimeouts {
inline constexpr std::array<IdleTimeout, 8> allCases = {
    IdleTimeout::immediately, IdleTimeout::oneMinute, IdleTimeout::fiveMinutes, IdleTimeout::tenMinutes,
    IdleTimeout::fifteenMinutes, IdleTimeout::thirtyMinutes, IdleTimeout::oneHour, IdleTimeout::never,
};

QString rawValue(IdleTimeout timeout);
std::optional<IdleTimeout> fromRawValue(const QString &raw);
// The localised name shown to the user.
QString displayName(IdleTimeout timeout);
} // namespace IdleTimeouts
