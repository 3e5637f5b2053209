/*
 * Maps each VaultColor case to its stored raw value, its localized display name and its light and
 * dark sRGB pair. fromRawValue inverts rawValue by trying allCases in order.
 */
#include "VaultColor.h"

#include "Localized.h"

namespace VaultColors {

QString rawValue(VaultColor color)
{
    switch (color) {
    case VaultColor::blue: return QStringLiteral("blue");
    case VaultColor::purple: return QStringLiteral("purple");
    case VaultColor::pink: return QStringLiteral("pink");
    case VaultColor::red: return QStringLiteral("red");
    case VaultColor::orange: return QStringLiteral("orange");
    case VaultColor::yellow: return QStringLiteral("yellow");
    case VaultColor::green: return QStringLiteral("green");
    case VaultColor::teal: return QStringLiteral("teal");
    case VaultColor::graphite: return QStringLiteral("graphite");
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; its
    // empty raw value matches no case in fromRawValue.
    return {};
}

std::optional<VaultColor> fromRawValue(const QString &raw)
{
    // Tries each of the nine cases in turn, so any text that is not exactly one of their names
    // yields nothing.
    for (VaultColor color : allCases)
        if (rawValue(color) == raw)
            return color;
    return std::nullopt;
}

QString displayName(VaultColor color)
{
    switch (color) {
    case VaultColor::blue: return localized("Blue");
    case VaultColor::purple: return localized("Purple");
    case VaultColor::pink: return localized("Pink");
    case VaultColor::red: return localized("Red");
    case VaultColor::orange: return localized("Orange");
    case VaultColor::yellow: return localized("Yellow");
    case VaultColor::green: return localized("Green");
    case VaultColor::teal: return localized("Teal");
    case VaultColor::graphite: return localized("Graphite");
    }
    // An out-of-range value gets an empty name.
    return {};
}

// Each pair lists the light value first, then the dark one.
AppearanceColor color(VaultColor color)
{
    switch (color) {
    case VaultColor::blue: return {0x4F7CAC, 0x6E98C4};
    case VaultColor::purple: return {0x76608F, 0x9580AD};
    case VaultColor::pink: return {0xB0697E, 0xC9879A};
    case VaultColor::red: return {0xB4553A, 0xD27459};
    case VaultColor::orange: return {0xC0803A, 0xD89A57};
    case VaultColor::yellow: return {0xB89A3E, 0xD0B45C};
    case VaultColor::green: return {0x4E7A5B, 0x6FA07D};
    case VaultColor::teal: return {0x3F8484, 0x5FA3A2};
    case VaultColor::graphite: return {0x4A505C, 0x7C8390};
    }
    // An out-of-range value falls back to blue's pair, so a colour is always returned.
    return {0x4F7CAC, 0x6E98C4};
}

} // namespace VaultColors
