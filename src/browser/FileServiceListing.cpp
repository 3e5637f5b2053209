// Listing a folder's contents and searching below it, with the entries no
// listing shows.
#include "FileService.h"
#include "FileServiceInternals.h"
#include "BrowserLogging.h"

#include "FanOutPool.h"
#include "FolderWalk.h"
#include "NaturalNameOrder.h"
#include "model/FileUtilities.h"
#include "model/Localized.h"
#include "model/SystemError.h"
#include "model/VaultError.h"
#include "platform/MountTableWatcher.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QException>
#include <QUuid>
#include <QtConcurrent>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace FileServiceInternals;

namespace {

bool isNeverShown(const QString &name)
{
    return isPartialName(name) || FileItem::hiddenSystemNames().contains(name);
}

// The file type an item was made from, as lstat gives it.
mode_t fileTypeOf(const FileItem &item)
{
    if (item.isDirectory)
        return S_IFDIR;
    if (item.isSymbolicLink)
        return S_IFLNK;
    if (item.contentType) {
        const QString type = item.contentType->name();
        if (type == QLatin1String("inode/fifo"))
            return S_IFIFO;
        if (type == QLatin1String("inode/socket"))
            return S_IFSOCK;
        if (type == QLatin1String("inode/chardevice"))
            return S_IFCHR;
        if (type == QLatin1String("inode/blockdevice"))
            return S_IFBLK;
    }
    return S_IFREG;
}

// Whether an entry's status would make the very item listed before: an item
// is its name, its type, its size and its modification time to the
// millisecond.
bool isUnchanged(const FileItem &item, const struct stat &info)
{
    const mode_t type = info.st_mode & S_IFMT;
    const qint64 size = (type == S_IFREG || type == S_IFLNK) ? qint64(info.st_size) : 0;
    const qint64 modified = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    return item.size == size && fileTypeOf(item) == type && item.modified.toMSecsSinceEpoch() == modified;
}

// The entries of one folder, in the order the system gives them. A large
// folder's entries are examined by several threads at once: one lstat per
// entry is what listing costs, and the calls do not wait on each other.
QList<FileItem> listFolder(const VaultPathValidator &validator, const RootVolume &volume, const QString &folder,
                           const QList<FileItem> &previous = {},
                           const std::function<void(const QString &)> &beforeEntryStatus = {})
{
    assertNotMainThread("listing a folder");
    requireReadableInside(validator, folder);
    DIR *directory = ::opendir(encode(folder).constData());
    if (!directory)
        throw SystemError(errno);
    const std::unique_ptr<DIR, int (*)(DIR *)> closer(directory, ::closedir);
    // The plain folder below a lost vault's mount is never shown as the
    // vault's.
    volume.require(::dirfd(directory));
    const std::vector<QByteArray> names = entryNames(directory);

    const int descriptor = ::dirfd(directory);
    const QString prefix = childPath(folder, QString());
    // Found by the name shown, which stands for one entry only when no byte
    // of it was replaced.
    QHash<QString, const FileItem *> known;
    known.reserve(previous.size());
    for (const FileItem &item : previous) {
        if (!item.name.contains(QChar::ReplacementCharacter))
            known.insert(item.name, &item);
    }
    auto examine = [&](size_t begin, size_t end) {
        FileTypeCache types;
        QList<FileItem> items;
        items.reserve(qsizetype(end - begin));
        for (size_t i = begin; i < end; ++i) {
            const QString name = decode(names[i]);
            if (isNeverShown(name))
                continue;
            struct stat info;
            if (beforeEntryStatus)
                beforeEntryStatus(prefix + name);
            // An entry that vanished since the folder was read is left out.
            if (::fstatat(descriptor, names[i].constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (const FileItem *before = known.value(name); before && isUnchanged(*before, info)) {
                items.append(*before);
                continue;
            }
            items.append(FileItem::fromStat(fileUrl(prefix + name), name, info, &types));
        }
        return items;
    };
    constexpr size_t slice = 2048;
    if (names.size() <= slice)
        return examine(0, names.size());
    std::vector<size_t> starts;
    for (size_t start = 0; start < names.size(); start += slice)
        starts.push_back(start);
    std::vector<QList<FileItem>> parts(starts.size());
    QtConcurrent::blockingMap(fanOutPool(), starts, [&](size_t start) {
        parts[start / slice] = examine(start, std::min(start + slice, names.size()));
    });
    QList<FileItem> items;
    items.reserve(qsizetype(names.size()));
    for (QList<FileItem> &part : parts)
        std::move(part.begin(), part.end(), std::back_inserter(items));
    return items;
}

QList<FileItem> searchTree(const VaultPathValidator &validator, const QString &query, const QString &folder,
                           bool showHidden, int limit, const std::stop_token &stop)
{
    assertNotMainThread("searching");
    requireReadableInside(validator, folder);
    QList<FileItem> results;
    if (limit <= 0)
        return results;
    const QString needle = query.toLower();
    QByteArray encoded = encode(folder);
    char *roots[] = {encoded.data(), nullptr};
    // Names alone decide a match, so entries are not stat'ed until they match.
    FTS *walk = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | FTS_NOSTAT, nullptr);
    if (!walk)
        return results;
    const std::unique_ptr<FTS, int (*)(FTS *)> closer(walk, ::fts_close);
    while (FTSENT *entry = ::fts_read(walk)) {
        // Folders are taken on the way down; the way up and unreadable or
        // vanished entries are passed over.
        if (entry->fts_level == FTS_ROOTLEVEL || entry->fts_info == FTS_DP || entry->fts_info == FTS_DNR
            || entry->fts_info == FTS_ERR || entry->fts_info == FTS_NS)
            continue;
        if (stop.stop_requested())
            throwCancelled();
        const QString name = decode(QByteArray::fromRawData(entry->fts_name, entry->fts_namelen));
        if (isNeverShown(name) || (!showHidden && name.startsWith(QLatin1Char('.')))) {
            ::fts_set(walk, entry, FTS_SKIP);
            continue;
        }
        if (!name.toLower().contains(needle))
            continue;
        if (auto item = FileItem::fromUrl(fileUrl(decode(entry->fts_path)))) {
            results.append(std::move(*item));
            if (results.size() >= limit)
                break;
        }
    }
    return results;
}

} // namespace

// Every coroutine copies what it needs before its first suspension: the
// service it was called on may be gone by the time it resumes. Futures are
// named before they are awaited: g++ 12 destroys temporaries of a co_await
// expression twice.

QCoro::Task<QList<FileItem>> FileService::contents(QUrl folder) const
{
    const VaultPathValidator validator = m_validator;
    const RootVolume volume = m_volume;
    const auto beforeEntryStatus = m_environment.beforeEntryStatus;
    auto work = QtConcurrent::run([validator, volume, folder, beforeEntryStatus] {
        // Only the natural order is wanted: nothing else is ranked.
        QList<FileItem> items = listFolder(validator, volume, localPath(folder), {}, beforeEntryStatus);
        NaturalNameOrder().sort(items);
        return items;
    });
    co_return co_await work;
}

QCoro::Task<RankedItems> FileService::listing(QUrl folder, QList<FileItem> previous) const
{
    const VaultPathValidator validator = m_validator;
    const RootVolume volume = m_volume;
    const auto beforeEntryStatus = m_environment.beforeEntryStatus;
    auto work = QtConcurrent::run([validator, volume, folder, previous, beforeEntryStatus] {
        return RankedItems::rank(listFolder(validator, volume, localPath(folder), previous, beforeEntryStatus));
    });
    co_return co_await work;
}

QCoro::Task<QList<FileItem>> FileService::search(QString query, QUrl folder, bool showHidden, int limit,
                                                 std::stop_token stop) const
{
    const VaultPathValidator validator = m_validator;
    auto work = QtConcurrent::run([=] { return searchTree(validator, query, localPath(folder), showHidden, limit, stop); });
    co_return co_await work;
}
