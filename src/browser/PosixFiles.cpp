/*
 * Implements the path helpers and the system-call wrappers: entry status and real paths, path
 * splitting and joining done on strings alone, an atomic swap of two names, and a tree removal
 * walked with fts.
 */
#include "PosixFiles.h"

#include "model/SystemError.h"

#include <QDir>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <fts.h>
#include <stdio.h>
#include <unistd.h>

namespace PosixFiles {

std::optional<struct stat> entryStatus(const QString &path)
{
    struct stat info;
    if (::lstat(encode(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

QString realPath(const QString &path)
{
    char resolved[PATH_MAX];
    // An empty path skips realpath; any failure falls back to cleaning, which tidies the text but
    // resolves no link.
    if (!path.isEmpty() && ::realpath(encode(path).constData(), resolved))
        return QFile::decodeName(resolved);
    return QDir::cleanPath(path);
}

QString lastComponent(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString parentPath(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    // For "/a" the slash is at 0, so the parent is "/" rather than empty; for "a" there is no
    // slash and it is ".".
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString childPath(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

void exchange(const QString &first, const QString &second)
{
    if (::renameat2(AT_FDCWD, encode(first).constData(), AT_FDCWD, encode(second).constData(), RENAME_EXCHANGE) != 0)
        throw SystemError(errno);
}

void removeTree(const QString &path, bool makeWritable)
{
    QByteArray encoded = encode(path);
    char *roots[] = {encoded.data(), nullptr};
    // FTS_NOCHDIR: fts would otherwise change the working folder of the
    // whole process while other threads use relative paths.
    FTS *walk = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (!walk)
        throw SystemError(errno);
    int firstError = 0;
    // Keeps only the first error; the walk goes on so that as much as possible is removed.
    auto fail = [&firstError](int error) {
        if (!firstError)
            firstError = error;
    };
    while (FTSENT *entry = ::fts_read(walk)) {
        switch (entry->fts_info) {
        case FTS_D:
            // Before its entries are read: they must be listed and unlinked.
            if (makeWritable && (entry->fts_statp->st_mode & S_IRWXU) != S_IRWXU)
                ::chmod(entry->fts_accpath, (entry->fts_statp->st_mode & 07777) | S_IRWXU);
            break;
        // Post-order visit: the folder's entries were visited first, so it should now be empty.
        case FTS_DP:
            if (::rmdir(entry->fts_accpath) != 0)
                fail(errno);
            break;
        case FTS_DNR:
        case FTS_ERR:
        case FTS_NS:
            fail(entry->fts_errno);
            break;
        case FTS_DC:
            break;
        // Files and links, never followed under FTS_PHYSICAL, are unlinked.
        default:
            if (::unlink(entry->fts_accpath) != 0)
                fail(errno);
            break;
        }
    }
    // fts_read returns null both at the end, leaving errno 0, and on a failure of its own.
    if (errno != 0 && !firstError)
        firstError = errno;
    ::fts_close(walk);
    if (firstError)
        throw SystemError(firstError);
}

} // namespace PosixFiles
