#pragma once

#include "model/FileItem.h"

#include <QHash>
#include <QIcon>

#include <functional>

// The icons of file types, one per type ever shown, never evicted (there
// are only so many types). The icons come from the pinned icon theme; a
// test can give its own source to count the look-ups.
class IconCache
{
public:
    using Source = std::function<QIcon(const QString &mimeType)>;

    explicit IconCache(Source source = themeIcon);

    static IconCache &shared();

    // The type an item is shown with: a link's, a folder's, its content
    // type, else generic data.
    static QString iconType(const FileItem &item);
    QIcon icon(const FileItem &item);
    QIcon icon(const QString &mimeType);

    // The pinned theme's icon for a type, its generic icon, else the
    // generic document's.
    static QIcon themeIcon(const QString &mimeType);

private:
    Source m_source;
    QHash<QString, QIcon> m_cache;
};
