/*
 * A proxy style that draws the accent ring as the focus indicator of buttons and combo boxes,
 * shown by FocusRing's rule; the constructor installs the focus watch that rule needs. Every other
 * primitive and complex control is passed to the base style unchanged.
 */
#include "FocusStyle.h"

#include "Appearance.h"
#include "FocusRing.h"
#include "Painting.h"
#include "Palette.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QPainter>
#include <QStyleOption>

namespace {
constexpr qreal ringRadius = 5;

// The controls that show our ring; an item view marks its current item by
// the selection instead.
bool takesTheRing(const QWidget *widget)
{
    return qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QComboBox *>(widget);
}

void paintRing(QPainter *painter, const QRectF &rect)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    Painting::strokeInside(*painter, rect, ringRadius, resolved(Palette::accent), 2.0);
    painter->restore();
}
} // namespace

FocusStyle::FocusStyle(QStyle *base)
    : QProxyStyle(base)
{
    FocusRing::install();
}

void FocusStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                               const QWidget *widget) const
{
    // The base's focus rectangle is suppressed for every widget; only buttons and combo boxes get
    // the ring in its place.
    if (element == PE_FrameFocusRect) {
        if (takesTheRing(widget) && FocusRing::isShown(*widget))
            paintRing(painter, QRectF(option->rect).adjusted(-1, -1, 1, 1));
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void FocusStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                    const QWidget *widget) const
{
    if (control != CC_ComboBox) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    // Fusion's own outline left out, ours drawn over the box.
    QStyleOptionComboBox box = *qstyleoption_cast<const QStyleOptionComboBox *>(option);
    // Clearing these flags stops the base style from drawing its own focus outline on the combo
    // box.
    box.state &= ~(State_HasFocus | State_KeyboardFocusChange);
    QProxyStyle::drawComplexControl(control, &box, painter, widget);
    // The ring traces the whole box and is drawn after it, so it lies on top.
    if (widget && FocusRing::isShown(*widget))
        paintRing(painter, option->rect);
}
