/*
 * Builds the shared shapes, a smooth-cornered rounded rectangle and a capsule. It fills or strokes
 * them with antialiasing between save and restore, so the caller's painter state is kept. The
 * inside strokes shrink the rectangle and the radius by half the pen width, so the stroke's outer
 * edge lands on the given rectangle. blend mixes the red, green and blue channels of the light and
 * dark values separately.
 */
#include "Painting.h"

#include <QPainter>

#include <algorithm>

namespace Painting {

QPainterPath roundedRect(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    // The radius is clamped to half the shorter side; zero or less gives a plain rectangle.
    const qreal r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    if (r <= 0) {
        path.addRect(rect);
        return path;
    }
    // Each corner starts 1.28 r from it and bends with cubic curves whose
    // handles lie on the edges, which has no visible kink where the straight
    // edge meets the curve (unlike a circular arc).
    const qreal extent = std::min(r * 1.28, std::min(rect.width(), rect.height()) / 2);
    // Capped at half the shorter side so that opposite corners never overlap. Example: r 10 asked
    // of a 40 by 16 rectangle is clamped to 8, so extent is min(10.24, 8) = 8 and the handles are
    // 4.4.
    const qreal handle = extent * 0.55;
    const qreal l = rect.left(), t = rect.top(), rr = rect.right(), b = rect.bottom();
    // Drawn clockwise from the start of the top edge; each cubicTo puts its two handles on the two
    // edges that meet at that corner.
    path.moveTo(l + extent, t);
    path.lineTo(rr - extent, t);
    path.cubicTo(rr - extent + handle, t, rr, t + extent - handle, rr, t + extent);
    path.lineTo(rr, b - extent);
    path.cubicTo(rr, b - extent + handle, rr - extent + handle, b, rr - extent, b);
    path.lineTo(l + extent, b);
    path.cubicTo(l + extent - handle, b, l, b - extent + handle, l, b - extent);
    path.lineTo(l, t + extent);
    path.cubicTo(l, t + extent - handle, l + extent - handle, t, l + extent, t);
    path.closeSubpath();
    return path;
}

QPainterPath capsule(const QRectF &rect)
{
    QPainterPath path;
    const qreal r = std::min(rect.width(), rect.height()) / 2;
    // A radius of half the shorter side gives fully round ends, and a square becomes a circle.
    path.addRoundedRect(rect, r, r);
    return path;
}

void fill(QPainter &painter, const QPainterPath &path, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(path);
    painter.restore();
}

namespace {
void strokePath(QPainter &painter, const QPainterPath &path, const QColor &color, qreal width)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}
} // namespace

void strokeInside(QPainter &painter, const QRectF &rect, qreal radius, const QColor &color, qreal width)
{
    const qreal half = width / 2;
    // Example: width 1 and radius 10 stroke a rectangle inset by 0.5 with radius 9.5, so the line
    // covers exactly the outermost pixel inside the edge.
    strokePath(painter, roundedRect(rect.adjusted(half, half, -half, -half), std::max(0.0, radius - half)), color, width);
}

void strokeCapsuleInside(QPainter &painter, const QRectF &rect, const QColor &color, qreal width)
{
    const qreal half = width / 2;
    strokePath(painter, capsule(rect.adjusted(half, half, -half, -half)), color, width);
}

AppearanceColor blend(const AppearanceColor &from, const AppearanceColor &to, qreal t)
{
    // A t outside 0 to 1 is clamped, so t 0 gives from and t 1 gives to.
    t = std::clamp(t, 0.0, 1.0);
    const auto mix = [t](quint32 a, quint32 b) {
        quint32 result = 0;
        for (int shift : {16, 8, 0}) {
            const int x = int((a >> shift) & 0xFF), y = int((b >> shift) & 0xFF);
            // Only the three low bytes are rebuilt, so any bits above them are dropped. Example:
            // channels 0x00 and 0xFF at t 0.5 give qRound(127.5) = 128.
            result |= quint32(qRound(x + (y - x) * t)) << shift;
        }
        return result;
    };
    return AppearanceColor(mix(from.light(), to.light()), mix(from.dark(), to.dark()));
}

} // namespace Painting
