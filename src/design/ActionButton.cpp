/*
 * Sizes a push button from its label's font, text and symbol plus an inset, with the compact flag
 * choosing smaller type, inset and height.
 */
#include "ActionButton.h"

#include "ButtonPainting.h"
#include "FocusRing.h"
#include "TextStyle.h"


ActionButton::ActionButton(const QString &text, QFont::Weight weight, int inset, QWidget *parent)
    : QPushButton(text, parent)
    , m_weight(weight)
    , m_inset(inset)
{
    setCursor(Qt::PointingHandCursor);
    setFullWidth(false);
    FocusRing::install();
}

void ActionButton::setFullWidth(bool fullWidth)
{
    m_fullWidth = fullWidth;
    // Only full width lets it grow sideways; the height stays fixed.
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
}

void ActionButton::setCompact(bool compact)
{
    m_compact = compact;
    updateGeometry();
    update();
}

void ActionButton::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    updateGeometry();
    update();
}

QFont ActionButton::labelFont() const
{
    return TextStyles::font(m_compact ? TextStyle::callout : TextStyle::body, m_weight);
}

int ActionButton::inset() const
{
    return m_compact ? 12 : m_inset;
}

QSize ActionButton::sizeHint() const
{
    // Example: a 60-wide label with inset 20 gives 100×38; compact gives 60 + 24 = 84×28.
    return QSize(ButtonPainting::labelSize(labelFont(), text(), m_symbol).width() + 2 * inset(), m_compact ? 28 : 38);
}

QSize ActionButton::minimumSizeHint() const
{
    // Equal to the hint, so a layout never squeezes the label.
    return sizeHint();
}

