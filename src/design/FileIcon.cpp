/*
 * A fixed-size widget that draws a file type's icon from the shared IconCache; the static paint
 * lets other views draw the same icon into any rectangle.
 */
#include "FileIcon.h"

#include "DecorativeAccessibility.h"

#include "IconCache.h"

#include <QPainter>

#include <cmath>

FileIcon::FileIcon(const FileItem &item, qreal size, QWidget *parent)
    : QWidget(parent)
    , m_item(item)
{
    installDecorativeAccessibility();
    // Rounded to whole pixels: a size of 15.6 gives a 16×16 widget.
    setFixedSize(int(std::round(size)), int(std::round(size)));
}

void FileIcon::setItem(const FileItem &item)
{
    m_item = item;
    update();
}

void FileIcon::paint(QPainter &painter, const QRectF &rect, const FileItem &item)
{
    // The icon is requested at device pixels, so a 16-point rectangle on a 2× screen gets a
    // 32-pixel image; with no device the ratio is 1.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QSize pixels = (rect.size() * ratio).toSize();
    const QPixmap pixmap = IconCache::shared().icon(item).pixmap(pixels);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The pixmap is scaled into the rectangle, since the icon may return a size other than the one
    // asked for.
    painter.drawPixmap(rect, pixmap, QRectF(pixmap.rect()));
    painter.restore();
}

void FileIcon::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, rect(), m_item);
}
