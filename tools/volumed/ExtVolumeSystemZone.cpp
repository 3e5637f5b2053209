// The volume's own records, which no file's blocks may lie on: per group the
// superblock or its backup, the descriptors and the blocks reserved for more
// of them, the bitmaps and the inode table; and the journal. ext4 keeps them
// as its system zone: no block there is given out, and a file that maps one
// is damage. Learnt once at open, as sorted runs.

#include "ExtVolumeInternals.h"

#include "ImageChannel.h"

#include "VolumeBytes.h"

using namespace volumed;

namespace {

// Marks `count` blocks from `first` in `zone`; false when they lie outside
// the volume.
bool markZone(ext2_filsys fs, ext2fs_block_bitmap zone, blk64_t first, blk64_t count)
{
    const blk64_t blocks = ext2fs_blocks_count(fs->super);
    if (count == 0)
        return true;
    if (first < fs->super->s_first_data_block || first >= blocks || count > blocks - first)
        return false;
    ext2fs_mark_block_bitmap_range2(zone, first, count);
    return true;
}

} // namespace

std::string ExtVolume::pendingCheck()
{
    m_systemZone.clear();
    ext2fs_block_bitmap zone = nullptr;
    // A tree of runs, not a bit per block of the volume.
    const int bitmapType = m_fs->default_bitmap_type;
    m_fs->default_bitmap_type = EXT2FS_BMAP64_RBTREE;
    const errcode_t made = ext2fs_allocate_block_bitmap(m_fs, "system zone", &zone);
    m_fs->default_bitmap_type = bitmapType;
    if (made)
        return std::string("the volume's records cannot be listed: ") + error_message(made);
    bool inside = true;
    for (dgrp_t group = 0; group < m_fs->group_desc_count; ++group) {
        ext2fs_reserve_super_and_bgd(m_fs, group, zone);
        inside = inside && markZone(m_fs, zone, ext2fs_block_bitmap_loc(m_fs, group), 1) &&
                 markZone(m_fs, zone, ext2fs_inode_bitmap_loc(m_fs, group), 1) &&
                 markZone(m_fs, zone, ext2fs_inode_table_loc(m_fs, group), m_fs->inode_blocks_per_group);
    }
    if (ext2fs_has_feature_journal(m_fs->super) && m_fs->super->s_journal_inum) {
        struct Walk {
            ext2fs_block_bitmap zone;
            bool inside = true;
        } walk{zone};
        const auto visit = [](ext2_filsys fs, blk64_t *block, e2_blkcnt_t, blk64_t, int, void *data) -> int {
            auto &walk = *static_cast<Walk *>(data);
            walk.inside = markZone(fs, walk.zone, *block, 1) && walk.inside;
            return 0;
        };
        if (ext2fs_block_iterate3(m_fs, m_fs->super->s_journal_inum, BLOCK_FLAG_READ_ONLY, nullptr, visit, &walk))
            inside = false;
        inside = inside && walk.inside;
    }
    const blk64_t last = ext2fs_blocks_count(m_fs->super) - 1;
    for (blk64_t at = m_fs->super->s_first_data_block; at <= last;) {
        blk64_t start = 0, end = 0;
        if (ext2fs_find_first_set_block_bitmap2(zone, at, last, &start) != 0)
            break;
        if (ext2fs_find_first_zero_block_bitmap2(zone, start, last, &end) != 0)
            end = last + 1;
        m_systemZone.push_back(Run{start, end - start});
        at = end;
    }
    ext2fs_free_block_bitmap(zone);

    std::string damage;
    if (!inside) {
        damage = "the volume's records lie outside it";
    } else {
        for (const Run &run : m_systemZone) {
            blk64_t free = 0;
            if (ext2fs_find_first_zero_block_bitmap2(m_fs->block_map, run.physical, run.physical + run.count - 1, &free) == 0) {
                damage = "the block bitmap marks the volume's own records free (block " + std::to_string(free) + ")";
                break;
            }
        }
    }
    if (!damage.empty()) {
        // As ext4 leaves damage it meets: marked on the volume, so that the
        // check that follows is a full one.
        m_fs->super->s_state |= EXT2_ERROR_FS;
        ext2fs_mark_super_dirty(m_fs);
        m_fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
        if (ext2fs_flush2(m_fs, EXT2_FLAG_FLUSH_NO_SYNC) == 0 && ImageChannel::of(m_fs->io).writeHeld() == 0)
            m_data.sync();
        return "the volume needs a check (e2fsck): " + damage;
    }
    // Orphans a crash left: a check releases them.
    if (m_fs->super->s_last_orphan != 0 || ext2fs_has_feature_orphan_present(m_fs->super))
        return "the volume needs a check (e2fsck): files deleted while open are still to be released";
    ext2fs_set_alloc_block_callback(m_fs, &ExtVolume::pickBlock, nullptr);
    return {};
}

bool ExtVolume::inSystemZone(std::uint64_t first, std::uint64_t count) const
{
    if (count == 0)
        return false;
    // The first run that ends past `first`.
    const auto after = std::upper_bound(m_systemZone.begin(), m_systemZone.end(), first,
                                        [](std::uint64_t block, const Run &run) { return block < run.physical + run.count; });
    return after != m_systemZone.end() && after->physical < first + count;
}

int ExtVolume::checkOutsideSystemZone(Ino ino, const std::vector<Mapping> &runs)
{
    for (const Mapping &run : runs) {
        if (run.physical != 0 && inSystemZone(run.physical, run.count))
            return corrupt("a file's blocks lie on the volume's own records", ino);
    }
    return 0;
}

bool ExtVolume::keepOffSystemZone(std::uint64_t start, std::uint64_t length)
{
    if (!inSystemZone(start, length))
        return false;
    corrupt("the block bitmap marks the volume's own records free", 0);
    for (const Run &run : m_systemZone) {
        if (run.physical < start + length && start < run.physical + run.count)
            ext2fs_mark_block_bitmap_range2(m_fs->block_map, run.physical, blk_t(run.count));
    }
    return true;
}

// libext2fs's own allocations (folder blocks, extent tree blocks, attribute
// blocks) keep off the system zone too, and out of the room kept for
// marking preallocated blocks written unless they are for that.
errcode_t ExtVolume::pickBlock(ext2_filsys fs, blk64_t goal, blk64_t *block)
{
    auto *self = static_cast<ExtVolume *>(fs->priv_data);
    if (!self->m_mayTakeKeptRoom && self->freeBlocks() == 0)
        return EXT2_ET_BLOCK_ALLOC_FAIL;
    if (self->m_recordBlockFault && self->m_recordBlockFault())
        return EXT2_ET_BLOCK_ALLOC_FAIL;
    for (;;) {
        if (const errcode_t error = ext2fs_new_block2(fs, goal, fs->block_map, block))
            return error;
        if (!self->keepOffSystemZone(*block, 1))
            return 0;
    }
}
