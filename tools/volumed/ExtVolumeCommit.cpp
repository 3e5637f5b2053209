// The commit: when it runs, and how the file system's records reach the
// disk through the journal. It runs at an fsync, every few seconds while
// anything waits, before a change whose records would not fit the journal's
// transaction or when the records held fill a quarter of it, before a
// change that needs room only a commit frees, and at close. Never inside a
// change.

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

int ExtVolume::startChange(std::size_t credits, std::uint64_t blocks)
{
    if (m_syncError)
        return EROFS;
    const std::size_t room = journalCapacity();
    const std::size_t pending = pendingRecords();
    const bool full = pending + credits > room || pending >= room / 4;
    // Blocks freed since the last commit are kept from every allocation
    // until it: a change short of room that they would give commits first.
    const bool shortOfRoom = blocks > 0 && freeBlocks() < blocks && !m_quarantine.empty();
    if ((full && pending > 0) || shortOfRoom) {
        if (const int error = commitLocked())
            return m_syncError ? EROFS : error;
    }
    return 0;
}

std::size_t ExtVolume::pendingRecords() const
{
    // Per group: its block bitmap, its inode bitmap and the descriptor
    // block that holds its counts; and the superblock.
    return ImageChannel::of(m_fs->io).heldCount() + 3 * m_touchedGroups.size() + 1;
}

void ExtVolume::touchedGroupsOf(std::uint64_t block, std::uint64_t count)
{
    if (count == 0)
        return;
    for (dgrp_t group = ext2fs_group_of_blk2(m_fs, block); group <= ext2fs_group_of_blk2(m_fs, block + count - 1); ++group)
        m_touchedGroups.insert(group);
}

void ExtVolume::inodeCounted(Ino ino, int delta, bool directory)
{
    ext2fs_inode_alloc_stats2(m_fs, ino, delta, directory);
    m_touchedGroups.insert(ext2fs_group_of_ino(m_fs, ino));
}

// 1. libext2fs writes its records, the bitmaps showing the blocks freed
// since the last commit free: their freeing is part of this commit. 2. The
// records reach the disk. 3. Blocks freed before this commit may be given
// out again, once their freeing is on the disk.
int ExtVolume::commitLocked()
{
    if (m_syncError)
        return m_syncError;
    // 1.
    for (const auto &[start, count] : m_quarantine)
        ext2fs_unmark_block_bitmap_range2(m_fs->block_map, start, blk_t(count));
    ext2fs_mark_super_dirty(m_fs);
    const errcode_t flushed = ext2fs_flush2(m_fs, 0);
    for (const auto &[start, count] : m_quarantine)
        ext2fs_mark_block_bitmap_range2(m_fs->block_map, start, blk_t(count));
    if (flushed)
        return fail(flushed);
    keepSuperblockUnlessChanged();
    // 2.
    if (const int error = writeRecords())
        return error;
    // 3.
    releaseQuarantine();
    m_touchedGroups.clear();
    m_changed = false;
    return 0;
}

// 1. File data written so far, and what the last commit wrote in place,
// reach the disk: the journal's superblock is about to stop naming that
// commit, and no record may point at data that is not there. 2. The records
// go to the journal as one transaction. 3. Then in place, but the
// superblock; the next commit syncs them.
//
// The superblock in place is what every check reads first, to find the
// journal: a torn write of it loses the vault. So, as jbd2 leaves it to its
// checkpoints, it is written in place only before the journal starts its
// log again and at close; until then the log carries its newest copy.
//
// Without a journal the volume is marked unclean while served, and the
// records go in place. Records more than the journal holds never should
// (every change makes room for its credits first); should a change have
// outgrown them, they go in place only once the journal names nothing the
// replay could write over them and the volume is marked unclean on the
// disk, so that a crash in the middle leaves it for a full check.
int ExtVolume::writeRecords()
{
    ImageChannel &channel = ImageChannel::of(m_fs->io);
    const std::uint64_t superblock = SUPERBLOCK_OFFSET / m_fs->blocksize;
    // 1.
    if (const int error = syncImage())
        return error;
    if (!recordsWaiting())
        return 0;
    // 2.
    const bool journaled = m_journal && channel.heldCount() <= m_journal->capacity();
    if (journaled) {
        if (const int error = m_journal->commit(channel.held(), m_quarantine, [this] { return checkpointSuperblock(); }))
            return broken(error);
        if (const auto carried = channel.held().find(superblock); carried != channel.held().end())
            m_superblockInJournal = carried->second;
    } else if (m_journal) {
        ++m_unprotectedCommits;
        std::fprintf(stderr, "vault-volumed: %zu records are more than the journal holds; written unprotected\n",
                     channel.heldCount());
        if (const int error = checkpointSuperblock())
            return error;
        if (const int error = m_journal->markEmpty())
            return broken(error);
    }
    if (!journaled && (m_fs->super->s_state & EXT2_VALID_FS)) {
        m_fs->super->s_state &= ~EXT2_VALID_FS;
        ext2_super_block super = *m_fs->super;
        ext2fs_superblock_csum_set(m_fs, &super);
        if (const errcode_t error = channel.writeData(SUPERBLOCK_OFFSET, SUPERBLOCK_SIZE, &super))
            return broken(errnoOf(error));
        if (const int error = syncImage())
            return error;
    }
    // 3.
    if (const errcode_t error = channel.writeHeld(journaled ? superblock : ~0ULL))
        return broken(errnoOf(error));
    if (journaled)
        return 0;
    m_superblockInJournal.clear();
    // Without the journal's promise, the records must be on the disk before
    // the sync that asked for them returns.
    return syncImage();
}

// Records held that no transaction carries yet: the superblock a
// transaction carried, kept out of place, is not one.
bool ExtVolume::recordsWaiting() const
{
    const auto &held = ImageChannel::of(m_fs->io).held();
    if (held.size() != 1 || m_superblockInJournal.empty())
        return !held.empty();
    const auto superblock = held.find(SUPERBLOCK_OFFSET / m_fs->blocksize);
    return superblock == held.end() || superblock->second != m_superblockInJournal;
}

// The superblock the log carries goes in place, synced, before the journal
// is emptied: it is the one that matches every other record in place.
int ExtVolume::checkpointSuperblock()
{
    if (m_superblockInJournal.empty())
        return 0;
    const std::uint64_t superblock = SUPERBLOCK_OFFSET / m_fs->blocksize;
    if (const errcode_t error = ImageChannel::of(m_fs->io).writeInPlace(superblock, m_superblockInJournal))
        return broken(errnoOf(error));
    m_superblockInJournal.clear();
    return syncImage();
}

int ExtVolume::broken(int error)
{
    if (!m_syncError) {
        m_syncError = error;
        std::fprintf(stderr, "vault-volumed: the volume's records cannot be written: %s\n", std::strerror(error));
    }
    m_broken = true;
    return error;
}

// libext2fs writes the superblock at every flush, for its counters and
// times alone. As ext4 does, those are left to the next check or clean
// close: the superblock, which every check must read before it can replay
// anything, is carried only when something else in it changes from the
// copy a replay would leave (the log's newest, else the one in place).
void ExtVolume::keepSuperblockUnlessChanged()
{
    ImageChannel &channel = ImageChannel::of(m_fs->io);
    const std::uint64_t block = SUPERBLOCK_OFFSET / m_fs->blocksize;
    const std::size_t inside = SUPERBLOCK_OFFSET % m_fs->blocksize;
    const auto held = channel.held().find(block);
    if (held == channel.held().end())
        return;
    const unsigned char *image = m_superblockInJournal.data();
    if (m_superblockInJournal.empty() && m_data.read(block * m_fs->blocksize, m_fs->blocksize, &image) != long(m_fs->blocksize))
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
