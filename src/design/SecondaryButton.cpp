#include "SecondaryButton.h"

#include "Appearance.h"
#include "ButtonPainting.h"
#include "Painting.h"
#include "Palette.h"
#include "TextStyle.h"

#include <QFocusEvent>
#include <QPainter>

SecondaryButton::SecondaryButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
    setCursor(Qt::PointingHandCursor);
    setFullWidth(false);
}

void SecondaryButton::setFullWidth(bool fullWidth)
{
    m_fullWidth = fullWidth;
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
}

void SecondaryButton::setCompact(bool compact)
{
    m_compact = compact;
    updateGeometry();
    update();
}

void SecondaryButton::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    updateGeometry();
    update();
}

QFont SecondaryButton::labelFont() const
{
    return TextStyles::font(m_compact ? TextStyle::callout : TextStyle::body, QFont::Medium);
}

QSize SecondaryButton::sizeHint() const
{
    const int inset = m_compact ? 12 : 18;
    return QSize(ButtonPainting::labelSize(labelFont(), text(), m_symbol).width() + 2 * inset, m_compact ? 28 : 38);
}

QSize SecondaryButton::minimumSizeHint() const
{
    return sizeHint();
}

void SecondaryButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    Painting::fill(painter, Painting::roundedRect(rect(), 10), resolved(isDown() ? Palette::pressedFill : Palette::surface));
    Painting::strokeInside(painter, rect(), 10, resolved(Palette::hairline));
    const int inset = m_compact ? 12 : 18;
    ButtonPainting::paintLabel(painter, rect().adjusted(inset, 0, -inset, 0), labelFont(), text(), m_symbol,
                               resolved(Palette::ink, isEnabled() ? 1.0 : 0.4));
    ButtonPainting::paintFocusRing(painter, *this, 10, resolved(Palette::accent));
}

void SecondaryButton::focusInEvent(QFocusEvent *event)
{
    setProperty("keyboardFocus", event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason);
    QPushButton::focusInEvent(event);
}
