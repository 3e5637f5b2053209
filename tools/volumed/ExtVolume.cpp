// The volume as a whole: opening it, marking it in use and clean, writing it
// out, and what its errors mean.

#include "ExtVolumeInternals.h"

#include "DecryptedVolume.h"

#include <et/com_err.h>

using namespace volumed;

ExtVolume::ExtVolume(io_manager manager, DecryptedVolume &data, Owners owners) : m_data(data), m_owners(owners)
{
    errcode_t error = ext2fs_open2("vault", nullptr, EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, manager, &m_fs);
    if (error) {
        m_fs = nullptr;
        throw std::runtime_error(std::string("the volume is not an ext4 file system: ") + error_message(error));
    }
    const auto fail = [&](const std::string &message) {
        ext2fs_free(m_fs);
        m_fs = nullptr;
        throw std::runtime_error(message);
    };
    if (ext2fs_has_feature_journal_needs_recovery(m_fs->super) || !(m_fs->super->s_state & EXT2_VALID_FS) ||
        (m_fs->super->s_state & EXT2_ERROR_FS)) {
        ext2fs_free(m_fs);
        m_fs = nullptr;
        throw NeedsCheck("the volume needs a check (e2fsck)");
    }
    if ((error = ext2fs_read_bitmaps(m_fs)))
        fail(std::string("the volume's bitmaps cannot be read: ") + error_message(error));
    // Backup superblocks and descriptors stay as the last check left them.
    m_fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
    m_fs->umask = 0;
    // In use until closed: a crash leaves a volume that the next attach checks.
    m_fs->super->s_state &= ~EXT2_VALID_FS;
    m_fs->super->s_mnt_count++;
    m_fs->super->s_mtime = std::uint32_t(now().tv_sec);
    ext2fs_mark_super_dirty(m_fs);
    if ((error = ext2fs_flush2(m_fs, 0)) || m_data.sync() != 0)
        fail(std::string("the volume cannot be written: ") + (error ? error_message(error) : "sync failed"));
}

ExtVolume::~ExtVolume() { close(); }

int ExtVolume::close()
{
    const std::lock_guard lock(m_mutex);
    if (!m_fs)
        return 0;
    int result = 0;
    while (!m_unlinked.empty()) {
        const Ino ino = m_unlinked.begin()->first;
        m_unlinked.erase(m_unlinked.begin());
        if (const int error = destroy(ino))
            result = error;
    }
    if (result == 0 && !m_broken)
        m_fs->super->s_state |= EXT2_VALID_FS;
    ext2fs_mark_super_dirty(m_fs);
    if (const errcode_t error = ext2fs_close2(m_fs, 0)) {
        result = errnoOf(error);
        ext2fs_free(m_fs);
    }
    m_fs = nullptr;
    if (const int synced = m_data.sync())
        result = -synced;
    return result;
}

int ExtVolume::fail(errcode_t error)
{
    const int number = errnoOf(error);
    if (number == EIO)
        m_broken = true;
    return number;
}

int ExtVolume::sync()
{
    const std::lock_guard lock(m_mutex);
    if (!m_fs)
        return 0;
    ext2fs_mark_super_dirty(m_fs);
    if (const errcode_t error = ext2fs_flush2(m_fs, 0))
        return fail(error);
    return -m_data.sync();
}

int ExtVolume::statistics(struct statvfs &out)
{
    const std::lock_guard lock(m_mutex);
    const ext2_super_block *super = m_fs->super;
    out = {};
    out.f_bsize = m_fs->blocksize;
    out.f_frsize = m_fs->blocksize;
    const blk64_t blocks = ext2fs_blocks_count(m_fs->super);
    const blk64_t free = ext2fs_free_blocks_count(m_fs->super);
    const blk64_t reserved = ext2fs_r_blocks_count(m_fs->super);
    out.f_blocks = blocks;
    out.f_bfree = free;
    out.f_bavail = free > reserved ? free - reserved : 0;
    out.f_files = super->s_inodes_count;
    out.f_ffree = super->s_free_inodes_count;
    out.f_favail = super->s_free_inodes_count;
    out.f_namemax = nameMax;
    return 0;
}
