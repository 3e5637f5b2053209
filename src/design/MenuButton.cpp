/*
 * Paints the tool button through the style as usual after clearing the HasMenu feature, so no menu
 * arrow is drawn while the menu still opens.
 */
#include "MenuButton.h"

#include <QStyleOptionToolButton>
#include <QStylePainter>

void MenuButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    option.features &= ~QStyleOptionToolButton::HasMenu;
    painter.drawComplexControl(QStyle::CC_ToolButton, option);
}
