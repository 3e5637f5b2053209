#include "PrimaryButton.h"

#include "ButtonPainting.h"
#include "TextStyle.h"

#include <QFocusEvent>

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

void PrimaryButton::focusInEvent(QFocusEvent *event)
{
    setProperty("keyboardFocus", event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason);
    QPushButton::focusInEvent(event);
}
