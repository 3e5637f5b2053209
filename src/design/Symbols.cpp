/*
 * Turns symbol names into tinted images. The name table gives a theme icon or a bundled SVG, and
 * filePath resolves that to a file, falling back to the generic one. mask renders the file into a
 * cached square alpha image, tinted colours a copy of it, and paint draws it centred. The theme
 * folder and the mask cache are process-wide statics. Changing the folder empties the cache, since
 * the theme masks were drawn from the old folder's files.
 */
#include "Symbols.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace Symbols {
namespace {

// Symbol name → the theme's icon (folder/name, without "-symbolic.svg"), or
// ":name" for one of our own SVGs.
const QHash<QString, QString> &table()
{
    // Built once, on the first call. Several names share one target, such as lock and lock.fill.
    static const QHash<QString, QString> names = {
        {QStringLiteral("archivebox.fill"), QStringLiteral("mimetypes/package-x-generic")},
        {QStringLiteral("arrow.down.circle.fill"), QStringLiteral(":arrow.down.circle.fill")},
        {QStringLiteral("arrow.down.doc"), QStringLiteral("actions/document-save")},
        {QStringLiteral("arrow.up.left.and.arrow.down.right"), QStringLiteral("actions/view-fullscreen")},
        {QStringLiteral("briefcase.fill"), QStringLiteral(":briefcase.fill")},
        {QStringLiteral("building.columns.fill"), QStringLiteral(":building.columns.fill")},
        {QStringLiteral("chart.bar"), QStringLiteral(":chart.bar")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral(":checkmark.circle.fill")},
        {QStringLiteral("chevron.left"), QStringLiteral("ui/pan-start")},
        {QStringLiteral("chevron.right"), QStringLiteral("ui/pan-end")},
        {QStringLiteral("circle.dashed"), QStringLiteral(":circle.dashed")},
        {QStringLiteral("circle.lefthalf.filled"), QStringLiteral(":circle.lefthalf.filled")},
        {QStringLiteral("creditcard.fill"), QStringLiteral(":creditcard.fill")},
        {QStringLiteral("cross.case.fill"), QStringLiteral(":cross.case.fill")},
        {QStringLiteral("doc"), QStringLiteral("mimetypes/text-x-generic")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("actions/edit-copy")},
        {QStringLiteral("doc.text.fill"), QStringLiteral("mimetypes/x-office-document")},
        {QStringLiteral("ellipsis"), QStringLiteral("actions/view-more-horizontal")},
        {QStringLiteral("exclamationmark.circle.fill"), QStringLiteral(":exclamationmark.circle.fill")},
        {QStringLiteral("exclamationmark.triangle"), QStringLiteral("status/dialog-warning")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("status/dialog-warning")},
        {QStringLiteral("externaldrive"), QStringLiteral("devices/drive-harddisk-usb")},
        {QStringLiteral("externaldrive.badge.questionmark"), QStringLiteral("devices/drive-removable-media")},
        {QStringLiteral("eye"), QStringLiteral("actions/view-reveal")},
        {QStringLiteral("film.fill"), QStringLiteral("mimetypes/video-x-generic")},
        {QStringLiteral("folder"), QStringLiteral("places/folder")},
        {QStringLiteral("folder.badge.plus"), QStringLiteral("actions/folder-new")},
        {QStringLiteral("folder.fill"), QStringLiteral("places/folder")},
        {QStringLiteral("gearshape"), QStringLiteral("emblems/emblem-system")},
        {QStringLiteral("graduationcap.fill"), QStringLiteral(":graduationcap.fill")},
        {QStringLiteral("hand.raised.fill"), QStringLiteral("legacy/preferences-system-privacy")},
        {QStringLiteral("heart.fill"), QStringLiteral("emblems/emblem-favorite")},
        {QStringLiteral("house.fill"), QStringLiteral("places/user-home")},
        {QStringLiteral("icloud"), QStringLiteral("places/folder-remote")},
        {QStringLiteral("info.circle"), QStringLiteral(":info.circle")},
        {QStringLiteral("info.circle.fill"), QStringLiteral(":info.circle.fill")},
        {QStringLiteral("internaldrive"), QStringLiteral("devices/drive-harddisk")},
        {QStringLiteral("key"), QStringLiteral("status/dialog-password")},
        {QStringLiteral("key.fill"), QStringLiteral("status/dialog-password")},
        {QStringLiteral("list.bullet"), QStringLiteral("actions/view-list-bullet")},
        {QStringLiteral("lock"), QStringLiteral("status/changes-prevent")},
        {QStringLiteral("lock.display"), QStringLiteral("devices/video-display")},
        {QStringLiteral("lock.fill"), QStringLiteral("status/changes-prevent")},
        {QStringLiteral("lock.open"), QStringLiteral("status/changes-allow")},
        {QStringLiteral("lock.shield"), QStringLiteral("status/security-high")},
        {QStringLiteral("lock.shield.fill"), QStringLiteral("status/security-high")},
        {QStringLiteral("magnifyingglass"), QStringLiteral("actions/system-search")},
        {QStringLiteral("minus.circle"), QStringLiteral(":minus.circle")},
        {QStringLiteral("moon"), QStringLiteral("status/weather-clear-night")},
        {QStringLiteral("music.note"), QStringLiteral("mimetypes/audio-x-generic")},
        {QStringLiteral("person.2"), QStringLiteral("legacy/system-users")},
        {QStringLiteral("person.fill"), QStringLiteral("status/avatar-default")},
        {QStringLiteral("photo.fill"), QStringLiteral("mimetypes/image-x-generic")},
        {QStringLiteral("plus"), QStringLiteral("actions/list-add")},
        {QStringLiteral("power"), QStringLiteral("actions/system-shutdown")},
        {QStringLiteral("questionmark.circle.fill"), QStringLiteral(":questionmark.circle.fill")},
        {QStringLiteral("rectangle.grid.1x2"), QStringLiteral("actions/view-dual")},
        {QStringLiteral("slider.horizontal.3"), QStringLiteral(":slider.horizontal.3")},
        {QStringLiteral("square.and.arrow.down"), QStringLiteral("actions/document-save")},
        {QStringLiteral("square.grid.2x2"), QStringLiteral("actions/view-grid")},
        {QStringLiteral("star.fill"), QStringLiteral("status/starred")},
        {QStringLiteral("timer"), QStringLiteral("status/alarm")},
        {QStringLiteral("touchid"), QStringLiteral("devices/auth-fingerprint")},
        {QStringLiteral("trash"), QStringLiteral("places/user-trash")},
        {QStringLiteral("wifi.slash"), QStringLiteral("status/network-wireless-offline")},
        {QStringLiteral("xmark"), QStringLiteral("ui/window-close")},
        {QStringLiteral("xmark.app"), QStringLiteral("actions/application-exit")},
    };
    return names;
}

QString pathOf(const QString &target)
{
    // ":briefcase.fill" becomes ":/design/symbols/briefcase.fill.svg" in the resources.
    // "places/folder" becomes "<folder>/places/folder-symbolic.svg" under the current theme
    // folder.
    if (target.startsWith(QLatin1Char(':')))
        return QStringLiteral(":/design/symbols/%1.svg").arg(target.mid(1));
    return QStringLiteral("%1/%2-symbolic.svg").arg(themeFolder(), target);
}

QString genericPath()
{
    // The bundled generic drawing; whether the file exists is not checked.
    return pathOf(QStringLiteral(":generic"));
}

QString &themeFolderSetting()
{
    // setThemeFolder assigns to this static through the returned reference.
    static QString folder = QStringLiteral("/usr/share/icons/Adwaita/scalable");
    return folder;
}

QHash<QString, QImage> &maskCache()
{
    // One image per name and device size, kept until setThemeFolder clears it.
    static QHash<QString, QImage> cache;
    return cache;
}

} // namespace

QString themeFolder()
{
    return themeFolderSetting();
}

void setThemeFolder(const QString &folder)
{
    themeFolderSetting() = folder;
    maskCache().clear();
}

QStringList knownNames()
{
    // Sorted, since a hash's key order is arbitrary.
    QStringList names = table().keys();
    names.sort();
    return names;
}

bool isKnown(const QString &name)
{
    // True for any name in the table, even if its file is missing and it draws the generic symbol.
    return table().contains(name);
}

QString filePath(const QString &name)
{
    const auto found = table().constFind(name);
    // An unknown name goes straight to the generic drawing.
    if (found == table().constEnd())
        return genericPath();
    const QString path = pathOf(*found);
    // A theme that lost an icon still draws something.
    return QFile::exists(path) ? path : genericPath();
}

QImage mask(const QString &name, int pixels, qreal devicePixelRatio)
{
    // Counts device pixels, at least 1. For example 16 px at ratio 1.5 gives 24, cached under
    // "lock@24" for the lock.
    const int device = std::max(1, int(std::ceil(pixels * devicePixelRatio)));
    const QString key = QStringLiteral("%1@%2").arg(name).arg(device);
    QHash<QString, QImage> &cache = maskCache();
    // A hit returns the shared cached image; tinted detaches it before painting on it.
    if (const auto found = cache.constFind(key); found != cache.constEnd())
        return *found;

    // Premultiplied ARGB, cleared to transparent, so only the drawing's strokes carry alpha.
    QImage image(device, device, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // A missing file or an invalid SVG leaves the image fully transparent, and that blank mask is
    // cached too.
    QSvgRenderer renderer(filePath(name));
    if (renderer.isValid()) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Keep the drawing's proportions, centred in the square.
        QSizeF size = renderer.defaultSize();
        // A drawing with no size of its own is treated as 16 by 16.
        if (size.isEmpty())
            size = QSizeF(16, 16);
        // For example, a 16 by 12 drawing in a 24 px square scales to 24 by 18 and is drawn 3 px
        // from the top.
        size.scale(device, device, Qt::KeepAspectRatio);
        renderer.render(&painter, QRectF(QPointF((device - size.width()) / 2, (device - size.height()) / 2), size));
    }
    // This runs after the painter above has ended. The ratio makes the image's logical size
    // `pixels` again.
    image.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, image);
    return image;
}

QImage tinted(const QString &name, int pixels, const QColor &color, qreal devicePixelRatio)
{
    QImage image = mask(name, pixels, devicePixelRatio);
    // Copies the pixels, so the painting below does not alter the cached mask.
    image.detach();
    QPainter painter(&image);
    // Source-in keeps the mask's alpha and replaces every colour with the given one.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // The rect is in logical units because of the image's ratio: a 24 px image at 1.5 needs 16 by
    // 16.
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(image.size()) / devicePixelRatio), color);
    return image;
}

qreal sideForFontSize(qreal pixelSize)
{
    // A 13 px font gives a 14.95 px side.
    return pixelSize * 1.15;
}

void paint(QPainter &painter, const QRectF &rect, const QString &name, const QColor &color, qreal side)
{
    // The side rounds to whole logical pixels, at least 1, so 19.32 draws at 19.
    const int pixels = std::max(1, int(std::round(side)));
    // A painter with no device falls back to ratio 1.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Each draw tints a fresh copy and only the untinted mask is cached, so the colour can change
    // from draw to draw without clearing anything.
    const QImage image = tinted(name, pixels, color, ratio);
    // Centred on the rect's centre: an 18 by 15 rect at the origin with 15 px gives a square at
    // (1.5, 0).
    const QRectF target(rect.center() - QPointF(pixels / 2.0, pixels / 2.0), QSizeF(pixels, pixels));
    // Saving and restoring leaves the caller's render hints as they were.
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    painter.restore();
}

} // namespace Symbols
