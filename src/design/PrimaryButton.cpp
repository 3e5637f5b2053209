#include "PrimaryButton.h"

#include "Appearance.h"
#include "ButtonPainting.h"
#include "Painting.h"
#include "Palette.h"

#include <QPainter>

PrimaryButton::PrimaryButton(const QString &text, QWidget *parent)
    : ActionButton(text, QFont::DemiBold, 20, parent)
    , m_tint(Palette::accent)
{
}

void PrimaryButton::setTint(const AppearanceColor &tint)
{
    m_tint = tint;
    update();
}

void PrimaryButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const bool enabled = isEnabled();
    // Under its white label the tint's light value, in both appearances:
    // white on the dark values (the accent's, the alert's) reads at 3:1.
    const auto light = AppearanceColor::Match::light;
    if (enabled)
        Painting::fill(painter, Painting::roundedRect(rect(), 10), resolved(m_tint, light, isDown() ? 0.82 : 1.0));
    else
        Painting::fill(painter, Painting::roundedRect(rect(), 10), resolved(m_tint, 0.13));
    const QColor label = enabled ? QColor(Qt::white) : resolved(m_tint, 0.6);
    ButtonPainting::paintLabel(painter, rect().adjusted(inset(), 0, -inset(), 0), labelFont(), text(), symbol(), label);
    ButtonPainting::paintFocusRing(painter, *this, 10, resolved(Palette::accentSoft, light));
}
