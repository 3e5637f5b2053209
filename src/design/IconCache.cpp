/*
 * Maps file items to a MIME type name and caches one icon per name, fetched once through a
 * replaceable source. The default source, themeIcon, reads PNG files of the Adwaita theme from
 * fixed paths and gathers every size found into one QIcon. When nothing is found it falls back
 * from the type's icon to its generic icon, then to the generic application and text icons.
 */
#include "IconCache.h"

#include <QFile>
#include <QMimeDatabase>

namespace {
const QString symlinkType = QStringLiteral("inode/symlink");
const QString folderType = QStringLiteral("inode/directory");
const QString dataType = QStringLiteral("application/octet-stream");

// The theme's full-colour icons, read by path like the symbols.
QIcon iconNamed(const QString &name)
{
    QIcon icon;
    // Every size and context found is added to the same icon; finding none gives a null icon,
    // which callers test with isNull.
    for (int size : {16, 24, 32, 48, 64, 96, 256}) {
        for (const char *context : {"mimetypes", "places", "devices"}) {
            const QString path = QStringLiteral("/usr/share/icons/Adwaita/%1x%1/%2/%3.png").arg(size).arg(QLatin1String(context), name);
            if (QFile::exists(path))
                icon.addFile(path, QSize(size, size));
        }
    }
    return icon;
}
} // namespace

IconCache::IconCache(Source source)
    : m_source(std::move(source))
{
}

IconCache &IconCache::shared()
{
    // A function-local static, built on first use with the theme source and shared by all callers.
    static IconCache cache;
    return cache;
}

QString IconCache::iconType(const FileItem &item)
{
    // Order matters: a link shows as a link even when it points to a folder, and a folder shows as
    // a folder before any content type.
    if (item.isSymbolicLink)
        return symlinkType;
    if (item.isPlainFolder())
        return folderType;
    // A missing, invalid or default content type falls to application/octet-stream.
    if (item.contentType && item.contentType->isValid() && !item.contentType->isDefault())
        return item.contentType->name();
    return dataType;
}

QIcon IconCache::icon(const FileItem &item)
{
    return icon(iconType(item));
}

QIcon IconCache::icon(const QString &mimeType)
{
    if (const auto found = m_cache.constFind(mimeType); found != m_cache.constEnd())
        return *found;
    // A null icon from the source is cached too, so a type without an icon is not looked up again.
    const QIcon result = m_source(mimeType);
    m_cache.insert(mimeType, result);
    return result;
}

QIcon IconCache::themeIcon(const QString &mimeType)
{
    if (mimeType == symlinkType) {
        // Adwaita has no link icon of its own: a link shows as a file.
        QIcon icon = iconNamed(QStringLiteral("inode-symlink"));
        return icon.isNull() ? iconNamed(QStringLiteral("text-x-generic")) : icon;
    }
    if (mimeType == folderType)
        return iconNamed(QStringLiteral("folder"));
    const QMimeType type = QMimeDatabase().mimeTypeForName(mimeType);
    for (const QString &name : {type.iconName(), type.genericIconName()}) {
        // An empty icon name is skipped rather than looked up as a file.
        if (name.isEmpty())
            continue;
        QIcon icon = iconNamed(name);
        if (!icon.isNull())
            return icon;
    }
    // Last resort: the generic application icon, else the generic text icon, which may itself be
    // null.
    return iconNamed(QStringLiteral("application-x-generic")).isNull() ? iconNamed(QStringLiteral("text-x-generic"))
                                                                     : iconNamed(QStringLiteral("application-x-generic"));
}
