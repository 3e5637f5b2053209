// The volume as a whole: opening it, marking it in use and clean, writing it
// out, and what its errors mean.

#include "ExtVolumeInternals.h"

#include "ImageChannel.h"
#include "Journal.h"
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
    // libext2fs sizes its bitmaps from the first data block but fills them as
    // if it were where the block size puts it, past their end when it lies.
    if (m_fs->super->s_first_data_block != (m_fs->blocksize == EXT2_MIN_BLOCK_SIZE ? 1U : 0U))
        giveUp(NeedsCheck("the volume's first data block is not where its block size puts it"));
    if (ext2fs_has_feature_journal_needs_recovery(m_fs->super) || !(m_fs->super->s_state & EXT2_VALID_FS) ||
        (m_fs->super->s_state & EXT2_ERROR_FS))
        giveUp(NeedsCheck("the volume needs a check (e2fsck)"));
    if ((error = ext2fs_read_bitmaps(m_fs)))
        refuse("the volume's bitmaps cannot be read: ", error);
    try {
        m_journal = Journal::open(m_fs, m_data);
    } catch (const std::runtime_error &refused) {
        giveUp(refused);
    }
    m_fs->priv_data = this;
    ext2fs_set_block_alloc_stats_callback(m_fs, &ExtVolume::blockFreed, nullptr);
    ext2fs_set_block_alloc_stats_range_callback(m_fs, &ExtVolume::blocksFreed, nullptr);
    if (const std::string pending = pendingCheck(); !pending.empty())
        giveUp(NeedsCheck(pending));
    // Backup superblocks and descriptors stay as the last check left them.
    m_fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
    m_fs->umask = 0;
    // As ext4 reserves room for converting unwritten extents: 2%, at most
    // 4096 blocks.
    m_keptForTrees = std::min<std::uint64_t>(4096, ext2fs_blocks_count(m_fs->super) / 50);
    // In use until closed: a crash leaves a volume whose journal the next
    // attach replays (or, without one, that it checks). The journal is
    // empty on the disk before the volume says it may hold something.
    if (m_journal) {
        if (const int failed = m_journal->markEmpty())
            giveUp(std::runtime_error(std::string("the volume cannot be written: ") + std::strerror(failed)));
        ext2fs_set_feature_journal_needs_recovery(m_fs->super);
    } else {
        m_fs->super->s_state &= ~EXT2_VALID_FS;
    }
    m_fs->super->s_mnt_count++;
    m_fs->super->s_mtime = std::uint32_t(now().tv_sec);
    ext2fs_mark_super_dirty(m_fs);
    if ((error = ext2fs_flush2(m_fs, 0)) || (error = ImageChannel::of(m_fs->io).writeHeld()) || m_data.sync() != 0)
        giveUp(std::runtime_error(std::string("the volume cannot be written: ") + (error ? error_message(error) : "sync failed")));
}

ExtVolume::~ExtVolume() { close(); }

// 1. Everything goes through a last commit, and its in-place writes reach
// the disk. 2. The journal is emptied. 3. Only then does the volume say it
// is clean: a crash in between leaves a volume that the next attach checks.
int ExtVolume::close()
{
    const std::lock_guard lock(m_mutex);
    if (!m_fs)
        return 0;
    // Nothing is in use any more: every inode without names goes.
    m_uses.clear();
    // 1.
    int result = commitLocked();
    if (const int error = syncImage(); error && !result)
        result = error;
    // 2.
    if (m_journal && result == 0 && !m_broken) {
        if (const int error = m_journal->markEmpty()) {
            result = error;
            m_broken = true;
        }
    }
    // 3.
    if (result == 0 && !m_broken) {
        ext2fs_clear_feature_journal_needs_recovery(m_fs->super);
        m_fs->super->s_state |= EXT2_VALID_FS;
    } else {
        m_fs->super->s_state &= ~EXT2_VALID_FS;
    }
    // After a failed sync nothing more is written, as ext4 stops writing
    // once its journal fails: the disk keeps the last commit that held.
    if (!m_syncError) {
        ext2fs_mark_super_dirty(m_fs);
        errcode_t error = ext2fs_flush2(m_fs, 0);
        if (const errcode_t wrote = ImageChannel::of(m_fs->io).writeHeld(); !error)
            error = wrote;
        if (error && !result)
            result = errnoOf(error);
    }
    ext2fs_free(m_fs);
    m_fs = nullptr;
    if (const int synced = m_data.sync(); synced && !result)
        result = -synced;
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

int ExtVolume::sync()
{
    const std::lock_guard lock(m_mutex);
    if (!m_fs)
        return 0;
    return commitLocked();
}

int ExtVolume::commit()
{
    const std::lock_guard lock(m_mutex);
    if (!m_fs)
        return 0;
    if (!m_changed && m_quarantine.empty() && ImageChannel::of(m_fs->io).heldCount() == 0)
        return m_syncError;
    return commitLocked();
}

std::size_t ExtVolume::heldBlocks() const { return m_fs ? ImageChannel::of(m_fs->io).heldCount() : 0; }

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

int ExtVolume::statistics(struct statvfs &out)
{
    const std::lock_guard lock(m_mutex);
    const ext2_super_block *super = m_fs->super;
    out = {};
    out.f_bsize = m_fs->blocksize;
    out.f_frsize = m_fs->blocksize;
    const blk64_t blocks = ext2fs_blocks_count(m_fs->super);
    // The blocks of files deleted since the last commit are free already as
    // far as anyone asks; those kept for extent trees are not.
    blk64_t free = ext2fs_free_blocks_count(m_fs->super);
    for (const auto &[ino, unlinked] : m_unlinked) {
        const auto use = m_uses.find(ino);
        InodeBuffer inode(m_fs);
        if ((use == m_uses.end() || use->second.opens == 0) && readInode(ino, inode) == 0)
            free += ext2fs_get_stat_i_blocks(m_fs, &inode.small()) / (m_fs->blocksize / 512);
    }
    const blk64_t reserved = ext2fs_r_blocks_count(m_fs->super) + m_keptForTrees;
    out.f_blocks = blocks;
    out.f_bfree = free;
    out.f_bavail = free > reserved ? free - reserved : 0;
    out.f_files = super->s_inodes_count;
    out.f_ffree = super->s_free_inodes_count;
    out.f_favail = super->s_free_inodes_count;
    out.f_namemax = nameMax;
    return 0;
}
