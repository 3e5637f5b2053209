#include "MountFolder.h"

#include "MountTable.h"

#include <charconv>
#include <optional>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

// The folder's own mode, kept on the folder too while the tools hold it: the
// attachment record lives in /run/user/UID, which a reboot empties, and a
// folder that a crash left read-only must still get its mode back.
constexpr const char *keptModeName = "user.vault-disktools.mode";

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

// What the folder takes while the volume is mounted on it, and what it keeps
// below the mount.
mode_t openedMode(mode_t own) { return own | S_IRWXU; }
mode_t closedMode(mode_t own) { return (own | S_IRUSR | S_IXUSR) & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH); }

// Where the file system keeps no user attributes, nothing is kept: the
// record alone gives the mode back.
void keepMode(int folder, mode_t own)
{
    const std::string text = std::to_string(own);
    ::fsetxattr(folder, keptModeName, text.data(), text.size(), 0);
}

// Anyone who may write the folder may write the attribute: it is taken only
// where the folder's mode is one the tools gave it from that value.
std::optional<mode_t> keptMode(int folder)
{
    char text[16];
    const ssize_t length = ::fgetxattr(folder, keptModeName, text, sizeof text);
    unsigned mode = 0;
    if (length <= 0 || std::from_chars(text, text + length, mode).ec != std::errc())
        return std::nullopt;
    return mode_t(mode);
}

} // namespace

MountFolder::MountFolder(AttachmentRecord &record) : m_folder(openFolder(record.mountPoint))
{
    struct stat status;
    if (!m_folder.isValid() || ::fstat(m_folder.get(), &status) != 0)
        return;
    m_mode = status.st_mode & 07777;
    // Left so by an attach whose record a reboot took: its mode is the one
    // kept on it, unless someone changed the mode since.
    if (const std::optional<mode_t> kept = keptMode(m_folder.get());
        kept && (m_mode == openedMode(*kept) || m_mode == closedMode(*kept)))
        m_mode = *kept;
    record.mountFolderMode = m_mode;
    record.mountFolderDevice = status.st_dev;
    record.mountFolderInode = status.st_ino;
    // An immutable folder takes no change of mode.
    setImmutable(m_folder.get(), false);
    ::fchmod(m_folder.get(), openedMode(m_mode));
    // Once writable: setting an attribute needs that.
    keepMode(m_folder.get(), m_mode);
}

void MountFolder::closeBelow() const
{
    if (!m_folder.isValid())
        return;
    ::fchmod(m_folder.get(), closedMode(m_mode));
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
    // Taking the attribute away needs write permission, which neither the
    // read-only folder nor every folder's own mode gives its owner.
    ::fchmod(folder.get(), openedMode(record.mountFolderMode));
    ::fremovexattr(folder.get(), keptModeName);
    ::fchmod(folder.get(), record.mountFolderMode);
}
