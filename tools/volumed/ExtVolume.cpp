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
    // Without EXT2_FLAG_SKIP_MMP, libext2fs would wait out a multiple-mount
    // protection block through a device of its own and fail in a way that
    // reads as damage; the feature is refused in words below instead.
    errcode_t error =
        ext2fs_open2("vault", nullptr, EXT2_FLAG_RW | EXT2_FLAG_64BITS | EXT2_FLAG_SKIP_MMP, 0, 0, manager, &m_fs);
    if (error) {
        m_fs = nullptr;
        // Features libext2fs does not know are named, with what to do.
        if ((error == EXT2_ET_UNSUPP_FEATURE || error == EXT2_ET_RO_UNSUPP_FEATURE) &&
            ext2fs_open2("vault", nullptr, EXT2_FLAG_FORCE | EXT2_FLAG_64BITS, 0, 0, manager, &m_fs) == 0) {
            if (const std::string refused = refusedFeatures(); !refused.empty())
                giveUp(std::runtime_error(refused));
            ext2fs_free(m_fs);
            m_fs = nullptr;
        }
        refuse("the volume cannot be opened: ", error);
    }
    // As the kernel's ext4 refuses a volume larger than its device ("bad
    // geometry"): past the image's end there is nothing to read or write,
    // and no check can make the volume fit.
    // Compared in blocks: a crafted count times the block size could wrap.
    if (const std::uint64_t blocks = ext2fs_blocks_count(m_fs->super); blocks > m_data.size() / m_fs->blocksize) {
        giveUp(std::runtime_error("the volume claims " + std::to_string(blocks) + " blocks of " +
                                  std::to_string(m_fs->blocksize) + " bytes but its image holds only " +
                                  std::to_string(m_data.size()) + " bytes; the image may have been cut short: restore it from a backup"));
    }
    if (const std::string refused = refusedFeatures(); !refused.empty())
        giveUp(std::runtime_error(refused));
    // libext2fs sizes its bitmaps from the first data block but fills them as
    // if it were where the block size puts it, past their end when it lies.
    if (m_fs->super->s_first_data_block != (m_fs->blocksize == EXT2_MIN_BLOCK_SIZE ? 1U : 0U))
        giveUp(NeedsCheck("the volume's first data block is not where its block size puts it"));
    // A journal refused may be one a check mends, as e2fsck mends most; its
    // words go with the request, clean mark or not, for the attach to pass
    // on where the check does not mend it.
    try {
        m_journal = Journal::open(m_fs, m_data);
    } catch (const std::runtime_error &refused) {
        giveUp(NeedsCheck(refused.what()));
    }
    if (ext2fs_has_feature_journal_needs_recovery(m_fs->super) || !(m_fs->super->s_state & EXT2_VALID_FS) ||
        (m_fs->super->s_state & EXT2_ERROR_FS))
        giveUp(NeedsCheck("the volume needs a check (e2fsck)"));
    if ((error = ext2fs_read_bitmaps(m_fs)))
        refuse("the volume's bitmaps cannot be read: ", error);
    m_fs->priv_data = this;
    ext2fs_set_block_alloc_stats_callback(m_fs, &ExtVolume::blockCounted, nullptr);
    ext2fs_set_block_alloc_stats_range_callback(m_fs, &ExtVolume::blocksCounted, nullptr);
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

// 1. Everything goes through a last commit, and its in-place writes, the
// superblock's too, reach the disk. 2. The journal is emptied. 3. Only then does the volume say it
// is clean: a crash in between leaves a volume that the next attach checks.
int ExtVolume::close()
{
    std::unique_lock lock(m_mutex);
    if (!m_fs)
        return 0;
    // Nothing is in use any more: every inode without names goes, in steps.
    m_uses.clear();
    int result = 0;
    for (const Ino ino : std::vector<Ino>(m_unlinked.begin(), m_unlinked.end())) {
        if (const int error = freeInSteps(lock, ino); error && !result)
            result = error;
    }
    // 1.
    if (const int error = commitLocked(); error && !result)
        result = error;
    if (!m_syncError) {
        if (const int error = checkpointSuperblock(); error && !result)
            result = error;
        if (const errcode_t error = ImageChannel::of(m_fs->io).writeHeld(); error && !result)
            result = broken(errnoOf(error));
    }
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
    if (number == EUCLEAN || number == EIO)
        return corrupt(error_message(error), 0, number);
    return number;
}

// Damage found on the volume, or a failure to read or write it: the call
// that met it fails, the rest of the vault goes on, and the volume is marked
// with errors, as ext4 marks it, so that the next attach checks it in full.
// The mark reaches the disk with the next commit. Each kind is logged once:
// a program that asks again and again does not fill the log.
int ExtVolume::corrupt(const char *what, Ino ino, int number)
{
    m_broken = true;
    if (m_fs) {
        recordError(ino, number);
        m_changed = true;
    }
    if (!m_damageLogged.insert(what).second)
        return number;
    if (ino)
        std::fprintf(stderr, "vault-volumed: the volume is damaged: %s (inode %u)\n", what, unsigned(ino));
    else
        std::fprintf(stderr, "vault-volumed: the volume is damaged: %s\n", what);
    return number;
}

// As ext4 records an error in the superblock: the state, a count, and the
// first and the latest error's time, inode and kind (the place names this
// server, where ext4 names its function).
void ExtVolume::recordError(Ino ino, int number)
{
    ext2_super_block &super = *m_fs->super;
    const std::uint64_t time = std::uint64_t(now().tv_sec);
    // ext4's codes for the errno values, as e2fsprogs prints them.
    const std::uint8_t code = number == EIO ? 2 : number == EUCLEAN ? 5 : 1;
    constexpr char place[] = "vault-volumed";
    const auto stamp = [&](__u32 &low, __u8 &high, __u32 &inode, __u8 (&function)[32], __u8 &errcode) {
        low = std::uint32_t(time);
        high = std::uint8_t(time >> 32);
        inode = ino;
        std::memset(function, 0, sizeof function);
        std::memcpy(function, place, sizeof place - 1);
        errcode = code;
    };
    if (super.s_error_count == 0 && super.s_first_error_time == 0)
        stamp(super.s_first_error_time, super.s_first_error_time_hi, super.s_first_error_ino, super.s_first_error_func,
              super.s_first_error_errcode);
    stamp(super.s_last_error_time, super.s_last_error_time_hi, super.s_last_error_ino, super.s_last_error_func,
          super.s_last_error_errcode);
    if (super.s_error_count < std::numeric_limits<__u32>::max())
        ++super.s_error_count;
    super.s_state |= EXT2_ERROR_FS;
    ext2fs_mark_super_dirty(m_fs);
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
    if (!m_changed && m_quarantine.empty() && m_touchedGroups.empty() && !recordsWaiting())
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
    // Blocks freed since the last commit are free already as far as anyone
    // asks; those kept for extent trees are not.
    const blk64_t free = ext2fs_free_blocks_count(m_fs->super);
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
