#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

// The symbols the screens name, each drawn from an icon of one pinned icon
// theme (Adwaita's symbolic icons, read by path so they look the same under
// every desktop) or from our own SVG where the theme has none. They are
// shapes only: we tint them with the colour given at each draw, so they
// follow the appearance. A name we do not know draws a generic symbol.
namespace Symbols {
// Where the theme's scalable icons are read from (Adwaita's, unless set).
QString themeFolder();
void setThemeFolder(const QString &folder);
// Every symbol name with a drawing of its own.
QStringList knownNames();
bool isKnown(const QString &name);
// The SVG file a name draws (the generic symbol's for an unknown name).
QString filePath(const QString &name);

// The symbol's shape at `pixels` square as an alpha mask (cached).
QImage mask(const QString &name, int pixels, qreal devicePixelRatio = 1.0);
// The symbol tinted, `side` logical pixels square, centred in `rect`.
void paint(QPainter &painter, const QRectF &rect, const QString &name, const QColor &color, qreal side);
// The side of a symbol set in a font of `pointSize` pixels.
qreal sideForFontSize(qreal pixelSize);
QImage tinted(const QString &name, int pixels, const QColor &color, qreal devicePixelRatio = 1.0);
} // namespace Symbols
