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

void PrimaryButton::setFullWidth(bool fullWidth)
{
    m_fullWidth = fullWidth;
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
}

void PrimaryButton::setCompact(bool compact)
{
    m_compact = compact;
    updateGeometry();
    update();
}

void PrimaryButton::setTint(const AppearanceColor &tint)
{
    m_tint = tint;
    update();
}

void PrimaryButton::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    updateGeometry();
    update();
}

QFont PrimaryButton::labelFont() const
{
    return TextStyles::font(m_compact ? TextStyle::callout : TextStyle::body, QFont::DemiBold);
}

QSize PrimaryButton::sizeHint() const
{
    const int inset = m_compact ? 12 : 20;
    return QSize(ButtonPainting::labelSize(labelFont(), text(), m_symbol).width() + 2 * inset, m_compact ? 28 : 38);
}

QSize PrimaryButton::minimumSizeHint() const
{
    return sizeHint();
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

void PrimaryButton::focusInEvent(QFocusEvent *event)
{
    setProperty("keyboardFocus", event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason);
    QPushButton::focusInEvent(event);
}
