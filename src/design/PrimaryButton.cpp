#include "PrimaryButton.h"

#include "Appearance.h"
#include "ButtonPainting.h"
#include "Painting.h"
#include "Palette.h"
#include "TextStyle.h"

#include <QFocusEvent>
#include <QPainter>

PrimaryButton::PrimaryButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
    , m_tint(Palette::accent)
{
    setCursor(Qt::PointingHandCursor);
    setFullWidth(false);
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
    const qreal opacity = !enabled ? 0.13 : (isDown() ? 0.82 : 1.0);
    Painting::fill(painter, Painting::roundedRect(rect(), 10), resolved(m_tint, opacity));
    const QColor label = enabled ? QColor(Qt::white) : resolved(m_tint, 0.6);
    const int inset = m_compact ? 12 : 20;
    ButtonPainting::paintLabel(painter, rect().adjusted(inset, 0, -inset, 0), labelFont(), text(), m_symbol, label);
    ButtonPainting::paintFocusRing(painter, *this, 10, resolved(Palette::accentSoft));
}
