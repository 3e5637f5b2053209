#pragma once

#include <QtGlobal>

// A colour with one sRGB value for the light appearance and one for the dark
// appearance. It stays unresolved until it is drawn, so that it follows an
// appearance change without being made again.
class AppearanceColor
{
public:
    // How the appearance a colour is drawn in matches the system's two
    // appearances, dark tested first.
    enum class Match { dark, light, neither };

    // Each value is 0xRRGGBB (red in the high byte); higher bits are ignored.
    constexpr AppearanceColor(quint32 light, quint32 dark)
        : m_light(light & 0xFFFFFF)
        , m_dark(dark & 0xFFFFFF)
    {
    }

    constexpr quint32 light() const { return m_light; }
    constexpr quint32 dark() const { return m_dark; }

    // The 0xRRGGBB value to draw with: the dark one only for a dark match.
    constexpr quint32 resolved(Match match) const { return match == Match::dark ? m_dark : m_light; }
    // The same as an opaque 0xAARRGGBB value, ready for QColor::fromRgb.
    constexpr quint32 resolvedArgb(Match match) const { return 0xFF000000u | resolved(match); }

    constexpr bool operator==(const AppearanceColor &) const = default;

private:
    quint32 m_light;
    quint32 m_dark;
};

size_t qHash(const AppearanceColor &color, size_t seed = 0) noexcept;
