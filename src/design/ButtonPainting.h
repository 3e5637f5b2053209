#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QSize>
#include <QString>

class QAbstractButton;
class QPainter;

// What the three button looks share: the label (an optional symbol, then
// the text) centred in the button, and the keyboard focus ring.
namespace ButtonPainting {
constexpr int symbolGap = 6;

QSize labelSize(const QFont &font, const QString &text, const QString &symbol);
void paintLabel(QPainter &painter, const QRectF &rect, const QFont &font, const QString &text,
                const QString &symbol, const QColor &color);
// A ring inside the edge while the button shows it has the focus (FocusRing).
void paintFocusRing(QPainter &painter, const QAbstractButton &button, qreal radius, const QColor &color);
} // namespace ButtonPainting
