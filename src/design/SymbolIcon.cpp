/*
 * Renders a symbol once into a 16 px icon at device ratio 2, a 32 px image. For actions and
 * buttons it renders the icon again in the same colour at each appearance change.
 */
#include "SymbolIcon.h"

#include "Appearance.h"
#include "Symbols.h"

#include <QAbstractButton>
#include <QAction>
#include <QPixmap>

namespace SymbolIcon {

QIcon make(const QString &symbol, const AppearanceColor &color)
{
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(Symbols::tinted(symbol, 16, resolved(color), 2.0)));
    return icon;
}

void set(QAction *action, const QString &symbol, const AppearanceColor &color)
{
    action->setIcon(make(symbol, color));
    // The action or button is the connection's context, so the re-tinting stops when it is
    // destroyed.
    QObject::connect(&Appearance::shared(), &Appearance::changed, action,
                     [action, symbol, color] { action->setIcon(make(symbol, color)); });
}

void set(QAbstractButton *button, const QString &symbol, const AppearanceColor &color)
{
    button->setIcon(make(symbol, color));
    QObject::connect(&Appearance::shared(), &Appearance::changed, button,
                     [button, symbol, color] { button->setIcon(make(symbol, color)); });
}

} // namespace SymbolIcon
