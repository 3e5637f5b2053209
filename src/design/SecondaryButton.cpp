/*
 * Paints an outlined button: a surface fill (the pressed fill while held), a 1-point hairline
 * border inside its radius-10 shape, the ink label dimmed to 0.4 when disabled, then the focus
 * ring in accent.
 */
#include "SecondaryButton.h"

#include "Appearance.h"
#include "ButtonPainting.h"
#include "Painting.h"
#include "Palette.h"

#include <QPainter>

SecondaryButton::SecondaryButton(const QString &text, QWidget *parent)
    : ActionButton(text, QFont::Medium, 18, parent)
{
}

void SecondaryButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    Painting::fill(painter, Painting::roundedRect(rect(), 10), resolved(isDown() ? Palette::pressedFill : Palette::surface));
    Painting::strokeInside(painter, rect(), 10, resolved(Palette::hairline));
    ButtonPainting::paintLabel(painter, rect().adjusted(inset(), 0, -inset(), 0), labelFont(), text(), symbol(),
                               resolved(Palette::ink, isEnabled() ? 1.0 : 0.4));
    ButtonPainting::paintFocusRing(painter, *this, 10, resolved(Palette::accent));
}
