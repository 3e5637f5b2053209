/*
 * Paints a rounded square of fixed size, filled with the background colour, with the tinted symbol
 * centred on it.
 */
#include "SymbolTile.h"

#include "DecorativeAccessibility.h"

#include "Appearance.h"
#include "Painting.h"
#include "Symbols.h"

#include <QPainter>

#include <cmath>

SymbolTile::SymbolTile(const QString &symbol, const AppearanceColor &tint, const AppearanceColor &background, qreal size,
                       QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_tint(tint)
    , m_background(background)
    , m_size(size)
{
    installDecorativeAccessibility();
    setFixedSize(int(std::round(size)), int(std::round(size)));
}

void SymbolTile::setBackgroundOpacity(qreal opacity)
{
    m_backgroundOpacity = opacity;
    update();
}

void SymbolTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Only the background takes the opacity. The symbol's side is symbolSize scaled by 1.15, so a
    // 40 px tile draws a 19 px symbol (16.8 × 1.15 = 19.32, rounded).
    Painting::fill(painter, Painting::roundedRect(rect(), cornerRadius()), resolved(m_background, m_backgroundOpacity));
    Symbols::paint(painter, rect(), m_symbol, resolved(m_tint), Symbols::sideForFontSize(symbolSize()));
}
