#pragma once

#include "model/AppearanceColor.h"

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

// Shapes shared by the components. Borders lie wholly inside their shape,
// so a border never makes a view larger.
namespace Painting {
// A rounded rectangle with smooth (continuous) corners.
QPainterPath roundedRect(const QRectF &rect, qreal radius);
QPainterPath capsule(const QRectF &rect);

void fill(QPainter &painter, const QPainterPath &path, const QColor &color);
// Strokes the rounded rectangle along its inside edge.
void strokeInside(QPainter &painter, const QRectF &rect, qreal radius, const QColor &color, qreal width = 1.0);
void strokeCapsuleInside(QPainter &painter, const QRectF &rect, const QColor &color, qreal width = 1.0);

// The colour a fraction `t` of the way from `from` to `to`, in each
// appearance: what a view draws while it passes between two looks.
AppearanceColor blend(const AppearanceColor &from, const AppearanceColor &to, qreal t);
} // namespace Painting
