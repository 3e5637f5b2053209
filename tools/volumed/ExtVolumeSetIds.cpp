// Set-user-ID and set-group-ID bits: kept only where their owner on the
// disk set them, and cleared by changes of the unprivileged, as the kernel
// clears them.

#include "ExtVolumeInternals.h"

using namespace volumed;

// Served to one account, every item shows as that account's, so the kernel
// lets it set any mode. A set-ID bit on an item another account (root, say)
// owns on the disk would make a set-ID program of that owner's for whoever
// copies the vault's files with their owners; on a folder, the set-group-ID
// bit would hand that owner's group to everything the account makes there.
// Neither is kept.
mode_t ExtVolume::setIdsNotKept(InodeBuffer &inode, mode_t mode) const
{
    if (m_owners.asStored)
        return 0;
    const ext2_inode_large &i = inode.large();
    const uid_t owner = i.i_uid | (std::uint32_t(i.osd2.linux2.l_i_uid_high) << 16);
    const gid_t group = i.i_gid | (std::uint32_t(i.osd2.linux2.l_i_gid_high) << 16);
    mode_t dropped = 0;
    if ((mode & S_ISUID) && owner != m_owners.uid)
        dropped |= S_ISUID;
    if ((mode & S_ISGID) && group != m_owners.gid)
        dropped |= S_ISGID;
    return dropped;
}

// As the kernel's should_remove_suid: the set-group-ID bit goes only with
// group execution (without it, it marks mandatory locking).
bool ExtVolume::clearSetIds(InodeBuffer &inode)
{
    std::uint16_t &mode = inode.large().i_mode;
    const std::uint16_t kept = std::uint16_t(mode & ~S_ISUID & ((mode & S_IXGRP) ? ~S_ISGID : ~0U));
    if (kept == mode)
        return false;
    mode = kept;
    return true;
}
