#pragma once

#include <QFont>

// The text styles the screens name, each a font of a fixed pixel size; every
// component takes its fonts from here.
enum class TextStyle { largeTitle, title, title2, title3, headline, body, callout, subheadline, footnote, caption, caption2 };

namespace TextStyles {
// The pixel size and the weight a style has when no weight is given.
int pixelSize(TextStyle style);
QFont::Weight defaultWeight(TextStyle style);

QFont font(TextStyle style);
QFont font(TextStyle style, QFont::Weight weight);
// The system font at a fixed size, with optional letter spacing in pixels.
QFont systemFont(qreal pixelSize, QFont::Weight weight, qreal tracking = 0);
} // namespace TextStyles
