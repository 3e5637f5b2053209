// The commit: when it runs, and how the file system's records reach the
// disk through the journal. It runs at an fsync, every few seconds while
// anything waits, after a change that left a quarter of the journal's room
// in records, before a change that needs room only a commit frees, and at
// close. Never inside a change.

#include "ExtVolumeInternals.h"

#include "ImageChannel.h"
#include "Journal.h"
#include "VolumeBytes.h"

#include <cstddef>
#include <cstdio>

using namespace volumed;

namespace {

// Without a journal the records still go out in batches of this many.
constexpr std::size_t heldWithoutJournal = 4096;

} // namespace

std::size_t ExtVolume::journalCapacity() const { return m_journal ? m_journal->capacity() : heldWithoutJournal; }

ExtVolume::Change::~Change()
{
    if (m_volume.m_fs && m_volume.heldBlocks() >= m_volume.journalCapacity() / 4)
        m_volume.commitLocked(); // a failure stays with the volume, for the next fsync to answer
}

// 1. Inodes without names that nothing uses go; those still in use are put
// on the orphan list. 2. libext2fs writes its records, the bitmaps showing
// the blocks freed since the last commit free: their freeing is part of
// this commit. 3. The records reach the disk. 4. Blocks freed before this
// commit may be given out again.
int ExtVolume::commitLocked()
{
    if (m_syncError)
        return m_syncError;
    // 1.
    int result = reapUnlinked();
    if (const int error = putOrphans(); error && !result)
        result = error;
    // 2.
    for (const auto &[start, count] : m_quarantine)
        ext2fs_unmark_block_bitmap_range2(m_fs->block_map, start, blk_t(count));
    ext2fs_mark_super_dirty(m_fs);
    const errcode_t flushed = ext2fs_flush2(m_fs, 0);
    for (const auto &[start, count] : m_quarantine)
        ext2fs_mark_block_bitmap_range2(m_fs->block_map, start, blk_t(count));
    if (flushed)
        return fail(flushed);
    keepSuperblockUnlessChanged();
    // 3.
    if (const int error = writeRecords())
        return error;
    // 4.
    releaseQuarantine();
    m_changed = false;
    return result;
}

// 1. File data written so far, and what the last commit wrote in place,
// reach the disk: the journal's superblock is about to stop naming that
// commit, and no record may point at data that is not there. 2. The records
// go to the journal as one transaction. 3. Then in place; the next commit
// syncs them.
//
// Records too many for the journal (or a volume without one) go in place
// unprotected, the volume marked unclean on the disk first, so that a crash
// in the middle leaves it for a full check.
int ExtVolume::writeRecords()
{
    ImageChannel &channel = ImageChannel::of(m_fs->io);
    // 1.
    if (const int error = syncImage())
        return error;
    if (channel.heldCount() == 0)
        return 0;
    const auto broken = [this](int error) {
        if (!m_syncError) {
            m_syncError = error;
            std::fprintf(stderr, "vault-volumed: the volume's records cannot be written: %s\n", std::strerror(error));
        }
        m_broken = true;
        return error;
    };
    // 2.
    if (m_journal && channel.heldCount() <= m_journal->capacity()) {
        if (const int error = m_journal->commit(channel.held()))
            return broken(error);
    } else if (m_fs->super->s_state & EXT2_VALID_FS) {
        std::fprintf(stderr, "vault-volumed: %zu records are more than the journal holds; written unprotected\n",
                     channel.heldCount());
        m_fs->super->s_state &= ~EXT2_VALID_FS;
        ext2_super_block super = *m_fs->super;
        ext2fs_superblock_csum_set(m_fs, &super);
        if (const errcode_t error = channel.writeData(SUPERBLOCK_OFFSET, SUPERBLOCK_SIZE, &super))
            return broken(errnoOf(error));
        if (const int error = syncImage())
            return error;
    }
    // 3.
    if (const errcode_t error = channel.writeHeld())
        return broken(errnoOf(error));
    // Without the journal's promise, the records must be on the disk before
    // the sync that asked for them returns.
    if (!m_journal || !(m_fs->super->s_state & EXT2_VALID_FS))
        return syncImage();
    return 0;
}

// libext2fs writes the superblock at every flush, for its counters and
// times alone. As ext4 does, those are left to the next check or clean
// close: the superblock, which every check must read before it can replay
// anything, is written only when something else in it changes.
void ExtVolume::keepSuperblockUnlessChanged()
{
    ImageChannel &channel = ImageChannel::of(m_fs->io);
    const std::uint64_t block = SUPERBLOCK_OFFSET / m_fs->blocksize;
    const std::size_t inside = SUPERBLOCK_OFFSET % m_fs->blocksize;
    const auto held = channel.held().find(block);
    if (held == channel.held().end())
        return;
    const unsigned char *image = nullptr;
    if (m_data.read(block * m_fs->blocksize, m_fs->blocksize, &image) != long(m_fs->blocksize))
        return;
    std::vector<unsigned char> wanted = held->second;
    const auto keep = [&](std::size_t offset, std::size_t length) {
        std::memcpy(wanted.data() + inside + offset, image + inside + offset, length);
    };
    keep(offsetof(ext2_super_block, s_free_blocks_count), sizeof(__u32));
    keep(offsetof(ext2_super_block, s_free_inodes_count), sizeof(__u32));
    keep(offsetof(ext2_super_block, s_wtime), sizeof(__u32));
    keep(offsetof(ext2_super_block, s_wtime_hi), sizeof(__u8));
    keep(offsetof(ext2_super_block, s_free_blocks_hi), sizeof(__u32));
    keep(offsetof(ext2_super_block, s_kbytes_written), sizeof(__u64));
    keep(offsetof(ext2_super_block, s_checksum), sizeof(__u32));
    if (std::memcmp(wanted.data(), image, m_fs->blocksize) == 0)
        channel.drop(block);
}

// Inodes without names that the kernel or an open file still uses are
// listed from the superblock, each naming the next in its deletion time, as
// ext4 lists them: after a crash e2fsck or the kernel frees them.
int ExtVolume::putOrphans()
{
    std::vector<Ino> orphans;
    for (const auto &[ino, unlinked] : m_unlinked)
        orphans.push_back(ino);
    std::sort(orphans.begin(), orphans.end());
    if (orphans == m_orphans)
        return 0;
    int result = 0;
    for (std::size_t k = 0; k < orphans.size(); ++k) {
        InodeBuffer inode(m_fs);
        if (const int error = readInode(orphans[k], inode)) {
            result = error;
            continue;
        }
        inode.large().i_dtime = k + 1 < orphans.size() ? orphans[k + 1] : 0;
        if (const int error = writeInode(orphans[k], inode))
            result = error;
    }
    m_fs->super->s_last_orphan = orphans.empty() ? 0 : orphans.front();
    ext2fs_mark_super_dirty(m_fs);
    m_orphans = std::move(orphans);
    return result;
}

void ExtVolume::makeRoom(std::uint64_t blocks)
{
    if (freeBlocks() >= blocks)
        return;
    if (m_quarantine.empty() && m_unlinked.empty())
        return;
    commitLocked();
}

void ExtVolume::blockFreed(ext2_filsys fs, blk64_t block, int inUse) { blocksFreed(fs, block, 1, inUse); }

// Freed blocks stay marked in the bitmap we allocate from until the commit
// that frees them on the disk.
void ExtVolume::blocksFreed(ext2_filsys fs, blk64_t block, blk_t count, int inUse)
{
    if (inUse >= 0 || count == 0)
        return;
    auto *self = static_cast<ExtVolume *>(fs->priv_data);
    ext2fs_mark_block_bitmap_range2(fs->block_map, block, count);
    std::map<std::uint64_t, std::uint64_t> &held = self->m_quarantine;
    std::uint64_t start = block, end = block + count;
    auto at = held.upper_bound(start);
    if (at != held.begin() && std::prev(at)->first + std::prev(at)->second >= start)
        --at;
    while (at != held.end() && at->first <= end) {
        start = std::min(start, at->first);
        end = std::max(end, at->first + at->second);
        self->m_quarantined -= at->second;
        at = held.erase(at);
    }
    held.emplace(start, end - start);
    self->m_quarantined += end - start;
}

void ExtVolume::releaseQuarantine()
{
    if (m_quarantine.empty())
        return;
    for (const auto &[start, count] : m_quarantine)
        ext2fs_unmark_block_bitmap_range2(m_fs->block_map, start, blk_t(count));
    ext2fs_mark_bb_dirty(m_fs);
    std::map<std::uint64_t, std::uint64_t>().swap(m_quarantine);
    m_quarantined = 0;
}
