#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Remembers where a file is, so that it can be looked for again later. The
// bookmark data are opaque to callers and kept with the records they belong to.
class Bookmarks
{
public:
    struct Resolution {
        QString path;
        // The data no longer describe the file found: make new ones.
        bool stale = false;
        bool operator==(const Resolution &) const = default;
    };

    virtual ~Bookmarks() = default;

    // Nothing when the file cannot be examined.
    virtual std::optional<QByteArray> create(const QString &path) const = 0;
    // Nothing when the data cannot be read or no file can be found for them.
    virtual std::optional<Resolution> resolve(const QByteArray &data) const = 0;

    // The process-wide layer over the file system (InodeBookmarks).
    static Bookmarks &system();
};
