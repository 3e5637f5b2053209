/*
 * Sizes and draws a capsule tag: 12 points of padding on each side, then a mark (a 7-point dot or
 * a symbol at caption size) with a 6-point gap, then the text in callout font. The height is 5
 * points above and below the taller of the text and the mark. sizeHint and paintEvent use the same
 * markWidth and padding, so the text drawn fits the hinted width. A dot tag draws its text in
 * secondary ink; a symbol or plain tag uses the tint's text colour.
 */
#include "Pill.h"

#include "Appearance.h"
#include "Painting.h"
#include "Palette.h"
#include "Symbols.h"
#include "TextStyle.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace {
constexpr qreal dotSide = 7;
constexpr qreal gap = 6;

qreal markWidth(bool dot, const QString &symbol)
{
    // A dot wins over a symbol; with neither there is no mark and no gap.
    if (dot)
        return dotSide;
    if (!symbol.isEmpty())
        return Symbols::sideForFontSize(TextStyles::pixelSize(TextStyle::caption));
    return 0;
}
} // namespace

Pill::Pill(const QString &text, const QString &symbol, const AppearanceColor &tint, bool dot, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_symbol(symbol)
    , m_tint(tint)
    , m_dot(dot)
{
    // Fixed both ways, so the pill always keeps its hinted size.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void Pill::setText(const QString &text)
{
    m_text = text;
    setAccessibleName(text);
    // The width depends on the text, so the layout must ask for the size again; setTint changes
    // only colour and just repaints.
    updateGeometry();
    update();
}

void Pill::setTint(const AppearanceColor &tint)
{
    m_tint = tint;
    update();
}

QSize Pill::sizeHint() const
{
    const QFontMetricsF metrics(TextStyles::font(TextStyle::callout));
    const qreal mark = markWidth(m_dot, m_symbol);
    // Example: no mark and a text 50 wide give 12 + 50 + 12 = 74.
    const qreal width = 12 + mark + (mark > 0 ? gap : 0) + metrics.horizontalAdvance(m_text) + 12;
    const qreal height = 5 + std::max(metrics.height(), mark) + 5;
    return QSize(int(std::ceil(width)), int(std::ceil(height)));
}

void Pill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF bounds = rect();
    Painting::fill(painter, Painting::capsule(bounds), resolved(Palette::surface));
    Painting::strokeCapsuleInside(painter, bounds, resolved(Palette::hairline));

    const QColor textColor = resolved(m_dot ? Palette::inkSecondary : Palette::textColor(m_tint));
    qreal x = 12;
    const qreal mark = markWidth(m_dot, m_symbol);
    if (m_dot) {
        QPainterPath circle;
        // Centred vertically in the bounds, starting at x 12.
        circle.addEllipse(QRectF(x, bounds.center().y() - dotSide / 2, dotSide, dotSide));
        Painting::fill(painter, circle, resolved(m_tint));
    } else if (!m_symbol.isEmpty()) {
        Symbols::paint(painter, QRectF(x, 0, mark, bounds.height()), m_symbol, resolved(m_tint), mark);
    }
    if (mark > 0)
        x += mark + gap;
    painter.setFont(TextStyles::font(TextStyle::callout));
    painter.setPen(textColor);
    painter.drawText(QRectF(x, 0, bounds.width() - x, bounds.height()), Qt::AlignLeft | Qt::AlignVCenter, m_text);
}
