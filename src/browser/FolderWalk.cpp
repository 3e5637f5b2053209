/*
 * Removes a file or folder tree through open folder descriptors. removeTree opens the parent by
 * path and hands the last component to removeEntryAt, which runs the recursive removeAt with a
 * FirstError that collects failures and then throws the first one. Each folder below the start is
 * examined with fstatat, passed to the descent hook, opened with O_NOFOLLOW and listed through
 * entryNames before its entries and then the folder itself are unlinked. The hook is shared state
 * guarded by hookMutex.
 */
#include "FolderWalk.h"

#include "model/SystemError.h"

#include <QFile>

#include <cerrno>
#include <memory>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FolderWalk {

namespace {

std::mutex hookMutex;
DescentHook descentHook;

// Records the first failure and lets the walk go on.
struct FirstError {
    // Zero means no failure yet; errno values are nonzero, so the first real code sticks.
    int code = 0;
    void fail(int error)
    {
        if (!code)
            code = error;
    }
};

// Depth first: every child goes before the folder's own unlinkat with AT_REMOVEDIR, which cannot
// remove a folder that still has entries.
void removeAt(int parent, const QByteArray &name, const QString &path, bool makeWritable, FirstError &error)
{
    struct stat info;
    // Not following links means a link is examined as itself, so it is unlinked as a non-folder
    // below and its target is left alone.
    if (::fstatat(parent, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error.fail(errno);
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parent, name.constData(), 0) != 0)
            error.fail(errno);
        return;
    }
    // Before its entries are read: they must be listed and unlinked. Never
    // through a link that took the folder's place.
    // A change refused is not reported here: listing or removing the entries
    // then fails and says why.
    if (makeWritable && (info.st_mode & S_IRWXU) != S_IRWXU
        && ::fchmodat(parent, name.constData(), (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
    }
    // The hook runs between the examination and the open; if the folder is swapped for a link
    // there, O_NOFOLLOW makes the open fail instead of following it.
    beforeDescent(path);
    const FileDescriptor folder = openChildFolder(parent, name);
    if (!folder.isValid()) {
        error.fail(errno);
        return;
    }
    std::vector<QByteArray> names;
    // If the folder cannot be listed, its removal is not tried either.
    try {
        names = entryNames(folder.get());
    } catch (const SystemError &failure) {
        error.fail(failure.code());
        return;
    }
    // A child that fails is recorded and its siblings still go; the folder's removal then fails as
    // well, but only the first code is kept.
    for (const QByteArray &child : names)
        removeAt(folder.get(), child, FileUtilities::childPath(path, FileUtilities::decode(child)), makeWritable, error);
    if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) != 0)
        error.fail(errno);
}

} // namespace

void setDescentHook(DescentHook hook)
{
    const std::lock_guard lock(hookMutex);
    descentHook = std::move(hook);
}

void beforeDescent(const QString &path)
{
    // The hook is copied under the lock and called outside it, so a hook that calls setDescentHook
    // does not deadlock on the mutex.
    DescentHook hook;
    {
        const std::lock_guard lock(hookMutex);
        hook = descentHook;
    }
    if (hook)
        hook(path);
}

FileDescriptor openFolder(const QString &path)
{
    FileUtilities::assertNotMainThread("open");
    // O_DIRECTORY makes this fail for anything but a folder; the result is then invalid and errno
    // tells why.
    return FileDescriptor(::open(FileUtilities::encode(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

FileDescriptor openChildFolder(int parent, const QByteArray &name)
{
    return FileDescriptor(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::vector<QByteArray> entryNames(int folder)
{
    // The stream owns the descriptor it is given: it reads a duplicate.
    const int duplicate = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        throw SystemError(errno);
    DIR *directory = ::fdopendir(duplicate);
    if (!directory) {
        const int error = errno;
        ::close(duplicate);
        throw SystemError(error);
    }
    // closedir closes the duplicate only; the caller's descriptor stays open.
    const std::unique_ptr<DIR, int (*)(DIR *)> closer(directory, ::closedir);
    // A duplicate shares the position of the original.
    ::rewinddir(directory);
    return entryNames(directory);
}

std::vector<QByteArray> entryNames(DIR *directory)
{
    std::vector<QByteArray> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and only a changed errno tells
        // them apart.
        errno = 0;
        const dirent *entry = ::readdir(directory);
        if (!entry) {
            if (errno != 0)
                throw SystemError(errno);
            return names;
        }
        const char *raw = entry->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0)))
            continue;
        names.emplace_back(raw);
    }
}

void removeTree(const QString &path, bool makeWritable)
{
    FileUtilities::assertNotMainThread("removing a tree");
    // Links on the way to the parent are followed; only the last component is handled without
    // following.
    const FileDescriptor parent = openFolder(FileUtilities::parentPath(path));
    if (!parent.isValid())
        throw SystemError(errno);
    removeEntryAt(parent.get(), FileUtilities::encode(FileUtilities::lastComponent(path)), path, makeWritable);
}

void removeEntryAt(int parent, const QByteArray &name, const QString &path, bool makeWritable)
{
    FirstError error;
    removeAt(parent, name, path, makeWritable, error);
    if (error.code)
        throw SystemError(error.code);
}

} // namespace FolderWalk
