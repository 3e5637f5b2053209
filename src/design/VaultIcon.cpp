#include "VaultIcon.h"

#include "DecorativeAccessibility.h"

#include "Appearance.h"
#include "Painting.h"
#include "Palette.h"
#include "Symbols.h"

#include <QPainter>

#include <cmath>

VaultIcon::VaultIcon(const QString &symbol, VaultColor color, qreal size, QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_color(color)
    , m_size(size)
{
    installDecorativeAccessibility();
    setFixedSize(int(std::round(size)), int(std::round(size)));
}

void VaultIcon::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

void VaultIcon::setColor(VaultColor color)
{
    m_color = color;
    update();
}

void VaultIcon::paint(QPainter &painter, const QRectF &rect, const QString &symbol, VaultColor color)
{
    const qreal size = std::min(rect.width(), rect.height());
    Painting::fill(painter, Painting::roundedRect(rect, size * 0.28), resolved(Palette::vaultColor(color)));
    Symbols::paint(painter, rect, symbol, Qt::white, Symbols::sideForFontSize(size * 0.52));
}

void VaultIcon::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, rect(), m_symbol, m_color);
}
