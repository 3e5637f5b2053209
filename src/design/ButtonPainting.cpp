/*
 * Lays out button labels for the button looks. labelSize measures the text plus an optional symbol
 * and gap. paintLabel centres that measured block horizontally in the rect and draws the symbol,
 * then the text, left to right. paintFocusRing strokes a 2-pixel ring inside the button only when
 * FocusRing reports the ring as shown.
 */
#include "ButtonPainting.h"

#include "FocusRing.h"
#include "Painting.h"
#include "Symbols.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace ButtonPainting {

QSize labelSize(const QFont &font, const QString &text, const QString &symbol)
{
    const QFontMetricsF metrics(font);
    // The gap is added only when both a symbol and text are present, so a symbol-only label is
    // exactly one symbol wide.
    qreal width = text.isEmpty() ? 0 : metrics.horizontalAdvance(text);
    if (!symbol.isEmpty())
        width += Symbols::sideForFontSize(font.pixelSize()) + (text.isEmpty() ? 0 : symbolGap);
    return QSize(int(std::ceil(width)), int(std::ceil(metrics.height())));
}

void paintLabel(QPainter &painter, const QRectF &rect, const QFont &font, const QString &text,
                const QString &symbol, const QColor &color)
{
    const QSizeF size = labelSize(font, text, symbol);
    // The left edge of the centred block; for example, a 60-wide label in a rect centred at x 100
    // starts at 70.
    qreal x = rect.center().x() - size.width() / 2;
    if (!symbol.isEmpty()) {
        const qreal side = Symbols::sideForFontSize(font.pixelSize());
        Symbols::paint(painter, QRectF(x, rect.top(), side, rect.height()), symbol, color, side);
        x += side + symbolGap;
    }
    if (!text.isEmpty()) {
        // save and restore keep the caller's font and pen unchanged after the text is drawn.
        painter.save();
        painter.setFont(font);
        painter.setPen(color);
        painter.drawText(QRectF(x, rect.top(), rect.right() - x, rect.height()),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
        painter.restore();
    }
}

void paintFocusRing(QPainter &painter, const QAbstractButton &button, qreal radius, const QColor &color)
{
    if (!FocusRing::isShown(button))
        return;
    Painting::strokeInside(painter, button.rect(), radius, color, 2.0);
}

} // namespace ButtonPainting
