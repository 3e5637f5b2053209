#include "MountPoint.h"

#include "MountTableWatcher.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace {
// The real path; a path that cannot be resolved (a mount whose file system
// no longer answers, say) in its standardized form.
QString canonicalText(const QString &path)
{
    char resolved[PATH_MAX];
    if (::realpath(QFile::encodeName(path).constData(), resolved))
        return QFile::decodeName(resolved);
    return QDir::cleanPath(path);
}

bool contains(const QString &mountPoint, const QString &path)
{
    if (mountPoint == QLatin1String("/"))
        return true;
    return path == mountPoint || path.startsWith(mountPoint + QLatin1Char('/'));
}
} // namespace

bool isMountPoint(const QString &path, const QByteArray &mountTable)
{
    if (path.isEmpty())
        return false;
    const QString real = canonicalText(path);
    // The file system that holds the folder is the one mounted on the longest
    // mount path above it; the folder is a mount point when that path is its own.
    QString holder;
    for (const MountTableWatcher::Entry &entry : MountTableWatcher::parse(mountTable)) {
        if (contains(entry.mountPoint, real) && entry.mountPoint.size() > holder.size())
            holder = entry.mountPoint;
    }
    return !holder.isEmpty() && holder == real;
}

bool isMountPoint(const QString &path)
{
    // Nothing there, nothing mounted. A folder whose file system no longer
    // answers (a FUSE daemon that died) is still in the table and counts.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return false;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    return isMountPoint(path, table.readAll());
}
