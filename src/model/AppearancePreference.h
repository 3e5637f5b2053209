/*
 * Declares the appearance preference, its hash by underlying integer, and the list of cases that
 * reading from text searches.
 */
#pragma once

#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>

// The application's appearance: the system's, or forced light or dark.
enum class AppearancePreference { system, light, dark };

inline size_t qHash(AppearancePreference value, size_t seed = 0) noexcept
{
    // System, light and dark hash as the integers 0, 1 and 2 would.
    return qHash(qToUnderlying(value), seed);
}

namespace AppearancePreferences {
// A case missing from this list could be written but never read back.
inline constexpr std::array<AppearancePreference, 3> allCases = {
    AppearancePreference::system, AppearancePreference::light, AppearancePreference::dark,
};

QString rawValue(AppearancePreference preference);
std::optional<AppearancePreference> fromRawValue(const QString &raw);
} // namespace AppearancePreferences
