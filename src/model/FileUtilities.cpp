#include "FileUtilities.h"

#include "SystemError.h"
#include "VaultError.h"

#include <QDir>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace FileUtilities {

namespace {

// The extension is what follows the last full stop; a leading full stop
// starts a hidden name, not an extension, so ".bashrc" has none.
std::pair<QString, QString> splitExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

} // namespace

std::optional<struct stat> entryStatus(const QString &path)
{
    struct stat info;
    if (::lstat(encode(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

bool fileExists(const QString &path)
{
    struct stat info {};
    return ::stat(encode(path).constData(), &info) == 0;
}

QString realPath(const QString &path)
{
    char resolved[PATH_MAX];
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
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString childPath(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool isSameFile(const QString &a, const QString &b)
{
    struct stat first {};
    struct stat second {};
    if (::stat(encode(a).constData(), &first) == 0 && ::stat(encode(b).constData(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return realPath(a) == realPath(b);
}

void throwFileError(int code)
{
    if (code == EEXIST)
        throw VaultError(VaultError::Code::imageAlreadyExists);
    throw VaultError::commandFailed(SystemError::describe(code));
}

void moveWithoutReplacing(const QString &from, const QString &to)
{
    moveWithoutReplacingAt(AT_FDCWD, encode(from), AT_FDCWD, encode(to));
}

void moveWithoutReplacingAt(int fromFolder, const QByteArray &fromName, int toFolder, const QByteArray &toName)
{
    const char *source = fromName.constData();
    const char *destination = toName.constData();
    if (::renameat2(fromFolder, source, toFolder, destination, RENAME_NOREPLACE) == 0)
        return;
    int error = errno;
    // File systems without rename flags (the FUSE volumes of unlocked vaults)
    // refuse with EINVAL. A hard link, too, takes a name only when it is free.
    // Folders cannot be linked: a plain rename never replaces a file or a
    // non-empty folder with a folder, so checking the name first leaves only
    // an empty folder made in that instant at risk.
    struct stat info {};
    if (error == EINVAL && ::fstatat(fromFolder, source, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            if (::linkat(fromFolder, source, toFolder, destination, 0) == 0) {
                ::unlinkat(fromFolder, source, 0);
                return;
            }
            error = errno;
        } else {
            struct stat taken {};
            if (::fstatat(toFolder, destination, &taken, AT_SYMLINK_NOFOLLOW) == 0)
                error = EEXIST;
            else if (errno != ENOENT)
                error = errno;
            else if (::renameat(fromFolder, source, toFolder, destination) == 0)
                return;
            else
                error = errno;
        }
    }
    throwFileError(error);
}

void exchange(const QString &first, const QString &second)
{
    if (::renameat2(AT_FDCWD, encode(first).constData(), AT_FDCWD, encode(second).constData(), RENAME_EXCHANGE) != 0)
        throw SystemError(errno);
}

QString candidateName(const QString &base, std::optional<qint64> number, const QString &extension)
{
    QString name = base;
    if (number)
        name += QLatin1Char(' ') + QString::number(*number);
    if (!extension.isEmpty())
        name += QLatin1Char('.') + extension;
    return name;
}

QString uniqueName(const QString &name, const QString &folder, const std::optional<QString> &suffix)
{
    auto [base, extension] = splitExtension(name);
    std::optional<qint64> number = 2;
    if (suffix) {
        base += QLatin1Char(' ') + *suffix;
        number.reset();
    }
    for (;;) {
        const QString candidate = candidateName(base, number, extension);
        // A name is taken by anything lstat finds, a dangling link included.
        if (!entryExists(childPath(folder, candidate)))
            return candidate;
        number = number ? *number + 1 : 2;
    }
}

} // namespace FileUtilities
