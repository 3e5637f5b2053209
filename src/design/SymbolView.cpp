/*
 * Draws one tinted symbol centred in a fixed frame. The frame starts as a square of the symbol's
 * side, rounded up. setSymbol and setColor only repaint.
 */
#include "SymbolView.h"

#include "DecorativeAccessibility.h"

#include "Appearance.h"
#include "Symbols.h"

#include <QPainter>

#include <cmath>

SymbolView::SymbolView(const QString &symbol, qreal fontSize, const AppearanceColor &color, QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_fontSize(fontSize)
    , m_color(color)
{
    installDecorativeAccessibility();
    // At 13 px, 13 × 1.15 = 14.95, so the frame is 15 by 15.
    const int side = int(std::ceil(Symbols::sideForFontSize(fontSize)));
    m_frame = QSize(side, side);
    setFixedSize(m_frame);
}

void SymbolView::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

void SymbolView::setColor(const AppearanceColor &color, qreal opacity)
{
    m_color = color;
    m_opacity = opacity;
    update();
}

void SymbolView::setFrameSize(const QSize &size)
{
    m_frame = size;
    setFixedSize(size);
}

QSize SymbolView::sizeHint() const
{
    return m_frame;
}

void SymbolView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The symbol's size comes from the font size, not the frame, so a wider frame only adds space
    // around it.
    Symbols::paint(painter, rect(), m_symbol, resolved(m_color, m_opacity), Symbols::sideForFontSize(m_fontSize));
}
