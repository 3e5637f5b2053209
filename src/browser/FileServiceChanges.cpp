#include "FileService.h"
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

using namespace FileUtilities;
using FolderWalk::entryNames;
using FolderWalk::FileDescriptor;
using FolderWalk::removeTree;

namespace {

constexpr qint64 smallestBuffer = 64 * 1024;
constexpr decltype(statfs::f_type) fuseMagic = 0x65735546;

QString localPath(const QUrl &url)
{
    return url.isLocalFile() ? QDir::cleanPath(FileUtilities::filePath(url)) : QString();
}

[[noreturn]] void throwOutsideVault()
{
    throw VaultError(VaultError::Code::outsideVault);
}

[[noreturn]] void throwCancelled()
{
    throw VaultError(VaultError::Code::cancelled);
}

void requireInside(const VaultPathValidator &validator, const QString &path)
{
    if (!validator.containsCanonical(VaultPathValidator::canonicalPath(path)))
        throwOutsideVault();
}

void requireStrictlyInside(const VaultPathValidator &validator, const QString &path)
{
    if (!validator.strictlyContainsCanonical(VaultPathValidator::canonicalPath(path)))
        throwOutsideVault();
}

// A folder is read through its own last component too: a link inside the
// vault that points out of it must not open the outside to the browser.
void requireReadableInside(const VaultPathValidator &validator, const QString &folder)
{
    requireInside(validator, folder);
    char resolved[PATH_MAX];
    if (::realpath(encode(folder).constData(), resolved) && !validator.containsCanonical(decode(resolved)))
        throwOutsideVault();
}

void throwIfCancelled(const OperationProgress *progress, const std::stop_token &stop)
{
    if ((progress && progress->isCancelled()) || stop.stop_requested())
        throwCancelled();
}

[[noreturn]] void throwNameTaken()
{
    throw VaultError::commandFailed(localized("An item with that name already exists."));
}

[[noreturn]] void throwNameRefused()
{
    throw VaultError::commandFailed(localized("That name can’t be used. Names can’t be empty or contain “/” or “:”."));
}

bool isPartialName(const QString &name)
{
    return name.startsWith(FileService::partialPrefix);
}

// The names the service gives its own temporary items: the clean-up removes
// or renames whatever carries them, so no item of the user's may.
bool isReservedName(const QString &name)
{
    return isPartialName(name) || name.startsWith(FileService::replacedPrefix);
}

// Whether an item brought in from outside may keep its name in the vault. A
// name over 255 bytes would be cut short by the volume's file system
// (fuse2fs stores the length in one byte) and damage the folder.
bool isStorableName(const QByteArray &encodedName)
{
    return encodedName.size() <= nameLengthLimit && !isReservedName(decode(encodedName));
}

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
QList<FileItem> listFolder(const VaultPathValidator &validator, const QString &folder,
                           const QList<FileItem> &previous = {},
                           const std::function<void(const QString &)> &beforeEntryStatus = {})
{
    assertNotMainThread("listing a folder");
    requireReadableInside(validator, folder);
    DIR *directory = ::opendir(encode(folder).constData());
    if (!directory)
        throw SystemError(errno);
    const std::unique_ptr<DIR, int (*)(DIR *)> closer(directory, ::closedir);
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

// The topmost folder above `folder` (itself included) on the volume `device`.
QString volumeRoot(const QString &folder, dev_t device)
{
    QString root = realPath(folder);
    for (QString parent = parentPath(root); parent != root; parent = parentPath(root)) {
        struct stat status;
        if (::stat(encode(parent).constData(), &status) != 0 || status.st_dev != device)
            break;
        root = parent;
    }
    return root;
}

// Makes the entries of a folder (a rename into it, a new name) survive a
// crash of the system or of the FUSE daemon that serves it. fuse2fs passes
// the fsync of a folder over but writes out everything it holds at the fsync
// of any file: on a FUSE volume one marker file at the volume's root is
// synced for every folder. The marker is never removed while the volume is
// in use: the FUSE library keeps a file removed while open as
// ".fuse_hidden…", and as it hears of a close only after the fact, a removal
// right after the close can leave such a file in the user's folder for good.
// Its partial name hides it and leaves it to the clean-up of the next unlock.
void syncFolder(const QString &folder)
{
    assertNotMainThread("fsync");
    const FileDescriptor descriptor = FolderWalk::openFolder(folder);
    if (!descriptor.isValid() || ::fsync(descriptor.get()) != 0)
        throw SystemError(errno);
    struct statfs volume;
    struct stat status;
    if (::fstatfs(descriptor.get(), &volume) != 0 || volume.f_type != fuseMagic || ::fstat(descriptor.get(), &status) != 0)
        return;
    const QString marker = childPath(volumeRoot(folder, status.st_dev), FileService::partialPrefix + QStringLiteral("sync"));
    const FileDescriptor file(::open(encode(marker).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isValid() || ::fsync(file.get()) != 0)
        throw SystemError(errno);
}

bool isReplacedName(const QString &name)
{
    return name.startsWith(FileService::replacedPrefix);
}

// "<prefix><UUID>-<name>", cut to fit, in the target's folder.
QString markedPathFor(QLatin1String marker, const QString &target)
{
    const QString prefix = marker + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('-');
    // The marker must not push a long name past the file system's 255 bytes:
    // only the marker has to survive, so the name is cut (never inside a
    // character) to what still fits.
    const QString name = lastComponent(target);
    qsizetype room = 255 - prefix.toUtf8().size();
    qsizetype end = 0;
    while (end < name.size()) {
        const qsizetype step = name.at(end).isHighSurrogate() && end + 1 < name.size() ? 2 : 1;
        const qsizetype bytes = name.mid(end, step).toUtf8().size();
        if (bytes > room)
            break;
        room -= bytes;
        end += step;
    }
    return childPath(parentPath(target), prefix + name.left(end));
}

// An item set aside by a replacement that never completed goes back under
// its own name when that is free; otherwise it stays where the user can find
// it. Both names are taken in the open folder `folder`, where the clean-up
// stands: a path would lead through a link that took the folder's place.
void restoreReplaced(int folder, const QString &name)
{
    constexpr qsizetype markerLength = 36 + 1; // the UUID and its hyphen
    const QString original = name.mid(FileService::replacedPrefix.size() + markerLength);
    if (original.isEmpty())
        return;
    const QByteArray originalName = encode(original);
    struct stat taken;
    if (::fstatat(folder, originalName.constData(), &taken, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return;
    try {
        FileUtilities::moveWithoutReplacingAt(folder, encode(name), folder, originalName);
        if (::fsync(folder) != 0)
            throw SystemError(errno);
    } catch (...) {
        logDroppedError(browserLog(), "putting back an item a replacement set aside");
    }
}

// Walks by folder descriptors: a folder swapped for a link meanwhile is not
// entered, so the clean-up can never remove anything outside the vault.
void removeLeftoversAt(int folder, const QString &path)
{
    std::vector<QByteArray> names;
    try {
        names = entryNames(folder);
    } catch (const SystemError &) {
        return;
    }
    for (const QByteArray &raw : names) {
        const QString name = decode(raw);
        const QString child = childPath(path, name);
        if (isPartialName(name)) {
            // A partial folder goes whole. A copied tree may hold read-only
            // folders; they must not make the leftover permanent.
            try {
                FolderWalk::removeEntryAt(folder, raw, child, true);
            } catch (...) {
                logDroppedError(browserLog(), "removing a partial file");
            }
            continue;
        }
        if (isReplacedName(name)) {
            restoreReplaced(folder, name);
            continue;
        }
        struct stat info;
        if (::fstatat(folder, raw.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
            continue;
        FolderWalk::beforeDescent(child);
        const FileDescriptor inner = FolderWalk::openChildFolder(folder, raw);
        if (inner.isValid())
            removeLeftoversAt(inner.get(), child);
    }
}

void removeLeftovers(const VaultPathValidator &validator, const QString &folder)
{
    assertNotMainThread("removing partial files");
    if (!validator.containsCanonical(VaultPathValidator::canonicalPath(folder)))
        return;
    const FileDescriptor start = FolderWalk::openFolder(folder);
    if (start.isValid())
        removeLeftoversAt(start.get(), folder);
}

QUrl makeFolder(const VaultPathValidator &validator, const QString &parent, const QString &typedName)
{
    assertNotMainThread("mkdir");
    requireInside(validator, parent);
    const QString name = FileService::validatedName(typedName);
    const QString path = childPath(parent, name);
    // The parent may be a link that leads out of the vault: the new folder
    // itself must land inside.
    requireStrictlyInside(validator, path);
    struct stat info;
    if (::stat(encode(path).constData(), &info) == 0)
        throwNameTaken();
    if (::mkdir(encode(path).constData(), 0777) != 0)
        throw SystemError(errno);
    syncFolder(parent);
    return fileUrl(path);
}

bool sameEntry(const std::optional<struct stat> &a, const std::optional<struct stat> &b)
{
    return a && b && a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

QUrl renameItem(const VaultPathValidator &validator, const FileService::Environment &environment,
                const QString &item, const QString &typedName)
{
    assertNotMainThread("rename");
    requireStrictlyInside(validator, item);
    const QString name = FileService::validatedName(typedName);
    const QString target = childPath(parentPath(item), name);
    requireStrictlyInside(validator, target);
    if (target == item)
        return fileUrl(target);
    const std::optional<struct stat> targetStatus = entryStatus(target);
    if (target.toLower() == item.toLower() && sameEntry(entryStatus(item), targetStatus)) {
        // Only a volume that ignores case finds the item under its new
        // spelling; the rename then changes the spelling and replaces nothing.
        if (::rename(encode(item).constData(), encode(target).constData()) != 0)
            throw SystemError(errno);
        syncFolder(parentPath(target));
        return fileUrl(target);
    }
    if (targetStatus)
        throwNameTaken();
    try {
        environment.moveWithoutReplacing(item, target);
    } catch (const VaultError &error) {
        // Taken by someone else since the test.
        if (error.code() == VaultError::Code::imageAlreadyExists)
            throwNameTaken();
        throw;
    }
    // Reported done only once the new name survives a crash.
    syncFolder(parentPath(target));
    return fileUrl(target);
}

void removeItems(const VaultPathValidator &validator, const QStringList &items)
{
    assertNotMainThread("removing items");
    for (const QString &item : items)
        requireStrictlyInside(validator, item);
    // What was removed is made durable, after a failure too.
    std::set<QString> changed;
    std::exception_ptr failure;
    for (const QString &item : items) {
        changed.insert(parentPath(item));
        try {
            removeTree(item, false);
        } catch (...) {
            failure = std::current_exception();
            break;
        }
    }
    for (const QString &folder : changed) {
        try {
            syncFolder(folder);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// The folders whose entries an operation changed. Each is made durable once,
// before the operation reports success: on a vault's volume a rename lives
// only in the FUSE daemon's memory until an fsync.
class FolderSyncs
{
public:
    void add(const QString &folder)
    {
        const std::lock_guard lock(m_mutex);
        m_folders.insert(folder);
    }

    // Tries every folder; throws the first failure.
    void syncAll()
    {
        std::set<QString> folders;
        {
            const std::lock_guard lock(m_mutex);
            folders.swap(m_folders);
        }
        std::exception_ptr failure;
        for (const QString &folder : folders) {
            try {
                syncFolder(folder);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
    }

private:
    std::mutex m_mutex;
    std::set<QString> m_folders;
};

// Puts a finished copy under its final name, or under the next free one when
// that name was taken meanwhile. Gives the path it now has.
QString placeCopy(const FileService::Environment &environment, const QString &partial, const QString &target)
{
    try {
        environment.moveWithoutReplacing(partial, target);
        return target;
    } catch (const VaultError &error) {
        if (error.code() != VaultError::Code::imageAlreadyExists)
            throw;
    }
    const QString folder = parentPath(target);
    const QString retry = childPath(folder, uniqueName(lastComponent(target), folder, std::nullopt));
    environment.moveWithoutReplacing(partial, retry);
    return retry;
}

// The replaced item of a completed replacement: under a partial name first,
// so that an interruption leaves it to the clean-up.
void discardReplaced(const FileService::Environment &environment, const QString &aside, const QString &target)
{
    const QString partial = FileService::partialPathFor(target);
    try {
        environment.moveWithoutReplacing(aside, partial);
    } catch (...) {
        try {
            removeTree(aside, true);
        } catch (...) {
            logDroppedError(browserLog(), "removing a replaced item");
        }
        return;
    }
    FileService::removePartialFile(partial);
}

// Puts `replacement` in the place of `target`. Where the file system can
// exchange two names, both stay taken throughout, and the replaced item is
// then found under the replacement's old name, which is given back. FUSE
// volumes (fuse2fs) refuse rename flags: there the old item is first set
// aside under a name the clean-up never removes, put back should the
// replacement fail to move in, and removed here once the replacement is in
// place for good; nothing is given back then.
std::optional<QString> replaceItem(const FileService::Environment &environment, const QString &replacement,
                                   const QString &target, FolderSyncs &syncs)
{
    try {
        environment.exchange(replacement, target);
        syncs.add(parentPath(target));
        syncs.add(parentPath(replacement));
        return replacement;
    } catch (const SystemError &error) {
        if (error.code() != EINVAL)
            throw;
    }
    const QString aside = markedPathFor(FileService::replacedPrefix, target);
    environment.moveWithoutReplacing(target, aside);
    try {
        environment.moveWithoutReplacing(replacement, target);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        try {
            environment.moveWithoutReplacing(aside, target);
        } catch (...) {
            try {
                syncFolder(parentPath(target));
            } catch (...) {
                logDroppedError(browserLog(), "syncing a folder after a failed put-back");
            }
            throw VaultError::commandFailed(
                localized("“%1” couldn’t be replaced, and the original couldn’t be put back. It was kept as “%2”.")
                    .arg(lastComponent(target), lastComponent(aside)));
        }
        std::rethrow_exception(failure);
    }
    // The replacement must be durable under its name before the original goes.
    syncFolder(parentPath(target));
    syncs.add(parentPath(replacement));
    discardReplaced(environment, aside, target);
    return std::nullopt;
}

// Replacing a folder by something inside it would remove the very data being
// moved or copied, and so would moving an item onto itself. A copy may
// replace its own source: the copy is complete before the item goes.
void refuseSelfReplacement(const QString &source, const QString &target, bool renames)
{
    const QString from = VaultPathValidator::canonicalPath(source);
    const QString to = VaultPathValidator::canonicalPath(target);
    if ((renames && from == to) || from.startsWith(to + QLatin1Char('/')))
        throw VaultError::commandFailed(localized("An item can’t replace itself or a folder that contains it."));
}

struct TransferJob {
    VaultPathValidator validator;
    FileService::Environment environment;
    FileService::Direction direction;
    bool renames; // a move inside the vault; every other transfer copies
    QString destination;
    std::shared_ptr<OperationProgress> progress;
    std::stop_token stop;
    std::shared_ptr<FolderSyncs> syncs = std::make_shared<FolderSyncs>();
};

struct ItemOutcome {
    FileService::TransferCounts counts;
    // The name is taken and no answer was at hand: ask, then try again.
    std::optional<QString> conflict;
};

void prepareTransfer(const TransferJob &job, const QList<QUrl> &sources)
{
    QStringList paths;
    for (const QUrl &source : sources)
        paths.append(localPath(source));
    switch (job.direction) {
    case FileService::Direction::importing:
        requireInside(job.validator, job.destination);
        // An item keeps its name in the vault: one the vault cannot keep is
        // refused before anything is copied.
        for (const QString &path : std::as_const(paths))
            if (!isStorableName(encode(lastComponent(path))))
                throwNameRefused();
        break;
    case FileService::Direction::exporting:
        for (const QString &path : std::as_const(paths))
            requireStrictlyInside(job.validator, path);
        if (job.validator.containsCanonical(VaultPathValidator::canonicalPath(job.destination)))
            throwOutsideVault();
        break;
    case FileService::Direction::internalTransfer:
        requireInside(job.validator, job.destination);
        for (const QString &path : std::as_const(paths))
            requireStrictlyInside(job.validator, path);
        break;
    }

    const QString destination = realPath(job.destination);
    for (const QString &path : std::as_const(paths)) {
        const QString source = realPath(path);
        if (source == destination || destination.startsWith(source + QLatin1Char('/')))
            throw VaultError::commandFailed(localized("A folder can’t be moved or copied into itself."));
    }

    if (job.renames) {
        job.progress->setTotalUnitCount(paths.size());
        return;
    }
    qint64 total = 0;
    for (const QString &path : std::as_const(paths))
        total += FileService::itemSize(path);
    job.progress->setTotalUnitCount(total < 2 ? 1 : total);
    const std::optional<qint64> available = job.environment.availableCapacity(job.destination);
    if (available && *available < total)
        throw VaultError(VaultError::Code::insufficientSpace);
}

ItemOutcome transferItem(const TransferJob &job, const QUrl &sourceUrl, std::optional<ConflictResolution> answer)
{
    ItemOutcome outcome;
    throwIfCancelled(job.progress.get(), job.stop);
    const QString source = localPath(sourceUrl);
    const std::optional<struct stat> status = entryStatus(source);
    // Copies never follow or recreate links, at the top level neither: an
    // internal copy of a link would otherwise reach the question and the final
    // rename with nothing copied.
    if (!job.renames && status && S_ISLNK(status->st_mode)) {
        outcome.counts.skippedLinks = 1;
        return outcome;
    }
    const QString name = lastComponent(source);
    QString target = childPath(job.destination, name);
    if (job.renames && parentPath(source) == job.destination) {
        outcome.counts.skipped = 1;
        return outcome;
    }

    bool replacing = false;
    if (entryExists(target)) {
        if (!answer) {
            outcome.conflict = displayText(name);
            return outcome;
        }
        switch (*answer) {
        case ConflictResolution::replace:
            replacing = true;
            break;
        case ConflictResolution::keepBoth:
            target = childPath(job.destination, uniqueName(name, job.destination, std::nullopt));
            break;
        case ConflictResolution::skip:
            outcome.counts.skipped = 1;
            job.progress->addCompletedUnitCount(job.renames ? 1 : FileService::itemSize(source));
            return outcome;
        case ConflictResolution::cancel:
            throwCancelled();
        }
    }
    if (job.direction != FileService::Direction::exporting)
        requireStrictlyInside(job.validator, target);
    if (replacing)
        refuseSelfReplacement(source, target, job.renames);

    if (job.renames) {
        if (replacing) {
            if (const std::optional<QString> old = replaceItem(job.environment, source, target, *job.syncs)) {
                // What stood at the target now stands at the source's place.
                const QString aside = FileService::partialPathFor(*old);
                try {
                    job.environment.moveWithoutReplacing(*old, aside);
                    FileService::removePartialFile(aside);
                } catch (...) {
                    logDroppedError(browserLog(), "clearing away a replaced item");
                }
            }
        } else {
            job.environment.moveWithoutReplacing(source, target);
            job.syncs->add(parentPath(target));
            job.syncs->add(parentPath(source));
        }
        job.progress->addCompletedUnitCount(1);
    } else {
        const QString partial = FileService::partialPathFor(target);
        try {
            // Every file and folder of the copy is durable before it takes
            // its name.
            FileService::copyTreeDurably(job.environment, source, partial, *job.progress, outcome.counts, job.stop,
                                         job.direction == FileService::Direction::importing);
            if (replacing) {
                // The new copy is complete before the old item goes.
                if (const std::optional<QString> old = replaceItem(job.environment, partial, target, *job.syncs))
                    FileService::removePartialFile(*old);
            } else {
                job.syncs->add(parentPath(placeCopy(job.environment, partial, target)));
            }
        } catch (...) {
            FileService::removePartialFile(partial);
            FileService::rethrowMapped(std::current_exception());
        }
    }
    outcome.counts.transferred = 1;
    return outcome;
}

FileService::DuplicateResult duplicateItems(const VaultPathValidator &validator,
                                            const FileService::Environment &environment, const QStringList &items,
                                            OperationProgress &progress, const std::stop_token &stop,
                                            FolderSyncs &syncs)
{
    FileService::DuplicateResult result;
    qint64 total = 0;
    for (const QString &item : items)
        total += FileService::itemSize(item);
    progress.setTotalUnitCount(total < 2 ? 1 : total);
    for (const QString &item : items) {
        requireStrictlyInside(validator, item);
        const std::optional<struct stat> status = entryStatus(item);
        if (status && S_ISLNK(status->st_mode)) {
            // A copy never recreates a link.
            ++result.skippedLinks;
            continue;
        }
        const QString folder = parentPath(item);
        const QString target = childPath(folder, uniqueName(lastComponent(item), folder, localized("copy")));
        requireStrictlyInside(validator, target);
        const QString partial = FileService::partialPathFor(target);
        try {
            FileService::TransferCounts dropped;
            FileService::copyTreeDurably(environment, item, partial, progress, dropped, stop);
            const QString placed = placeCopy(environment, partial, target);
            syncs.add(parentPath(placed));
            result.copies.append(fileUrl(placed));
        } catch (...) {
            FileService::removePartialFile(partial);
            FileService::rethrowMapped(std::current_exception());
        }
    }
    return result;
}

// Modification time and permissions; never fails. Linux keeps no creation
// date that could be set.
void copyAttributes(const struct stat &source, int target)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, source.st_mtim};
    ::futimens(target, times);
    ::fchmod(target, source.st_mode & 07777);
}

// One regular file, `name` in the open folder `sourceFolder`, to the new
// file `targetName` in `targetFolder`, written through to the disk with its
// attributes.
void copyFile(int sourceFolder, const QByteArray &name, int targetFolder, const QByteArray &targetName,
              OperationProgress &progress, const std::stop_token &stop, bool sync)
{
    // Non-blocking, so that a file swapped for a named pipe after it was
    // looked at cannot hold the copy for ever; only regular files are read.
    const FileDescriptor input(::openat(sourceFolder, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!input.isValid())
        throw SystemError(errno);
    struct stat status;
    if (::fstat(input.get(), &status) != 0)
        throw SystemError(errno);
    if (!S_ISREG(status.st_mode))
        throw SystemError(ENOTSUP);
    const FileDescriptor output(
        ::openat(targetFolder, targetName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output.isValid()) {
        // A full volume says so, instead of the generic text, and so does
        // one that failed (fuse2fs: ERANGE) or is gone: they are told apart
        // once the copy has stopped.
        if (errno == ENOSPC || errno == ERANGE || errno == ENOTCONN)
            throw SystemError(errno);
        throw VaultError::commandFailed(localized("Couldn’t create a file at the destination."));
    }

    const qint64 expected = status.st_size;
    // Small files need no 4 MiB buffer; a file that grows meanwhile is read
    // in more rounds.
    const qint64 capacity = std::clamp(expected + 1, smallestBuffer, FileService::chunkSize);
    // The kernel copies without a trip through this process where both
    // files allow it (the same volume, mostly); elsewhere the bytes are read
    // and written here.
    bool inKernel = true;
    std::unique_ptr<char[]> buffer;
    for (qint64 copied = 0;;) {
        throwIfCancelled(&progress, stop);
        if (inKernel) {
            const ssize_t count = ::copy_file_range(input.get(), nullptr, output.get(), nullptr, size_t(capacity), 0);
            if (count > 0) {
                copied += count;
                progress.addCompletedUnitCount(count);
                continue;
            }
            if (count == 0)
                break;
            if (errno == EINTR)
                continue;
            const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP
                                     || errno == EBADF || errno == EPERM;
            if (!unsupported || copied > 0)
                throw SystemError(errno);
            inKernel = false;
        }
        if (!buffer)
            buffer.reset(new char[capacity]);
        ssize_t count;
        do {
            count = ::read(input.get(), buffer.get(), size_t(capacity));
        } while (count < 0 && errno == EINTR);
        if (count < 0)
            throw SystemError(errno);
        if (count == 0)
            break;
        for (ssize_t written = 0; written < count;) {
            const ssize_t step = ::write(output.get(), buffer.get() + written, size_t(count - written));
            if (step < 0) {
                if (errno == EINTR)
                    continue;
                throw SystemError(errno);
            }
            written += step;
        }
        copied += count;
        progress.addCompletedUnitCount(count);
    }
    // Before the fsync, so that the attributes are as durable as the bytes.
    copyAttributes(status, output.get());
    if (sync && ::fsync(output.get()) != 0)
        throw SystemError(errno);
}

// Copies the entry `name` of the open folder `sourceFolder` (AT_FDCWD with a
// path at the top) to the new entry `targetName` of `targetFolder`. Folders
// are entered only through descriptors opened without following a link, so a
// folder swapped for a link meanwhile ends the copy instead of leading it
// elsewhere. The paths name the entries for errors and the descent hook.
// `storableNames`: an entry inside whose name the vault cannot keep ends the
// copy with the name refusal.
void copyEntry(int sourceFolder, const QByteArray &name, const QString &sourcePath, int targetFolder,
               const QByteArray &targetName, const QString &targetPath, OperationProgress &progress,
               FileService::TransferCounts &counts, const std::stop_token &stop, bool sync, bool storableNames)
{
    struct stat status;
    if (::fstatat(sourceFolder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        throw VaultError::commandFailed(SystemError::describe(errno));
    switch (status.st_mode & S_IFMT) {
    case S_IFREG:
        copyFile(sourceFolder, name, targetFolder, targetName, progress, stop, sync);
        return;
    case S_IFLNK:
        ++counts.skippedLinks;
        return;
    case S_IFDIR:
        break;
    default:
        // Pipes, sockets and devices are not copied and not counted.
        return;
    }

    if (::mkdirat(targetFolder, targetName.constData(), 0777) != 0)
        throw SystemError(errno);
    FolderWalk::beforeDescent(sourcePath);
    const FileDescriptor source = FolderWalk::openChildFolder(sourceFolder, name);
    if (!source.isValid())
        throw SystemError(errno);
    FolderWalk::beforeDescent(targetPath);
    const FileDescriptor target = FolderWalk::openChildFolder(targetFolder, targetName);
    if (!target.isValid())
        throw SystemError(errno);
    for (const QByteArray &child : entryNames(source.get())) {
        throwIfCancelled(&progress, stop);
        if (storableNames && !isStorableName(child))
            throwNameRefused();
        const QString childName = decode(child);
        copyEntry(source.get(), child, childPath(sourcePath, childName), target.get(), child,
                  childPath(targetPath, childName), progress, counts, stop, sync, storableNames);
    }
    // After the contents, so the folder's time is not changed again and a
    // read-only folder could still be filled; then its entries and
    // attributes are made durable, once per folder.
    copyAttributes(status, target.get());
    if (sync && ::fsync(target.get()) != 0)
        throw SystemError(errno);
}

bool isOutOfSpace(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SystemError &systemError) {
        return systemError.code() == ENOSPC;
    } catch (const std::system_error &systemError) {
        return systemError.code() == std::errc::no_space_on_device;
    } catch (...) {
        return false;
    }
}

std::exception_ptr underlyingError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const QUnhandledException &unhandled) {
        return unhandled.exception();
    } catch (const std::nested_exception &nested) {
        return nested.nested_ptr();
    } catch (...) {
        return nullptr;
    }
}

// The errno a failure carries, in either of the forms file calls throw it.
std::optional<int> systemCode(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SystemError &systemError) {
        return systemError.code();
    } catch (const VaultError &vaultError) {
        // throwFileError keeps only the system's text.
        if (vaultError.code() == VaultError::Code::commandFailed && vaultError.text()) {
            for (const int code : {ERANGE, ENOTCONN})
                if (*vaultError.text() == SystemError::describe(code))
                    return code;
        }
        return std::nullopt;
    } catch (...) {
        if (const std::exception_ptr underlying = underlyingError(error))
            return systemCode(underlying);
        return std::nullopt;
    }
}

// fuse2fs answers ERANGE for any write its device refuses: when the host's
// disk is full, and when the block view under it is gone. The volume's
// liveness tells them apart; a volume whose daemon is gone (ENOTCONN) is
// lost, whatever the call.
std::exception_ptr explained(const FileService::Environment &environment, const QString &root,
                             std::exception_ptr error)
{
    const std::optional<int> code = systemCode(error);
    if (code == ENOTCONN || (code == ERANGE && !environment.volumeAnswers(root)))
        return std::make_exception_ptr(VaultError(VaultError::Code::attachedButNotMounted));
    if (code == ERANGE)
        return std::make_exception_ptr(VaultError(VaultError::Code::insufficientSpace));
    return error;
}

[[noreturn]] void rethrowExplained(const FileService::Environment &environment, const QString &root)
{
    std::rethrow_exception(explained(environment, root, std::current_exception()));
}

// The volume that holds `path` answers, and so does the file it is mounted
// from (vault-blockd's view of the image) when it is mounted from a file.
bool volumeAnswers(const QString &path)
{
    assertNotMainThread("statvfs");
    struct statvfs info;
    if (::statvfs(encode(path).constData(), &info) != 0)
        return errno != ENOTCONN && errno != EIO && errno != ENODEV;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return true;
    const QString real = realPath(path);
    QString holder;
    QString source;
    for (const MountTableWatcher::Entry &entry : MountTableWatcher::parse(table.readAll())) {
        const bool holds = entry.mountPoint == QLatin1String("/") || real == entry.mountPoint
                           || real.startsWith(entry.mountPoint + QLatin1Char('/'));
        if (holds && entry.mountPoint.size() >= holder.size()) {
            holder = entry.mountPoint;
            source = entry.source;
        }
    }
    if (!source.startsWith(QLatin1Char('/')))
        return true;
    struct stat device;
    return ::stat(encode(source).constData(), &device) == 0;
}

ItemOutcome explainedItem(const TransferJob &job, const QUrl &source, std::optional<ConflictResolution> answer)
{
    try {
        return transferItem(job, source, answer);
    } catch (...) {
        rethrowExplained(job.environment, job.validator.root());
    }
}

void syncVolume(int folder)
{
    if (::syncfs(folder) != 0)
        throw SystemError(errno);
}

std::optional<qint64> statvfsCapacity(const QString &path)
{
    assertNotMainThread("statvfs");
    struct statvfs info;
    if (::statvfs(encode(path).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

} // namespace

FileService::TransferCounts &FileService::TransferCounts::operator+=(const TransferCounts &other)
{
    transferred += other.transferred;
    skipped += other.skipped;
    skippedLinks += other.skippedLinks;
    return *this;
}

FileService::Environment FileService::systemEnvironment()
{
    return {statvfsCapacity, FileUtilities::moveWithoutReplacing, FileUtilities::exchange, {}, syncVolume, {},
            volumeAnswers, {}};
}

FileService::FileService(const QUrl &root, Environment environment)
    : m_validator(root)
    , m_environment(std::move(environment))
{
    // What a caller leaves out is the system's own.
    const Environment system = systemEnvironment();
    if (!m_environment.availableCapacity)
        m_environment.availableCapacity = system.availableCapacity;
    if (!m_environment.moveWithoutReplacing)
        m_environment.moveWithoutReplacing = system.moveWithoutReplacing;
    if (!m_environment.exchange)
        m_environment.exchange = system.exchange;
    if (!m_environment.syncVolume)
        m_environment.syncVolume = system.syncVolume;
    if (!m_environment.volumeAnswers)
        m_environment.volumeAnswers = system.volumeAnswers;
}

// Every coroutine copies what it needs before its first suspension: the
// service it was called on may be gone by the time it resumes. Futures are
// named before they are awaited: g++ 12 destroys temporaries of a co_await
// expression twice.

QCoro::Task<QList<FileItem>> FileService::contents(QUrl folder) const
{
    const VaultPathValidator validator = m_validator;
    const auto beforeEntryStatus = m_environment.beforeEntryStatus;
    auto work = QtConcurrent::run([validator, folder, beforeEntryStatus] {
        // Only the natural order is wanted: nothing else is ranked.
        QList<FileItem> items = listFolder(validator, localPath(folder), {}, beforeEntryStatus);
        NaturalNameOrder().sort(items);
        return items;
    });
    co_return co_await work;
}

QCoro::Task<RankedItems> FileService::listing(QUrl folder, QList<FileItem> previous) const
{
    const VaultPathValidator validator = m_validator;
    const auto beforeEntryStatus = m_environment.beforeEntryStatus;
    auto work = QtConcurrent::run([validator, folder, previous, beforeEntryStatus] {
        return RankedItems::rank(listFolder(validator, localPath(folder), previous, beforeEntryStatus));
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

QCoro::Task<void> FileService::removePartialFiles(QUrl folder) const
{
    const VaultPathValidator validator = m_validator;
    const auto beforeSweep = m_environment.beforeLeftoverSweep;
    auto work = QtConcurrent::run([validator, folder, beforeSweep] {
        if (beforeSweep)
            beforeSweep(localPath(folder));
        removeLeftovers(validator, localPath(folder));
    });
    try {
        co_await work;
    } catch (...) {
        logDroppedError(browserLog(), "removing partial files");
    }
}

QCoro::Task<bool> FileService::isBrowsable(QUrl folder) const
{
    const VaultPathValidator validator = m_validator;
    const auto beforePathCheck = m_environment.beforePathCheck;
    auto work = QtConcurrent::run([validator, folder, beforePathCheck] {
        const QString path = localPath(folder);
        if (beforePathCheck)
            beforePathCheck(path);
        try {
            requireReadableInside(validator, path);
            return !path.isEmpty();
        } catch (const VaultError &) {
            return false;
        }
    });
    co_return co_await work;
}

QCoro::Task<QList<bool>> FileService::containment(QList<QUrl> items, bool strictly) const
{
    const VaultPathValidator validator = m_validator;
    const auto beforePathCheck = m_environment.beforePathCheck;
    auto work = QtConcurrent::run([validator, items, strictly, beforePathCheck] {
        QList<bool> inside;
        inside.reserve(items.size());
        for (const QUrl &item : items) {
            const QString path = localPath(item);
            if (beforePathCheck)
                beforePathCheck(path);
            inside.append(strictly ? validator.strictlyContains(item) : validator.contains(item));
        }
        return inside;
    });
    co_return co_await work;
}

QCoro::Task<QString> FileService::freeName(QString name, QUrl folder) const
{
    const auto beforePathCheck = m_environment.beforePathCheck;
    auto work = QtConcurrent::run([name, folder, beforePathCheck] {
        const QString path = localPath(folder);
        if (beforePathCheck)
            beforePathCheck(path);
        // Taken by anything under that name, a dangling link included, as the
        // free-name rule counts it.
        return entryExists(childPath(path, name)) ? uniqueName(name, path) : name;
    });
    co_return co_await work;
}

QCoro::Task<QUrl> FileService::createFolder(QString name, QUrl parent) const
{
    const VaultPathValidator validator = m_validator;
    const Environment environment = m_environment;
    auto work = QtConcurrent::run([=] {
        try {
            return makeFolder(validator, localPath(parent), name);
        } catch (...) {
            rethrowExplained(environment, validator.root());
        }
    });
    co_return co_await work;
}

QCoro::Task<QUrl> FileService::rename(QUrl item, QString newName) const
{
    const VaultPathValidator validator = m_validator;
    const Environment environment = m_environment;
    auto work = QtConcurrent::run([=] {
        try {
            return renameItem(validator, environment, localPath(item), newName);
        } catch (...) {
            rethrowExplained(environment, validator.root());
        }
    });
    co_return co_await work;
}

QCoro::Task<void> FileService::deleteItems(QList<QUrl> items) const
{
    const VaultPathValidator validator = m_validator;
    const Environment environment = m_environment;
    QStringList paths;
    for (const QUrl &item : std::as_const(items))
        paths.append(localPath(item));
    auto work = QtConcurrent::run([validator, environment, paths] {
        try {
            removeItems(validator, paths);
        } catch (...) {
            rethrowExplained(environment, validator.root());
        }
    });
    co_await work;
}

QCoro::Task<FileService::TransferCounts> FileService::transfer(QList<QUrl> sources, QUrl destination, TransferMode mode,
                                                               Direction direction,
                                                               std::shared_ptr<OperationProgress> progress,
                                                               ConflictPresenter presentConflict,
                                                               std::stop_token stop) const
{
    if (!progress)
        progress = OperationProgress::create();
    const bool renames = mode == TransferMode::move && direction == Direction::internalTransfer;
    const auto job = std::make_shared<const TransferJob>(
        TransferJob{m_validator, m_environment, direction, renames, localPath(destination), progress, stop});

    auto preparing = QtConcurrent::run([job, sources] { prepareTransfer(*job, sources); });
    co_await preparing;

    TransferCounts counts;
    std::optional<ConflictResolution> remembered;
    std::exception_ptr failure;
    try {
        for (const QUrl &source : std::as_const(sources)) {
            auto first = QtConcurrent::run([job, source, remembered] { return explainedItem(*job, source, remembered); });
            ItemOutcome outcome = co_await first;
            if (outcome.conflict) {
                // The only step on the main thread: whoever asks the user owns the
                // pending question.
                if (!presentConflict)
                    throwCancelled();
                auto question = presentConflict(*outcome.conflict);
                const ConflictDecision decision = co_await std::move(question);
                if (decision.resolution == ConflictResolution::cancel)
                    throwCancelled();
                if (decision.applyToAll)
                    remembered = decision.resolution;
                const ConflictResolution answer = decision.resolution;
                auto second = QtConcurrent::run([job, source, answer] { return explainedItem(*job, source, answer); });
                outcome = co_await second;
            }
            counts += outcome.counts;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Success is reported only once every name the transfer gave is durable;
    // after a failure what was put in place is made durable all the same.
    auto syncing = QtConcurrent::run([job] {
        try {
            job->syncs->syncAll();
        } catch (...) {
            rethrowExplained(job->environment, job->validator.root());
        }
    });
    if (failure) {
        try {
            co_await syncing;
        } catch (...) {
            logDroppedError(browserLog(), "syncing folders after a failed transfer");
        }
        std::rethrow_exception(failure);
    }
    co_await syncing;
    co_return counts;
}

QCoro::Task<FileService::DuplicateResult> FileService::duplicate(QList<QUrl> items,
                                                                 std::shared_ptr<OperationProgress> progress,
                                                                 std::stop_token stop) const
{
    if (!progress)
        progress = OperationProgress::create();
    const VaultPathValidator validator = m_validator;
    const Environment environment = m_environment;
    QStringList paths;
    for (const QUrl &item : std::as_const(items))
        paths.append(localPath(item));
    auto work = QtConcurrent::run([=] {
        FolderSyncs syncs;
        std::exception_ptr failure;
        DuplicateResult result;
        try {
            result = duplicateItems(validator, environment, paths, *progress, stop, syncs);
        } catch (...) {
            failure = std::current_exception();
        }
        // Reported done only once the copies are durable under their names.
        try {
            syncs.syncAll();
        } catch (...) {
            if (!failure)
                rethrowExplained(environment, validator.root());
        }
        if (failure)
            std::rethrow_exception(explained(environment, validator.root(), failure));
        return result;
    });
    co_return co_await work;
}

std::exception_ptr FileService::mapError(std::exception_ptr error)
{
    if (!error)
        return error;
    try {
        std::rethrow_exception(error);
    } catch (const VaultError &) {
        return error;
    } catch (...) {
    }
    if (isOutOfSpace(error)) 
        return std::make_exception_ptr(VaultError(VaultError::Code::insufficientSpace));
    if (const std::exception_ptr underlying = underlyingError(error); underlying && isOutOfSpace(underlying))
        return std::make_exception_ptr(VaultError(VaultError::Code::insufficientSpace));
    return error;
}

bool FileService::isSymbolicLink(const QUrl &url)
{
    assertNotMainThread("lstat");
    const std::optional<struct stat> status = entryStatus(localPath(url));
    return status && S_ISLNK(status->st_mode);
}

QString FileService::validatedName(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String("..")
        || trimmed.contains(QLatin1Char('/')) || trimmed.contains(QLatin1Char(':')) || trimmed.contains(QChar(0))
        || encode(trimmed).size() > nameLengthLimit || isReservedName(trimmed))
        throwNameRefused();
    return trimmed;
}

QString FileService::partialPathFor(const QString &target)
{
    return markedPathFor(partialPrefix, target);
}

void FileService::copyTree(const QString &source, const QString &destination, OperationProgress &progress,
                           TransferCounts &counts, std::stop_token stop)
{
    assertNotMainThread("copying");
    copyEntry(AT_FDCWD, encode(source), source, AT_FDCWD, encode(destination), destination, progress, counts, stop,
              true, false);
}

void FileService::copyTreeDurably(const Environment &environment, const QString &source, const QString &destination,
                                  OperationProgress &progress, TransferCounts &counts, std::stop_token stop,
                                  bool storableNames)
{
    assertNotMainThread("copying");
    // Opened before anything is written, so that the volume's sync reports
    // every write error of the copy.
    const FileDescriptor folder = FolderWalk::openFolder(parentPath(destination));
    struct statfs volume;
    const bool wholeVolume = environment.syncVolume && folder.isValid() && ::fstatfs(folder.get(), &volume) == 0
                             && volume.f_type != fuseMagic;
    copyEntry(AT_FDCWD, encode(source), source, AT_FDCWD, encode(destination), destination, progress, counts, stop,
              !wholeVolume, storableNames);
    if (wholeVolume)
        environment.syncVolume(folder.get());
}

void FileService::streamCopy(const QString &from, const QString &to, OperationProgress &progress, std::stop_token stop)
{
    assertNotMainThread("copying");
    copyFile(AT_FDCWD, encode(from), AT_FDCWD, encode(to), progress, stop, true);
}

qint64 FileService::itemSize(const QString &path)
{
    assertNotMainThread("measuring an item");
    const std::optional<struct stat> status = entryStatus(path);
    if (!status)
        return 0;
    if (S_ISREG(status->st_mode))
        return status->st_size;
    if (!S_ISDIR(status->st_mode))
        return 0;
    QByteArray encoded = encode(path);
    char *roots[] = {encoded.data(), nullptr};
    FTS *walk = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (!walk)
        return 0;
    qint64 total = 0;
    while (FTSENT *entry = ::fts_read(walk))
        if (entry->fts_info == FTS_F)
            total += entry->fts_statp->st_size;
    ::fts_close(walk);
    return total;
}

void FileService::removePartialFile(const QString &path)
{
    assertNotMainThread("removing a partial file");
    if (!isPartialName(lastComponent(QDir::cleanPath(path))))
        return;
    try {
        // A copied tree may hold read-only folders; they must not make the
        // leftover permanent.
        removeTree(path, true);
    } catch (...) {
        logDroppedError(browserLog(), "removing a partial file");
    }
}
