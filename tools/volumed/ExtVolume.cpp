// The volume as a whole: opening it, marking it in use and clean, writing it
// out, and what its errors mean.

#include "ExtVolumeInternals.h"

#include "VolumeBytes.h"

#include <et/com_err.h>
#include <ext2fs/ext2_err.h>

#include <cstdio>

using namespace volumed;

namespace {

// Whether e2fsck is worth a try after libext2fs could not open the volume or
// read its bitmaps: anything but a failure of the image itself or a feature
// this server does not know. A checksum, a count or a descriptor that lies
// is what a torn write leaves, and a check can mend it.
bool checkMayMend(errcode_t error)
{
    if (error > 0 && error < 4096)
        return false; // the image's own I/O
    switch (error) {
    case EXT2_ET_UNSUPP_FEATURE:
    case EXT2_ET_RO_UNSUPP_FEATURE:
    case EXT2_ET_UNIMPLEMENTED:
    case EXT2_ET_NO_MEMORY:
    case EXT2_ET_SHORT_READ:
    case EXT2_ET_SHORT_WRITE:
        return false;
    default:
        return true;
    }
}

} // namespace

ExtVolume::ExtVolume(io_manager manager, VolumeBytes &data, Owners owners) : m_data(data), m_owners(owners)
{
    // Words, not "Unknown code ext2 N", for libext2fs's errors.
    static const bool wordsLoaded = [] {
        initialize_ext2_error_table();
        return true;
    }();
    (void)wordsLoaded;
    // The volume is let go of before the constructor throws: no destructor runs.
    const auto giveUp = [&](auto failure) {
        if (m_fs)
            ext2fs_free(m_fs);
        m_fs = nullptr;
        throw failure;
    };
    const auto refuse = [&](const std::string &what, errcode_t error) {
        const std::string message = what + error_message(error);
        if (checkMayMend(error))
            giveUp(NeedsCheck(message));
        giveUp(std::runtime_error(message));
    };
    errcode_t error = ext2fs_open2("vault", nullptr, EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, manager, &m_fs);
    if (error) {
        m_fs = nullptr;
        refuse("the volume cannot be opened: ", error);
    }
    // As the kernel's ext4 refuses a volume larger than its device ("bad
    // geometry"): past the image's end there is nothing to read or write,
    // and no check can make the volume fit.
    // Compared in blocks: a crafted count times the block size could wrap.
    if (const std::uint64_t blocks = ext2fs_blocks_count(m_fs->super); blocks > m_data.size() / m_fs->blocksize) {
        giveUp(std::runtime_error("the volume claims " + std::to_string(blocks) + " blocks of " +
                                  std::to_string(m_fs->blocksize) + " bytes but its image holds only " +
                                  std::to_string(m_data.size()) + " bytes; the image may have been cut short"));
    }
    if (const std::string refused = refusedFeatures(); !refused.empty())
        giveUp(std::runtime_error(refused));
    if (ext2fs_has_feature_journal_needs_recovery(m_fs->super) || !(m_fs->super->s_state & EXT2_VALID_FS) ||
        (m_fs->super->s_state & EXT2_ERROR_FS))
        giveUp(NeedsCheck("the volume needs a check (e2fsck)"));
    if ((error = ext2fs_read_bitmaps(m_fs)))
        refuse("the volume's bitmaps cannot be read: ", error);
    m_fs->priv_data = this;
    ext2fs_set_block_alloc_stats_callback(m_fs, &ExtVolume::blockFreed, nullptr);
    ext2fs_set_block_alloc_stats_range_callback(m_fs, &ExtVolume::blocksFreed, nullptr);
    if (const std::string pending = pendingCheck(); !pending.empty())
        giveUp(NeedsCheck(pending));
    // Backup superblocks and descriptors stay as the last check left them.
    m_fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
    m_fs->umask = 0;
    // In use until closed: a crash leaves a volume that the next attach checks.
    m_fs->super->s_state &= ~EXT2_VALID_FS;
    m_fs->super->s_mnt_count++;
    m_fs->super->s_mtime = std::uint32_t(now().tv_sec);
    ext2fs_mark_super_dirty(m_fs);
    if ((error = ext2fs_flush2(m_fs, 0)) || m_data.sync() != 0)
        giveUp(std::runtime_error(std::string("the volume cannot be written: ") + (error ? error_message(error) : "sync failed")));
}

ExtVolume::~ExtVolume() { close(); }

int ExtVolume::close()
{
    const std::lock_guard lock(m_mutex);
    if (!m_fs)
        return 0;
    int result = 0;
    // Nothing is in use any more: every inode without names goes.
    m_uses.clear();
    // Everything on the disk before the volume says it is clean: a power cut
    // in between leaves a volume that the next attach checks.
    if (const int error = flushAll())
        result = error;
    if (result == 0 && !m_broken)
        m_fs->super->s_state |= EXT2_VALID_FS;
    ext2fs_mark_super_dirty(m_fs);
    if (const errcode_t error = ext2fs_close2(m_fs, 0)) {
        result = errnoOf(error);
        ext2fs_free(m_fs);
    }
    m_fs = nullptr;
    if (const int error = syncImage())
        result = error;
    return result;
}

int ExtVolume::fail(errcode_t error)
{
    const int number = errnoOf(error);
    if (number == EUCLEAN)
        return corrupt(error_message(error), 0);
    if (number == EIO)
        m_broken = true;
    return number;
}

// Damage found on the volume: the call that met it fails, the rest of the
// vault goes on, and the volume is marked with errors, as ext4 marks it, so
// that the next attach checks it in full. Each kind is logged once: a
// program that asks again and again does not fill the log.
int ExtVolume::corrupt(const char *what, Ino ino)
{
    m_broken = true;
    if (m_fs && !(m_fs->super->s_state & EXT2_ERROR_FS)) {
        m_fs->super->s_state |= EXT2_ERROR_FS;
        ext2fs_mark_super_dirty(m_fs);
        m_changed = true;
    }
    if (!m_damageLogged.insert(what).second)
        return EUCLEAN;
    if (ino)
        std::fprintf(stderr, "vault-volumed: the volume is damaged: %s (inode %u)\n", what, unsigned(ino));
    else
        std::fprintf(stderr, "vault-volumed: the volume is damaged: %s\n", what);
    return EUCLEAN;
}

// The data written so far reaches the disk first; then the blocks that hold
// it are marked written, and the file system's own records follow.
int ExtVolume::sync()
{
    const std::lock_guard lock(m_mutex);
    if (!m_fs)
        return 0;
    return flushAll();
}

// 1. Data and names written so far reach the disk. 2. Blocks that hold
// written data are marked written, and inodes whose names are gone for good
// are freed. 3. The file system's records follow. 4. What was freed before
// this sync may be given out again: its freeing is on the disk.
int ExtVolume::flushAll(Ino busy)
{
    // Nothing is marked written after a failed sync: its data may be lost.
    if (const int error = syncImage())
        return error;
    int result = settle(busy);
    if (const int error = reapUnlinked(busy); error && !result)
        result = error;
    ext2fs_mark_super_dirty(m_fs);
    if (const errcode_t error = ext2fs_flush2(m_fs, 0))
        return fail(error);
    if (const int error = syncImage())
        return error;
    releaseQuarantine();
    m_changed = false;
    return result;
}

int ExtVolume::commit()
{
    const std::lock_guard lock(m_mutex);
    if (!m_fs || (!m_changed && m_pending.empty()))
        return m_syncError;
    return flushAll();
}

// A failed sync leaves the volume broken: it is never marked clean, and
// every later sync answers the failure.
int ExtVolume::syncImage()
{
    if (m_syncError)
        return m_syncError;
    if (const int synced = m_data.sync()) {
        m_syncError = -synced;
        m_broken = true;
        std::fprintf(stderr, "vault-volumed: the image cannot be synced: %s\n", std::strerror(m_syncError));
    }
    return m_syncError;
}

void ExtVolume::blockFreed(ext2_filsys fs, blk64_t block, int inUse) { blocksFreed(fs, block, 1, inUse); }

void ExtVolume::blocksFreed(ext2_filsys fs, blk64_t block, blk_t count, int inUse)
{
    if (inUse >= 0 || count == 0)
        return;
    auto *self = static_cast<ExtVolume *>(fs->priv_data);
    ext2fs_mark_block_bitmap_range2(fs->block_map, block, count);
    self->m_quarantine.push_back(Run{block, count});
}

void ExtVolume::releaseQuarantine()
{
    if (m_quarantine.empty())
        return;
    for (const Run &run : m_quarantine)
        ext2fs_unmark_block_bitmap_range2(m_fs->block_map, run.physical, blk_t(run.count));
    ext2fs_mark_bb_dirty(m_fs);
    m_quarantine.clear();
}

int ExtVolume::statistics(struct statvfs &out)
{
    const std::lock_guard lock(m_mutex);
    const ext2_super_block *super = m_fs->super;
    out = {};
    out.f_bsize = m_fs->blocksize;
    out.f_frsize = m_fs->blocksize;
    const blk64_t blocks = ext2fs_blocks_count(m_fs->super);
    // The blocks of files deleted since the last sync are free already as
    // far as anyone asks.
    blk64_t free = ext2fs_free_blocks_count(m_fs->super);
    for (const auto &[ino, unlinked] : m_unlinked) {
        const auto use = m_uses.find(ino);
        InodeBuffer inode(m_fs);
        if ((use == m_uses.end() || use->second.opens == 0) && readInode(ino, inode) == 0)
            free += ext2fs_get_stat_i_blocks(m_fs, &inode.small()) / (m_fs->blocksize / 512);
    }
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
