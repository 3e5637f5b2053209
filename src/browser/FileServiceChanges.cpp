// Changes the user makes in place: new folders, renames and deletions, each
// made durable before it reports success.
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

QUrl makeFolder(const VaultPathValidator &validator, const RootVolume &volume, const QString &parent,
                const QString &typedName)
{
    assertNotMainThread("mkdir");
    requireInside(validator, parent);
    const QString name = FileService::validatedName(typedName);
    const QString path = childPath(parent, name);
    // The parent may be a link that leads out of the vault: the new folder
    // itself must land inside.
    requireStrictlyInside(validator, path);
    // Made in the folder found on the vault's volume, not wherever the path
    // leads by the time of the call.
    const FileDescriptor folder = volume.openFolder(parent);
    const QByteArray encodedName = encode(name);
    struct stat info;
    if (::fstatat(folder.get(), encodedName.constData(), &info, 0) == 0)
        throwNameTaken();
    if (::mkdirat(folder.get(), encodedName.constData(), 0777) != 0)
        throw SystemError(errno);
    syncFolder(parent, &volume);
    return fileUrl(path);
}

bool sameEntry(const std::optional<struct stat> &a, const std::optional<struct stat> &b)
{
    return a && b && a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

QUrl renameItem(const VaultPathValidator &validator, const RootVolume &volume,
                const FileService::Environment &environment, const QString &item, const QString &typedName)
{
    assertNotMainThread("rename");
    requireStrictlyInside(validator, item);
    const QString name = FileService::validatedName(typedName);
    const QString target = childPath(parentPath(item), name);
    requireStrictlyInside(validator, target);
    if (target == item)
        return fileUrl(target);
    volume.require(parentPath(item));
    const std::optional<struct stat> targetStatus = entryStatus(target);
    if (target.toLower() == item.toLower() && sameEntry(entryStatus(item), targetStatus)) {
        // Only a volume that ignores case finds the item under its new
        // spelling; the rename then changes the spelling and replaces nothing.
        if (::rename(encode(item).constData(), encode(target).constData()) != 0)
            throw SystemError(errno);
        syncFolder(parentPath(target), &volume);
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
    syncFolder(parentPath(target), &volume);
    return fileUrl(target);
}

void removeItems(const VaultPathValidator &validator, const RootVolume &volume, const QStringList &items)
{
    assertNotMainThread("removing items");
    for (const QString &item : items) {
        requireStrictlyInside(validator, item);
        volume.require(parentPath(item));
    }
    // What was removed is made durable, after a failure too.
    FolderSyncs changed;
    std::exception_ptr failure;
    for (const QString &item : items) {
        changed.add(parentPath(item));
        try {
            removeTree(item, false);
        } catch (...) {
            failure = std::current_exception();
            break;
        }
    }
    try {
        changed.syncAll(&volume);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Runs a change on a worker with copies of the service's state; a failure is
// told as the volume explains it (a lost volume, a full disk).
template<class Change>
auto changeOnWorker(VaultPathValidator validator, RootVolume volume, FileService::Environment environment, Change change)
{
    return QtConcurrent::run([validator = std::move(validator), volume = std::move(volume),
                              environment = std::move(environment), change = std::move(change)] {
        try {
            return change(validator, volume, environment);
        } catch (...) {
            rethrowExplained(environment, validator.root());
        }
    });
}

} // namespace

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
    // Each future is a named local: a temporary inside the awaited expression
    // is not safe with this compiler's coroutines.
    auto work = changeOnWorker(m_validator, m_volume, m_environment,
                               [name, parent](const VaultPathValidator &validator, const RootVolume &volume,
                                              const Environment &) {
                                   return makeFolder(validator, volume, localPath(parent), name);
                               });
    co_return co_await work;
}

QCoro::Task<QUrl> FileService::rename(QUrl item, QString newName) const
{
    auto work = changeOnWorker(m_validator, m_volume, m_environment,
                               [item, newName](const VaultPathValidator &validator, const RootVolume &volume,
                                               const Environment &environment) {
                                   return renameItem(validator, volume, environment, localPath(item), newName);
                               });
    co_return co_await work;
}

QCoro::Task<void> FileService::deleteItems(QList<QUrl> items) const
{
    QStringList paths;
    for (const QUrl &item : std::as_const(items))
        paths.append(localPath(item));
    auto work = changeOnWorker(m_validator, m_volume, m_environment,
                               [paths](const VaultPathValidator &validator, const RootVolume &volume, const Environment &) {
                                   removeItems(validator, volume, paths);
                               });
    co_await work;
}
