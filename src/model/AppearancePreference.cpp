/*
 * Converts appearance preferences to and from their stored text; reading searches each case's own
 * text, so the two directions agree.
 */
#include "AppearancePreference.h"

namespace AppearancePreferences {

QString rawValue(AppearancePreference preference)
{
    switch (preference) {
    case AppearancePreference::system: return QStringLiteral("system");
    case AppearancePreference::light: return QStringLiteral("light");
    case AppearancePreference::dark: return QStringLiteral("dark");
    }
    return {};
}

std::optional<AppearancePreference> fromRawValue(const QString &raw)
{
    // Matching is exact and case-sensitive: "Dark" reads as nothing.
    for (AppearancePreference preference : allCases)
        if (rawValue(preference) == raw)
            return preference;
    return std::nullopt;
}

} // namespace AppearancePreferences
