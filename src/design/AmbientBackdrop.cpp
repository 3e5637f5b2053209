/*
 * Paints the backdrop into a cached image keyed by logical size, device pixel ratio and dark flag,
 * and repaints only the exposed part from it. The tint is outside the key, so setTint clears the
 * key to force a new render.
 */
#include "AmbientBackdrop.h"

#include "DecorativeAccessibility.h"

#include "Appearance.h"
#include "Palette.h"

#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>

AmbientBackdrop::AmbientBackdrop(const AppearanceColor &tint, QPointF center, QPointF gridCenter, qreal radius, QWidget *parent)
    : QWidget(parent)
    , m_tint(tint)
    , m_center(center)
    , m_gridCenter(gridCenter)
    , m_radius(radius)
{
    installDecorativeAccessibility();
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AmbientBackdrop::setTint(const AppearanceColor &tint)
{
    m_tint = tint;
    m_pictureKey.reset();
    update();
}

QList<QPointF> AmbientBackdrop::dotPositions(const QSizeF &size)
{
    QList<QPointF> positions;
    // Dots every 18 from 8 in; a width of 50 gives x at 8, 26 and 44.
    for (qreal y = 8; y < size.height(); y += 18)
        for (qreal x = 8; x < size.width(); x += 18)
            positions.append(QPointF(x, y));
    return positions;
}

void AmbientBackdrop::paintEvent(QPaintEvent *event)
{
    const Key key{size(), devicePixelRatioF(), Appearance::shared().isDark()};
    // An empty widget draws nothing and renders no picture.
    if (key.size.isEmpty())
        return;
    if (m_pictureKey != key)
        render(key);
    QPainter painter(this);
    const QRect exposed = event->rect();
    const qreal ratio = key.ratio;
    // The source is in device pixels: at ratio 2, exposed (10,10,100×50) reads (20,20,200×100).
    painter.drawImage(exposed, m_picture,
                      QRectF(exposed.x() * ratio, exposed.y() * ratio, exposed.width() * ratio, exposed.height() * ratio));
}

void AmbientBackdrop::render(const Key &key)
{
    ++m_renders;
    m_pictureKey = key;
    const QRectF bounds(QPointF(0, 0), QSizeF(key.size));
    const qreal ratio = key.ratio;
    const bool dark = key.dark;
    // Allocated in device pixels; the ratio set next lets painters use logical coordinates.
    m_picture = QImage((bounds.size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    m_picture.setDevicePixelRatio(ratio);
    QPainter painter(&m_picture);
    painter.fillRect(bounds, resolved(Palette::canvas));

    // The dots, drawn apart and masked so they fade with distance.
    QImage grid((bounds.size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    grid.setDevicePixelRatio(ratio);
    grid.fill(Qt::transparent);
    {
        QPainter dots(&grid);
        dots.setRenderHint(QPainter::Antialiasing);
        dots.setPen(Qt::NoPen);
        dots.setBrush(resolved(Palette::inkSecondary));
        for (const QPointF &corner : dotPositions(bounds.size()))
            dots.drawEllipse(QRectF(corner, QSizeF(2, 2)));
        const QPointF gridCenter(bounds.width() * m_gridCenter.x(), bounds.height() * m_gridCenter.y());
        // The mask reaches 100 past the glow's radius, so the dots fade out further than the glow.
        QRadialGradient mask(gridCenter, m_radius + 100);
        mask.setColorAt(0, Qt::black);
        mask.setColorAt(1, Qt::transparent);
        // DestinationIn keeps each dot's coverage times the mask's alpha: full at the grid centre,
        // none at the mask's edge and beyond.
        dots.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        dots.fillRect(bounds, mask);
    }
    painter.setOpacity(dark ? 0.16 : 0.20);
    painter.drawImage(QPointF(0, 0), grid);
    painter.setOpacity(1);

    const QPointF center(bounds.width() * m_center.x(), bounds.height() * m_center.y());
    QRadialGradient glow(center, m_radius);
    // The glow is stronger in dark mode, 0.16 against 0.10.
    glow.setColorAt(0, resolved(m_tint, dark ? 0.16 : 0.10));
    glow.setColorAt(1, Qt::transparent);
    painter.fillRect(bounds, glow);
}
