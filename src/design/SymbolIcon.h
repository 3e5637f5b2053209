#pragma once

#include "model/AppearanceColor.h"

#include <QIcon>
#include <QString>

class QAction;
class QAbstractButton;

// A symbol as an icon for Qt's own buttons, menus and toolbars, tinted in a
// palette colour. Qt does not tint icons: the setters give the icon again in
// the new colour whenever the appearance changes.
namespace SymbolIcon {
QIcon make(const QString &symbol, const AppearanceColor &color);
void set(QAction *action, const QString &symbol, const AppearanceColor &color);
void set(QAbstractButton *button, const QString &symbol, const AppearanceColor &color);
} // namespace SymbolIcon
