// Moving and copying items into, out of and inside the vault: conflicts,
// replacements, durable copies of files and trees.
#include "FileService.h"
#include "FileServiceInternals.h"
#include "BrowserLogging.h"

#include "FanOutPool.h"
#include "FolderWalk.h"
#include "NaturalNameOrder.h"
#include "model/FileUtilities.h"
#include "model/Localized.h"
#include "model/SystemError.h"
#include "model/UserText.h"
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

constexpr qint64 smallestBuffer = 64 * 1024;

} // namespace

namespace FileServiceInternals {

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

} // namespace FileServiceInternals

namespace {

// The replaced item of a completed replacement: under a partial name first,
// so that an interruption leaves it to the clean-up; else removed where it
// was set aside, on the volume it was set aside on. When neither can be
// done the replacement reports it: a lost volume as such, anything else
// with the name the replaced item is kept under.
void discardReplaced(const FileService::Environment &environment, const QString &aside, const QString &target,
                     const RootVolume *volume)
{
    const QString partial = FileService::partialPathFor(target);
    try {
        environment.moveWithoutReplacing(aside, partial);
    } catch (...) {
        try {
            const FileDescriptor folder = openFolderToChange(parentPath(aside), volume);
            FolderWalk::removeEntryAt(folder.get(), encode(lastComponent(aside)), aside, true);
        } catch (const SystemError &error) {
            if (RootVolume::isLost(error.code()))
                throw;
            throw VaultError::commandFailed(
                localized("“%1” was replaced, but the item it replaced couldn’t be removed. It was kept as “%2”.")
                    .arg(isolatedUserText(lastComponent(target)), isolatedUserText(lastComponent(aside))));
        }
        return;
    }
    FileService::removePartialFile(partial);
}

// Puts `replacement` in the place of `target`. Where the file system can
// exchange two names, both stay taken throughout, and the replaced item is
// then found under the replacement's old name, which is given back. Volumes
// that refuse the exchange (fuse2fs, older FUSE servers): there the old item is
// first set aside under a name the clean-up never removes, put back should the
// replacement fail to move in, and removed here once the replacement is in
// place for good; nothing is given back then.
// `volume`: the target must lie on the vault's volume (none for a target
// outside the vault).
std::optional<QString> replaceItem(const FileService::Environment &environment, const QString &replacement,
                                   const QString &target, FolderSyncs &syncs, const RootVolume *volume)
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
                syncFolder(parentPath(target), volume);
            } catch (...) {
                logDroppedError(browserLog(), "syncing a folder after a failed put-back");
            }
            throw VaultError::commandFailed(
                localized("“%1” couldn’t be replaced, and the original couldn’t be put back. It was kept as “%2”.")
                    .arg(isolatedUserText(lastComponent(target)), isolatedUserText(lastComponent(aside))));
        }
        std::rethrow_exception(failure);
    }
    // The replacement must be durable under its name before the original goes.
    syncFolder(parentPath(target), volume);
    syncs.add(parentPath(replacement));
    discardReplaced(environment, aside, target, volume);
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
    RootVolume volume;
    FileService::Environment environment;
    FileService::Direction direction;
    bool renames; // a move inside the vault; every other transfer copies
    QString destination;
    std::shared_ptr<OperationProgress> progress;
    std::stop_token stop;
    std::shared_ptr<FolderSyncs> syncs = std::make_shared<FolderSyncs>();

    // The guard of what the transfer changes: the vault's volume, unless it
    // writes outside the vault.
    const RootVolume *changedVolume() const
    {
        return direction == FileService::Direction::exporting ? nullptr : &volume;
    }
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
            requireStorableName(path, encode(lastComponent(path)));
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
    // Each item again: the volume may be lost while an earlier one was
    // copied or the user was asked.
    if (const RootVolume *volume = job.changedVolume())
        volume->require(job.destination);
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
            if (const std::optional<QString> old =
                    replaceItem(job.environment, source, target, *job.syncs, job.changedVolume())) {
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
                                         job.direction == FileService::Direction::importing,
                                         job.changedVolume());
            if (replacing) {
                // The new copy is complete before the old item goes.
                if (const std::optional<QString> old =
                        replaceItem(job.environment, partial, target, *job.syncs, job.changedVolume()))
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
        if (errno == ENOSPC || errno == ERANGE || RootVolume::isLost(errno))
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
        const QString childName = decode(child);
        if (storableNames)
            requireStorableName(childPath(sourcePath, childName), child);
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

ItemOutcome explainedItem(const TransferJob &job, const QUrl &source, std::optional<ConflictResolution> answer)
{
    try {
        return transferItem(job, source, answer);
    } catch (...) {
        rethrowExplained(job.environment, job.validator.root());
    }
}

} // namespace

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
        TransferJob{m_validator, m_volume, m_environment, direction, renames, localPath(destination), progress, stop});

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
            job->syncs->syncAll(job->changedVolume());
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

void FileService::copyTree(const QString &source, const QString &destination, OperationProgress &progress,
                           TransferCounts &counts, std::stop_token stop)
{
    assertNotMainThread("copying");
    copyEntry(AT_FDCWD, encode(source), source, AT_FDCWD, encode(destination), destination, progress, counts, stop,
              true, false);
}

void FileService::copyTreeDurably(const Environment &environment, const QString &source, const QString &destination,
                                  OperationProgress &progress, TransferCounts &counts, std::stop_token stop,
                                  bool storableNames, const RootVolume *volume)
{
    assertNotMainThread("copying");
    // Opened before anything is written, so that the volume's sync reports
    // every write error of the copy.
    const FileDescriptor folder =
        volume ? volume->openFolder(parentPath(destination)) : FolderWalk::openFolder(parentPath(destination));
    struct statfs fileSystem;
    const bool wholeVolume = environment.syncVolume && folder.isValid() && ::fstatfs(folder.get(), &fileSystem) == 0
                             && fileSystem.f_type != fuseMagic;
    // Through the folder just checked: a path could lead elsewhere by the
    // time the copy is made.
    if (folder.isValid())
        copyEntry(AT_FDCWD, encode(source), source, folder.get(), encode(lastComponent(destination)), destination,
                  progress, counts, stop, !wholeVolume, storableNames);
    else
        copyEntry(AT_FDCWD, encode(source), source, AT_FDCWD, encode(destination), destination, progress, counts,
                  stop, !wholeVolume, storableNames);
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
