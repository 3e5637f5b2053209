#include "MountNamespace.h"

#include "platform/MountTableWatcher.h"

#include <QDir>
#include <QFile>

#include <sched.h>
#include <sys/mount.h>

bool enterPrivateMountNamespace()
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return true;
    const QString temporary = QDir(QDir::tempPath()).canonicalPath() + QLatin1Char('/');
    const std::vector<MountTableWatcher::Entry> entries = MountTableWatcher::parse(table.readAll());
    // Deepest first; one let go takes the mounts below it along.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->fileSystemType.startsWith(QLatin1String("fuse")) || entry->mountPoint.startsWith(temporary))
            ::umount2(QFile::encodeName(entry->mountPoint).constData(), MNT_DETACH);
    }
    return true;
}
