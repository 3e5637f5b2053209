/*
 * Maps each text style to a pixel size and weight. Fonts are built from the application's font, so
 * the family follows the platform and only size, weight and tracking change.
 */
#include "TextStyle.h"

#include <QApplication>

namespace TextStyles {

int pixelSize(TextStyle style)
{
    switch (style) {
    case TextStyle::largeTitle: return 26;
    case TextStyle::title: return 22;
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
    case TextStyle::headline: return 13;
    case TextStyle::body: return 13;
    case TextStyle::callout: return 12;
    case TextStyle::subheadline: return 11;
    case TextStyle::footnote: return 10;
    case TextStyle::caption: return 10;
    case TextStyle::caption2: return 10;
    }
    // A value outside the listed styles falls back to the body size.
    return 13;
}

QFont::Weight defaultWeight(TextStyle style)
{
    // Headline is the only style drawn demi-bold by default.
    return style == TextStyle::headline ? QFont::DemiBold : QFont::Normal;
}

QFont font(TextStyle style)
{
    return font(style, defaultWeight(style));
}

QFont font(TextStyle style, QFont::Weight weight)
{
    return systemFont(pixelSize(style), weight);
}

QFont systemFont(qreal pixelSize, QFont::Weight weight, qreal tracking)
{
    QFont result = QApplication::font();
    // Rounded to whole pixels, at least 1: 10.4 gives 10 and 0.3 gives 1.
    result.setPixelSize(qMax(1, qRound(pixelSize)));
    result.setWeight(weight);
    // Zero tracking leaves the application font's letter spacing as it is; any other value is in
    // pixels.
    if (tracking != 0)
        result.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return result;
}

} // namespace TextStyles
