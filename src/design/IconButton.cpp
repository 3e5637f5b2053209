/*
 * Draws a fixed 28 by 28 button: a rounded pressed fill while it is held down, its symbol in
 * secondary ink, then the focus ring. The label is kept only as text, tooltip and accessible name.
 */
#include "IconButton.h"

#include "Appearance.h"
#include "ButtonPainting.h"
#include "FocusRing.h"
#include "Painting.h"
#include "Palette.h"
#include "Symbols.h"

#include <QPainter>

IconButton::IconButton(const QString &symbol, const QString &label, QWidget *parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
{
    setText(label);
    setToolTip(label);
    setAccessibleName(label);
    setFixedSize(28, 28);
    setCursor(Qt::PointingHandCursor);
    // Tab focus only, so clicking the button does not take focus from another widget.
    setFocusPolicy(Qt::TabFocus);
    FocusRing::install();
}

void IconButton::setSymbol(const QString &symbol)
{
    // Only a repaint is needed, because the size is fixed.
    m_symbol = symbol;
    update();
}

QSize IconButton::sizeHint() const
{
    return QSize(28, 28);
}

void IconButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (isDown())
        Painting::fill(painter, Painting::roundedRect(rect(), 7), resolved(Palette::pressedFill));
    Symbols::paint(painter, rect(), m_symbol, resolved(Palette::inkSecondary), Symbols::sideForFontSize(13));
    ButtonPainting::paintFocusRing(painter, *this, 7, resolved(Palette::accent));
}
