#include "MountFolder.h"

#include "MountTable.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace {

UniqueFd openFolder(const std::string &path)
{
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Sets or clears the immutable flag. Only a process with CAP_LINUX_IMMUTABLE
// may, and not every file system keeps it: elsewhere the mode alone guards
// the folder, as it does against everyone but root.
void setImmutable(int folder, bool immutable)
{
    int flags = 0;
    if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0)
        return;
    const int wanted = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (wanted != flags)
        ::ioctl(folder, FS_IOC_SETFLAGS, &wanted);
}

} // namespace

MountFolder::MountFolder(AttachmentRecord &record) : m_folder(openFolder(record.mountPoint))
{
    struct stat status;
    if (!m_folder.isValid() || ::fstat(m_folder.get(), &status) != 0)
        return;
    m_mode = status.st_mode & 07777;
    record.mountFolderMode = m_mode;
    record.mountFolderDevice = status.st_dev;
    record.mountFolderInode = status.st_ino;
    // An immutable folder takes no change of mode.
    setImmutable(m_folder.get(), false);
    ::fchmod(m_folder.get(), m_mode | S_IRWXU);
}

void MountFolder::closeBelow() const
{
    if (!m_folder.isValid())
        return;
    ::fchmod(m_folder.get(), (m_mode | S_IRUSR | S_IXUSR) & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH));
    setImmutable(m_folder.get(), true);
}

void MountFolder::giveBack(const AttachmentRecord &record)
{
    if (record.mountFolderInode == 0 || record.mountPoint.empty() || MountTable::find(record.mountPoint))
        return;
    const UniqueFd folder = openFolder(record.mountPoint);
    struct stat status;
    if (!folder.isValid() || ::fstat(folder.get(), &status) != 0 || status.st_dev != record.mountFolderDevice ||
        status.st_ino != record.mountFolderInode)
        return;
    setImmutable(folder.get(), false);
    ::fchmod(folder.get(), record.mountFolderMode);
}
