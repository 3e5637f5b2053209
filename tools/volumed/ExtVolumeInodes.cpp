// Inodes and their attributes: reading and writing them, new inodes, times,
// links counted and inodes freed once nothing uses them.

#include "ExtVolumeInternals.h"

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <ext2fs/ext3_extents.h>
#include <sys/sysmacros.h>

using namespace volumed;

ExtVolume::InodeBuffer::InodeBuffer(ext2_filsys fs)
    : m_size(std::max<std::size_t>(EXT2_INODE_SIZE(fs->super), sizeof(ext2_inode_large)))
{
    if (m_size > sizeof m_inline) {
        m_heap = std::make_unique<unsigned char[]>(m_size);
        m_data = m_heap.get();
    }
}

void ExtVolume::InodeBuffer::clear() { std::memset(m_data, 0, m_size); }

int ExtVolume::readInode(Ino ino, InodeBuffer &inode)
{
    if (ino < EXT2_FIRST_INO(m_fs->super) && ino != EXT2_ROOT_INO)
        return ENOENT;
    if (ino > m_fs->super->s_inodes_count)
        return ENOENT;
    inode.clear();
    if (const errcode_t error = ext2fs_read_inode_full(m_fs, ino, &inode.small(), EXT2_INODE_SIZE(m_fs->super)))
        return fail(error);
    return 0;
}

int ExtVolume::writeInode(Ino ino, InodeBuffer &inode)
{
    m_changed = true;
    if (const errcode_t error = ext2fs_write_inode_full(m_fs, ino, &inode.small(), EXT2_INODE_SIZE(m_fs->super)))
        return fail(error);
    return 0;
}

bool ExtVolume::hasExtraTimes(InodeBuffer &inode) const
{
    return EXT2_INODE_SIZE(m_fs->super) > EXT2_GOOD_OLD_INODE_SIZE && inode.large().i_extra_isize >= 16;
}

void ExtVolume::fillStat(Ino ino, InodeBuffer &inode, struct stat &out)
{
    ext2_inode_large &i = inode.large();
    out = {};
    out.st_ino = ino;
    out.st_mode = i.i_mode;
    out.st_nlink = m_unlinked.count(ino) ? 0 : i.i_links_count;
    out.st_uid = m_owners.asStored ? i.i_uid | (std::uint32_t(i.osd2.linux2.l_i_uid_high) << 16) : m_owners.uid;
    out.st_gid = m_owners.asStored ? i.i_gid | (std::uint32_t(i.osd2.linux2.l_i_gid_high) << 16) : m_owners.gid;
    out.st_size = off_t(EXT2_I_SIZE(&inode.small()));
    out.st_blksize = blksize_t(m_fs->blocksize);
    out.st_blocks = blkcnt_t(ext2fs_get_stat_i_blocks(m_fs, &inode.small()));
    const bool extra = hasExtraTimes(inode);
    out.st_atim = decodeTime(i.i_atime, extra ? &i.i_atime_extra : nullptr);
    out.st_mtim = decodeTime(i.i_mtime, extra ? &i.i_mtime_extra : nullptr);
    out.st_ctim = decodeTime(i.i_ctime, extra ? &i.i_ctime_extra : nullptr);
    if (S_ISCHR(i.i_mode) || S_ISBLK(i.i_mode)) {
        if (i.i_block[0])
            out.st_rdev = makedev((i.i_block[0] >> 8) & 255, i.i_block[0] & 255);
        else
            out.st_rdev = makedev((i.i_block[1] & 0xfff00) >> 8, (i.i_block[1] & 0xff) | ((i.i_block[1] >> 12) & 0xfff00));
    }
}

void ExtVolume::stamp(InodeBuffer &inode, bool access, bool modify, bool change)
{
    const timespec time = now();
    ext2_inode_large &i = inode.large();
    const bool extra = hasExtraTimes(inode);
    if (access)
        encodeTime(time, i.i_atime, extra ? &i.i_atime_extra : nullptr);
    if (modify)
        encodeTime(time, i.i_mtime, extra ? &i.i_mtime_extra : nullptr);
    if (change)
        encodeTime(time, i.i_ctime, extra ? &i.i_ctime_extra : nullptr);
}

int ExtVolume::touch(Ino dir)
{
    InodeBuffer inode(m_fs);
    if (const int error = readInode(dir, inode))
        return error;
    stamp(inode, false, true, true);
    return writeInode(dir, inode);
}

int ExtVolume::newInode(Ino parent, mode_t mode, uid_t uid, gid_t gid, InodeBuffer &inode, Ino &ino)
{
    InodeBuffer folder(m_fs);
    if (const int error = readInode(parent, folder))
        return error;
    if (!LINUX_S_ISDIR(folder.large().i_mode))
        return ENOTDIR;
    if (gone(parent, folder))
        return ENOENT;
    // A folder with the set-group-ID bit hands its group down.
    if (folder.large().i_mode & S_ISGID) {
        gid = folder.large().i_gid | (std::uint32_t(folder.large().osd2.linux2.l_i_gid_high) << 16);
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    }
    if (const errcode_t error = ext2fs_new_inode(m_fs, parent, int(mode), nullptr, &ino))
        return fail(error);
    if (stillInUse(ino)) {
        // The bitmap lied: kept from the next creation, left to a check.
        ext2fs_mark_inode_bitmap2(m_fs->inode_map, ino);
        ext2fs_mark_ib_dirty(m_fs);
        return corrupt("the inode bitmap marks a file in use free", ino);
    }
    inode.clear();
    ext2_inode_large &i = inode.large();
    i.i_mode = std::uint16_t(mode);
    i.i_uid = std::uint16_t(uid);
    i.osd2.linux2.l_i_uid_high = std::uint16_t(uid >> 16);
    i.i_gid = std::uint16_t(gid);
    i.osd2.linux2.l_i_gid_high = std::uint16_t(gid >> 16);
    i.i_links_count = 1;
    i.i_generation = newGeneration();
    if (EXT2_INODE_SIZE(m_fs->super) > EXT2_GOOD_OLD_INODE_SIZE)
        i.i_extra_isize = sizeof(ext2_inode_large) - EXT2_GOOD_OLD_INODE_SIZE;
    stamp(inode, true, true, true);
    if (hasExtraTimes(inode) && i.i_extra_isize >= 24) {
        i.i_crtime = i.i_ctime;
        i.i_crtime_extra = i.i_ctime_extra;
    }
    if ((S_ISREG(mode) || S_ISDIR(mode)) && ext2fs_has_feature_extents(m_fs->super)) {
        i.i_flags |= EXT4_EXTENTS_FL;
        auto *header = reinterpret_cast<ext3_extent_header *>(i.i_block);
        header->eh_magic = ext2fs_cpu_to_le16(EXT3_EXT_MAGIC);
        header->eh_max = ext2fs_cpu_to_le16((sizeof i.i_block - sizeof *header) / sizeof(ext3_extent));
    }
    return 0;
}

// Whether the record of an inode the bitmap calls free is still a file's:
// links, or a type without a deletion time. Where the group's descriptor
// says its table was never written that far, the table may hold noise and
// is not read, as e2fsck does not read it.
bool ExtVolume::stillInUse(Ino ino)
{
    const dgrp_t group = ext2fs_group_of_ino(m_fs, ino);
    const std::uint32_t index = (ino - 1) % m_fs->super->s_inodes_per_group;
    if (ext2fs_has_group_desc_csum(m_fs) &&
        (ext2fs_bg_flags_test(m_fs, group, EXT2_BG_INODE_UNINIT) ||
         index >= m_fs->super->s_inodes_per_group - ext2fs_bg_itable_unused(m_fs, group)))
        return false;
    InodeBuffer record(m_fs);
    record.clear();
    if (ext2fs_read_inode2(m_fs, ino, &record.small(), EXT2_INODE_SIZE(m_fs->super), READ_INODE_NOCSUM) != 0)
        return false;
    const ext2_inode &i = record.small();
    return i.i_links_count > 0 || (i.i_mode != 0 && i.i_dtime == 0);
}

// Counts a new inode as used. When it lies past the part of its group's
// inode table in use so far, the group's descriptor goes to the disk at once:
// e2fsck never reads inodes past that mark, which may hold noise.
int ExtVolume::claimInode(Ino ino, bool directory)
{
    const dgrp_t group = ext2fs_group_of_ino(m_fs, ino);
    const std::uint32_t unused = ext2fs_bg_itable_unused(m_fs, group);
    const std::uint16_t flags = ext2fs_bg_flags(m_fs, group);
    inodeCounted(ino, +1, directory);
    if (ext2fs_bg_itable_unused(m_fs, group) == unused && ext2fs_bg_flags(m_fs, group) == flags)
        return 0;
    ext2fs_group_desc_csum_set(m_fs, group);
    const dgrp_t block = group / EXT2_DESC_PER_BLOCK(m_fs->super);
    const blk64_t where = ext2fs_descriptor_block_loc2(m_fs, m_fs->super->s_first_data_block, block);
    const char *bytes = reinterpret_cast<const char *>(m_fs->group_desc) + std::size_t(block) * m_fs->blocksize;
    if (const errcode_t error = io_channel_write_blk64(m_fs->io, where, 1, bytes))
        return fail(error);
    return 0;
}

void ExtVolume::forget(Ino ino, std::uint64_t count)
{
    std::unique_lock lock(m_mutex);
    const auto found = m_uses.find(ino);
    if (found == m_uses.end())
        return;
    found->second.lookups -= std::min(count, found->second.lookups);
    if (found->second.lookups > 0 || found->second.opens > 0)
        return;
    m_uses.erase(found);
    // The last user of a file without names let go of it: it goes. A
    // failure stays with the volume, for the next sync to answer.
    if (m_unlinked.count(ino))
        freeInSteps(lock, ino);
}

int ExtVolume::attributes(Ino ino, struct stat &out)
{
    const std::lock_guard lock(m_mutex);
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    fillStat(ino, inode, out);
    return 0;
}

// A smaller size is set with the other attributes in one change; the blocks
// past it go in steps after.
int ExtVolume::setAttributes(Ino ino, const struct stat &wanted, int fields, struct stat &out)
{
    std::unique_lock lock(m_mutex);
    waitUntilSettled(lock, ino);
    if (const int error = startChange(smallCredits))
        return error;
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    ext2_inode_large &i = inode.large();
    std::uint64_t shrunkFrom = 0;
    if (fields & FUSE_SET_ATTR_SIZE) {
        if (!LINUX_S_ISREG(i.i_mode))
            return LINUX_S_ISDIR(i.i_mode) ? EISDIR : EINVAL;
        if (wanted.st_size < 0)
            return EINVAL;
        const std::uint64_t size = std::uint64_t(wanted.st_size);
        if (size > largestFile(inode))
            return EFBIG;
        if (size != EXT2_I_SIZE(&inode.small())) {
            if (size < EXT2_I_SIZE(&inode.small()))
                shrunkFrom = (EXT2_I_SIZE(&inode.small()) + m_fs->blocksize - 1) / m_fs->blocksize;
            if (const int error = resize(ino, inode, size))
                return error;
            if (!(fields & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)))
                stamp(inode, false, true, false);
        }
    }
    if (fields & FUSE_SET_ATTR_MODE)
        i.i_mode = std::uint16_t((i.i_mode & S_IFMT) | (wanted.st_mode & 07777 & ~setIdsNotKept(inode, wanted.st_mode)));
    if (fields & FUSE_SET_ATTR_UID) {
        i.i_uid = std::uint16_t(wanted.st_uid);
        i.osd2.linux2.l_i_uid_high = std::uint16_t(wanted.st_uid >> 16);
    }
    if (fields & FUSE_SET_ATTR_GID) {
        i.i_gid = std::uint16_t(wanted.st_gid);
        i.osd2.linux2.l_i_gid_high = std::uint16_t(wanted.st_gid >> 16);
    }
    const bool extra = hasExtraTimes(inode);
    if (fields & FUSE_SET_ATTR_ATIME_NOW)
        stamp(inode, true, false, false);
    else if (fields & FUSE_SET_ATTR_ATIME)
        encodeTime(wanted.st_atim, i.i_atime, extra ? &i.i_atime_extra : nullptr);
    if (fields & FUSE_SET_ATTR_MTIME_NOW)
        stamp(inode, false, true, false);
    else if (fields & FUSE_SET_ATTR_MTIME)
        encodeTime(wanted.st_mtim, i.i_mtime, extra ? &i.i_mtime_extra : nullptr);
    if (fields & FUSE_SET_ATTR_CTIME)
        encodeTime(wanted.st_ctim, i.i_ctime, extra ? &i.i_ctime_extra : nullptr);
    else
        stamp(inode, false, false, true);
    if (const int error = writeInode(ino, inode))
        return error;
    if (shrunkFrom > 0) {
        if (const int error = freeInSteps(lock, ino, shrunkFrom))
            return error;
        if (const int error = readInode(ino, inode))
            return error;
    }
    fillStat(ino, inode, out);
    return 0;
}

int ExtVolume::readLink(Ino ino, std::string &target)
{
    const std::lock_guard lock(m_mutex);
    // Only its access time may change: without room for it, it stays.
    startChange(smallCredits);
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    if (!LINUX_S_ISLNK(inode.large().i_mode))
        return EINVAL;
    if (const int error = accessed(ino, inode))
        return error;
    const std::uint64_t size = EXT2_I_SIZE(&inode.small());
    if (size > m_fs->blocksize)
        return corrupt("a symbolic link longer than a block", ino);
    if (ext2fs_is_fast_symlink(&inode.small())) {
        target.assign(reinterpret_cast<const char *>(inode.large().i_block), std::size_t(size));
        return 0;
    }
    target.assign(std::size_t(size), '\0');
    ext2_file_t file = nullptr;
    if (const errcode_t error = ext2fs_file_open2(m_fs, ino, &inode.small(), 0, &file))
        return fail(error);
    unsigned int got = 0;
    const errcode_t error = ext2fs_file_read(file, target.data(), unsigned(size), &got);
    ext2fs_file_close(file);
    if (error)
        return fail(error);
    target.resize(got);
    return 0;
}

// One name of `ino` went: its count drops. Its last name gone, its count of
// 0 is written and it goes on the orphan list in the same change, as ext4
// does: its blocks and number go once nothing uses it (freeInSteps), and
// after a crash the check frees it.
int ExtVolume::dropLink(Ino ino, bool directory, bool &release)
{
    release = false;
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    ext2_inode_large &i = inode.large();
    stamp(inode, false, false, true);
    if (!directory && i.i_links_count > 1) {
        --i.i_links_count;
        return writeInode(ino, inode);
    }
    i.i_links_count = 0;
    if (directory) {
        i.i_size = 0;
        i.i_size_high = 0;
        dropIndex(ino);
    }
    m_unlinked.insert(ino);
    if (const int error = addOrphan(ino, inode))
        return error;
    if (const int error = writeInode(ino, inode))
        return error;
    release = releasable(ino);
    return 0;
}

int ExtVolume::open(Ino ino, bool directory, bool truncate, bool *accessDue, bool privileged)
{
    std::unique_lock lock(m_mutex);
    if (truncate) {
        waitUntilSettled(lock, ino);
        if (const int error = startChange(smallCredits))
            return error;
    }
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    if (directory != LINUX_S_ISDIR(inode.large().i_mode))
        return directory ? ENOTDIR : EISDIR;
    // O_TRUNC empties a file and moves its times, an empty one too; its
    // blocks go in steps once it counts as open.
    std::uint64_t shrunkFrom = 0;
    if (truncate && LINUX_S_ISREG(inode.large().i_mode)) {
        if (EXT2_I_SIZE(&inode.small()) != 0) {
            shrunkFrom = (EXT2_I_SIZE(&inode.small()) + m_fs->blocksize - 1) / m_fs->blocksize;
            if (const int error = resize(ino, inode, 0))
                return error;
        }
        stamp(inode, false, true, true);
        if (!privileged)
            clearSetIds(inode);
        if (const int error = writeInode(ino, inode))
            return error;
    }
    if (accessDue)
        *accessDue = this->accessDue(inode);
    ++m_uses[ino].opens;
    if (shrunkFrom > 0)
        freeInSteps(lock, ino, shrunkFrom); // a failure stays with the volume, for the next sync to answer
    return 0;
}

// An inode whose last name went, on the disk or only here so far.
bool ExtVolume::gone(Ino ino, InodeBuffer &inode) const
{
    return inode.large().i_links_count == 0 || m_unlinked.count(ino) != 0;
}

// Whether a read now stamps the access time, as relatime decides: once after
// each change, and at least once a day.
bool ExtVolume::accessDue(InodeBuffer &inode) const
{
    ext2_inode_large &i = inode.large();
    const bool extra = hasExtraTimes(inode);
    const timespec access = decodeTime(i.i_atime, extra ? &i.i_atime_extra : nullptr);
    const auto notBefore = [&](const timespec &time) {
        return time.tv_sec > access.tv_sec || (time.tv_sec == access.tv_sec && time.tv_nsec >= access.tv_nsec);
    };
    return notBefore(decodeTime(i.i_mtime, extra ? &i.i_mtime_extra : nullptr)) ||
           notBefore(decodeTime(i.i_ctime, extra ? &i.i_ctime_extra : nullptr)) || now().tv_sec - access.tv_sec >= 24 * 60 * 60;
}

// A read of the inode's contents: the access time moves when it is due,
// and while the volume takes changes.
int ExtVolume::accessed(Ino ino, InodeBuffer &inode)
{
    if (!accessDue(inode) || m_syncError)
        return 0;
    stamp(inode, true, false, false);
    return writeInode(ino, inode);
}

void ExtVolume::release(Ino ino)
{
    std::unique_lock lock(m_mutex);
    const auto found = m_uses.find(ino);
    if (found == m_uses.end() || found->second.opens == 0)
        return;
    --found->second.opens;
    const bool letGo = found->second.opens == 0 && m_unlinked.count(ino);
    if (found->second.lookups == 0 && found->second.opens == 0)
        m_uses.erase(found);
    // A file without names no file has open: its blocks go, and with its
    // last user the inode. A failure stays with the volume.
    if (letGo)
        freeInSteps(lock, ino);
}
