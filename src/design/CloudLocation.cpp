/*
 * Decides whether a folder sits on a network or cloud file system from the mount table alone. The
 * coroutine overload walks up to the nearest existing folder, resolves its links and reads
 * /proc/self/mountinfo on a worker thread. It then hands both to the plain overload, which picks
 * the mount that holds the path and passes that mount's type to isNetworkFileSystem. Any failure
 * along the way, such as no resolvable folder or an unreadable table, answers false.
 */
#include "CloudLocation.h"

#include "model/Localized.h"
#include "platform/MountTableWatcher.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtConcurrent>

namespace CloudLocation {

bool isNetworkFileSystem(const QString &type)
{
    // Kernel file system type names, matched exactly and case-sensitively.
    static const QSet<QString> types = {
        QStringLiteral("nfs"), QStringLiteral("nfs4"), QStringLiteral("cifs"), QStringLiteral("smb3"),
        QStringLiteral("smbfs"), QStringLiteral("ncpfs"), QStringLiteral("afs"), QStringLiteral("coda"),
        QStringLiteral("ceph"), QStringLiteral("glusterfs"), QStringLiteral("lustre"), QStringLiteral("davfs"),
        QStringLiteral("9p"), QStringLiteral("sshfs"),
    };
    if (types.contains(type))
        return true;
    // FUSE file systems name their daemon after "fuse.".
    static const QSet<QString> daemons = {
        QStringLiteral("davfs"), QStringLiteral("rclone"), QStringLiteral("sshfs"), QStringLiteral("gvfsd-fuse"),
        QStringLiteral("s3fs"), QStringLiteral("goofys"), QStringLiteral("gcsfuse"), QStringLiteral("blobfuse"),
        QStringLiteral("blobfuse2"), QStringLiteral("onedriver"), QStringLiteral("glusterfs"), QStringLiteral("ceph-fuse"),
        QStringLiteral("curlftpfs"), QStringLiteral("google-drive-ocamlfuse"), QStringLiteral("dropbox"),
        QStringLiteral("megafuse"), QStringLiteral("jfs"), QStringLiteral("juicefs"),
    };
    // mid(5) drops the five characters of "fuse.", so "fuse.rclone" looks up "rclone"; a bare
    // "fuse" or an unlisted daemon answers false.
    if (type.startsWith(QLatin1String("fuse.")))
        return daemons.contains(type.mid(5));
    return false;
}

bool isCloudLocation(const QString &path, const QByteArray &mountTable)
{
    const QString clean = QDir::cleanPath(path);
    // A relative or empty path has no place in the mount table, so it is never called cloud.
    if (clean.isEmpty() || !clean.startsWith(QLatin1Char('/')))
        return false;
    // The file system that holds the folder is the one mounted on the
    // longest mount path above it (the last such mount when stacked).
    QString holder;
    QString type;
    for (const MountTableWatcher::Entry &entry : MountTableWatcher::parse(mountTable)) {
        const QString &mount = entry.mountPoint;
        // The '/' boundary keeps a mount on /mnt/a from claiming /mnt/ab; the root mount holds
        // every path.
        const bool contains = mount == QLatin1String("/") || clean == mount || clean.startsWith(mount + QLatin1Char('/'));
        // ">=" lets a later entry with the same mount point win, the one stacked on top. With no
        // matching entry the type stays empty and the answer is false.
        if (contains && mount.size() >= holder.size()) {
            holder = mount;
            type = entry.fileSystemType;
        }
    }
    return isNetworkFileSystem(type);
}

QCoro::Task<bool> isCloudLocation(QString path)
{
    auto future = QtConcurrent::run([path] {
        QString existing = QDir::cleanPath(path);
        // Climbs one parent at a time: for /home/u/new/sub where only /home/u exists, it stops at
        // /home/u. It also stops at "/" or at an empty path.
        while (!existing.isEmpty() && existing != QLatin1String("/") && !QFileInfo::exists(existing))
            existing = QFileInfo(existing).path();
        // Resolves links, so a link into a network mount is judged by its target; the result is
        // empty if the folder cannot be resolved.
        const QString real = QFileInfo(existing).canonicalFilePath();
        QFile table(QStringLiteral("/proc/self/mountinfo"));
        if (real.isEmpty() || !table.open(QIODevice::ReadOnly))
            return false;
        return isCloudLocation(real, table.readAll());
    });
    // The file work runs off the main thread, and the coroutine resumes with its answer when the
    // future finishes.
    co_return co_await future;
}

QString warningText()
{
    return localized("This folder is on a network or cloud file system, so the encrypted image would be stored or "
                     "uploaded elsewhere. Choose a local folder to keep it on this computer only.");
}

} // namespace CloudLocation
