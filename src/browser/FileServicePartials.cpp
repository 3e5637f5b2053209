// The partial files an interrupted operation leaves and their clean-up, and
// duplicating items next to themselves.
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

bool isReplacedName(const QString &name)
{
    return name.startsWith(FileService::replacedPrefix);
}

} // namespace

namespace FileServiceInternals {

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

} // namespace FileServiceInternals

namespace {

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

void removeLeftovers(const VaultPathValidator &validator, const RootVolume &volume, const QString &folder)
{
    assertNotMainThread("removing partial files");
    if (!validator.containsCanonical(VaultPathValidator::canonicalPath(folder)))
        return;
    const FileDescriptor start = FolderWalk::openFolder(folder);
    if (!start.isValid())
        return;
    // The first use of a vault's service: this records the volume.
    volume.require(start.get());
    removeLeftoversAt(start.get(), folder);
}

FileService::DuplicateResult duplicateItems(const VaultPathValidator &validator, const RootVolume &volume,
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
            FileService::copyTreeDurably(environment, item, partial, progress, dropped, stop, false, &volume);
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

} // namespace

QCoro::Task<void> FileService::removePartialFiles(QUrl folder) const
{
    const VaultPathValidator validator = m_validator;
    const RootVolume volume = m_volume;
    const auto beforeSweep = m_environment.beforeLeftoverSweep;
    auto work = QtConcurrent::run([validator, volume, folder, beforeSweep] {
        if (beforeSweep)
            beforeSweep(localPath(folder));
        removeLeftovers(validator, volume, localPath(folder));
    });
    try {
        co_await work;
    } catch (...) {
        logDroppedError(browserLog(), "removing partial files");
    }
}

QCoro::Task<FileService::DuplicateResult> FileService::duplicate(QList<QUrl> items,
                                                                 std::shared_ptr<OperationProgress> progress,
                                                                 std::stop_token stop) const
{
    if (!progress)
        progress = OperationProgress::create();
    const VaultPathValidator validator = m_validator;
    const RootVolume volume = m_volume;
    const Environment environment = m_environment;
    QStringList paths;
    for (const QUrl &item : std::as_const(items))
        paths.append(localPath(item));
    auto work = QtConcurrent::run([=] {
        FolderSyncs syncs;
        std::exception_ptr failure;
        DuplicateResult result;
        try {
            result = duplicateItems(validator, volume, environment, paths, *progress, stop, syncs);
        } catch (...) {
            failure = std::current_exception();
        }
        // Reported done only once the copies are durable under their names.
        try {
            syncs.syncAll(&volume);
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

QString FileService::partialPathFor(const QString &target)
{
    return markedPathFor(partialPrefix, target);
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
