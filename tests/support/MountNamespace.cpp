#include "MountNamespace.h"

#include "platform/MountTableWatcher.h"

#include <QDir>
#include <QFile>

#include <sched.h>
#include <sys/mount.h>

namespace {

bool underFolder(const QString &path, const QString &folder)
{
    return path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// What a test or another run may have mounted beside us, as opposed to the
// system's own mounts, which the tests inside need.
bool madeBesideUs(const MountTableWatcher::Entry &entry, const QString &temporary)
{
    return entry.fileSystemType.startsWith(QLatin1String("fuse")) ||
           entry.source.startsWith(QLatin1String("/dev/loop")) || underFolder(entry.mountPoint, temporary) ||
           underFolder(entry.mountPoint, QStringLiteral("/tmp"));
}

} // namespace

bool enterPrivateMountNamespace(const QString &kept)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return true;
    const QString temporary = QDir(QDir::tempPath()).canonicalPath();
    const std::vector<MountTableWatcher::Entry> entries = MountTableWatcher::parse(table.readAll());
    // Deepest first; one let go takes the mounts below it along.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->mountPoint != kept && madeBesideUs(*entry, temporary))
            ::umount2(QFile::encodeName(entry->mountPoint).constData(), MNT_DETACH);
    }
    return true;
}
