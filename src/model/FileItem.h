#pragma once

#include <QDateTime>
#include <QMimeType>
#include <QSet>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

struct stat;

// Remembers the content types of one listing by name ending, so that a large
// folder consults the shared type database once per ending instead of once
// per name, and its threads never wait on each other for it. Used by one
// thread at a time.
class FileTypeCache
{
public:
    FileTypeCache();
    ~FileTypeCache();
    FileTypeCache(const FileTypeCache &) = delete;
    FileTypeCache &operator=(const FileTypeCache &) = delete;

    struct Data;
    const std::unique_ptr<Data> d;
};

// One entry of a folder of an unlocked vault, as the browser lists it: a
// snapshot taken when the folder was listed or searched. It never changes; a
// new listing makes new items.
struct FileItem {
    // The entry's path as its bytes on disk (FileUtilities::filePath); the
    // one identity of an item.
    QUrl url;
    // As shown: a byte that is not UTF-8 reads U+FFFD.
    QString name;
    bool isDirectory = false;
    bool isPackage = false; // Linux has no packages: always false.
    bool isSymbolicLink = false;
    bool isHidden = false;
    qint64 size = 0;
    QDateTime modified;
    std::optional<QMimeType> contentType;

    // Reads the entry without following a final link; nothing when it cannot
    // be read (it vanished between the listing and the reading, say).
    static std::optional<FileItem> fromUrl(const QUrl &url);
    // The same from values already read by lstat, so a listing needs one call
    // per entry; `types` (none: the shared lookup alone) spares repeated
    // type lookups.
    static FileItem fromStat(const QUrl &url, const QString &name, const struct stat &info,
                             FileTypeCache *types = nullptr);

    const QUrl &id() const { return url; }
    // A package counts as a file wherever folders and files are told apart.
    bool isPlainFolder() const { return isDirectory && !isPackage; }
    QString kindDescription() const;
    // Plain folders sort before the smallest file by size.
    qint64 sortSize() const { return isPlainFolder() ? -1 : size; }

    // Names never listed nor found by search, hidden items shown or not.
    static const QSet<QString> &hiddenSystemNames();

    bool operator==(const FileItem &other) const = default;
};

size_t qHash(const FileItem &item, size_t seed = 0);
