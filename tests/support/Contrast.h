#pragma once

// Contrast as WCAG 2 measures it, for tests that look at what is drawn.
// Header only: the tests that use it bring Qt's GUI module.

#include <QColor>
#include <QHash>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cmath>

inline double relativeLuminance(const QColor &colour)
{
    const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

inline double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast with `background` of any pixel of `area`: what the
// core of the glyphs of a text drawn there reaches.
inline double strongestContrast(const QImage &image, const QRect &area, const QColor &background)
{
    double strongest = 1.0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            strongest = std::max(strongest, contrastRatio(image.pixelColor(x, y), background));
    return strongest;
}

// What lies behind a text drawn in `area`: the commonest colour along the
// area's edge, which glyphs hardly reach.
inline QColor colourBehind(const QImage &image, const QRect &area)
{
    const QRect inside = area.intersected(image.rect());
    QHash<QRgb, int> counts;
    for (int x = inside.left(); x <= inside.right(); ++x) {
        ++counts[image.pixel(x, inside.top())];
        ++counts[image.pixel(x, inside.bottom())];
    }
    for (int y = inside.top() + 1; y < inside.bottom(); ++y) {
        ++counts[image.pixel(inside.left(), y)];
        ++counts[image.pixel(inside.right(), y)];
    }
    QRgb commonest = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            commonest = it.key();
        }
    return QColor::fromRgb(commonest);
}

// How far what changed between two drawings of one widget stands out from
// what was there before (1 when nothing changed).
inline double strongestChange(const QImage &before, const QImage &after)
{
    double strongest = 1.0;
    for (int y = 0; y < std::min(before.height(), after.height()); ++y)
        for (int x = 0; x < std::min(before.width(), after.width()); ++x)
            strongest = std::max(strongest, contrastRatio(before.pixelColor(x, y), after.pixelColor(x, y)));
    return strongest;
}
