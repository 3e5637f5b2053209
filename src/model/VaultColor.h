#pragma once

#include "AppearanceColor.h"

#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>

// The colour of a vault's icon. Stored by its raw value, the case's name.
enum class VaultColor { blue, purple, pink, red, orange, yellow, green, teal, graphite };

inline size_t qHash(VaultColor value, size_t seed = 0) noexcept
{
    return qHash(qToUnderlying(value), seed);
}

namespace VaultColors {
inline constexpr std::array<VaultColor, 9> allCases = {
    VaultColor::blue, VaultColor::purple, VaultColor::pink, VaultColor::red, VaultColor::orange,
    VaultColor::yellow, VaultColor::green, VaultColor::teal, VaultColor::graphite,
};

QString rawValue(VaultColor color);
// Raw values compare exactly: "Blue" is no colour.
std::optional<VaultColor> fromRawValue(const QString &raw);
// The localised name shown to the user.
QString displayName(VaultColor color);
// The light and dark sRGB values; the dark one is always the lighter.
AppearanceColor color(VaultColor color);
} // namespace VaultColors
