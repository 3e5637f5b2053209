// The volume's own records, which no file's blocks may lie on: per group the
// superblock or its backup, the descriptors and the blocks reserved for more
// of them, the bitmaps and the inode table; and the journal. ext4 keeps them
// as its system zone: no block there is given out, and a file that maps one
// is damage. Learnt once at open, as sorted runs.

#include "ExtVolumeInternals.h"

#include "ImageChannel.h"
#include "Journal.h"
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
    // The journal joins the zone only where nothing of it lies yet: the
    // kernel refuses a journal on the volume's records (or on itself), whose
    // writes would overwrite them.
    blk64_t journalOverlap = 0;
    if (m_journal) {
        struct Walk {
            ext2fs_block_bitmap zone;
            bool inside = true;
            blk64_t overlap = 0;
        } walk{zone};
        const auto visit = [](ext2_filsys fs, blk64_t *block, e2_blkcnt_t, blk64_t, int, void *data) -> int {
            auto &walk = *static_cast<Walk *>(data);
            if (*block < fs->super->s_first_data_block || *block >= ext2fs_blocks_count(fs->super)) {
                walk.inside = false;
                return BLOCK_ABORT;
            }
            if (ext2fs_test_block_bitmap2(walk.zone, *block)) {
                walk.overlap = *block;
                return BLOCK_ABORT;
            }
            ext2fs_mark_block_bitmap2(walk.zone, *block);
            return 0;
        };
        if (ext2fs_block_iterate3(m_fs, m_fs->super->s_journal_inum, BLOCK_FLAG_READ_ONLY, nullptr, visit, &walk))
            inside = false;
        inside = inside && walk.inside;
        journalOverlap = walk.overlap;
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
    Ino where = 0;
    int kind = EUCLEAN;
    if (!inside) {
        damage = "the volume's records lie outside it";
    } else if (journalOverlap) {
        damage = "the journal lies on the volume's own records (block " + std::to_string(journalOverlap) + ")";
    } else if (const int recorded = m_journal ? m_journal->recordedError() : 0) {
        // As the kernel takes it: the error stays the volume's until a check.
        damage = std::string("its journal recorded an error (") + std::strerror(recorded) + ")";
        kind = recorded;
    } else {
        for (const Run &run : m_systemZone) {
            blk64_t free = 0;
            if (ext2fs_find_first_zero_block_bitmap2(m_fs->block_map, run.physical, run.physical + run.count - 1, &free) == 0) {
                damage = "the block bitmap marks the volume's own records free (block " + std::to_string(free) + ")";
                break;
            }
        }
    }
    if (damage.empty())
        damage = rootDamage();
    if (damage.empty())
        damage = fileBlocksDamage(where);
    if (!damage.empty()) {
        // As ext4 leaves damage it meets: marked on the volume, so that the
        // check that follows is a full one.
        recordError(where, kind);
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

// The kernel's ext4 refuses a volume whose root is not a folder with names.
std::string ExtVolume::rootDamage()
{
    ext2_inode root{};
    if (ext2fs_read_inode(m_fs, EXT2_ROOT_INO, &root) != 0)
        return "its root cannot be read";
    if (!LINUX_S_ISDIR(root.i_mode) || root.i_links_count == 0 || EXT2_I_SIZE(&root) == 0 || root.i_blocks == 0)
        return "its root is not a folder";
    return {};
}

// Every file's blocks, its extent tree's and its attribute block, before
// the journal's first write: none may lie outside the volume, on its system
// zone (a file that shares the journal's blocks loses its data to the
// journal's writes, whether or not anyone opens it), on another file's
// blocks, or where the bitmap says free (the next new file would take
// them). The kernel's ext4 finds these only once it reads such a file, or
// frees a block twice. Reads the inode tables in use once; no block is
// claimed twice, so that a tree or a block map that leads back into itself
// ends the walk. Empty, or the damage and in `where` its inode.
std::string ExtVolume::fileBlocksDamage(Ino &where)
{
    ext2fs_block_bitmap claimed = nullptr;
    const int bitmapType = m_fs->default_bitmap_type;
    m_fs->default_bitmap_type = EXT2FS_BMAP64_RBTREE;
    const errcode_t made = ext2fs_allocate_block_bitmap(m_fs, "files' blocks", &claimed);
    m_fs->default_bitmap_type = bitmapType;
    if (made)
        return std::string("its files' blocks cannot be listed: ") + error_message(made);
    ext2_inode_scan scan = nullptr;
    if (const errcode_t error = ext2fs_open_inode_scan(m_fs, 0, &scan)) {
        ext2fs_free_block_bitmap(claimed);
        return std::string("its inodes cannot be read: ") + error_message(error);
    }
    const std::uint64_t blocks = ext2fs_blocks_count(m_fs->super);
    std::string damage;
    // False, and `damage` said, when `count` blocks from `first` may not be
    // this file's.
    const auto claim = [&](Ino ino, std::uint64_t first, std::uint64_t count, bool shared = false) {
        if (count == 0)
            return true;
        const char *what = nullptr;
        blk64_t free = 0;
        if (first < m_fs->super->s_first_data_block || first >= blocks || count > blocks - first || count > 0xFFFFFFFFULL)
            what = "a file's blocks lie outside the volume";
        else if (inSystemZone(first, count))
            what = "a file's blocks lie on the volume's own records or its journal";
        else if (!shared && !ext2fs_test_block_bitmap_range2(claimed, first, unsigned(count)))
            what = "two files share blocks";
        else if (ext2fs_find_first_zero_block_bitmap2(m_fs->block_map, first, first + count - 1, &free) == 0)
            what = "the block bitmap marks a file's blocks free";
        if (!what) {
            if (!shared)
                ext2fs_mark_block_bitmap_range2(claimed, first, unsigned(count));
            return true;
        }
        damage = std::string(what) + " (inode " + std::to_string(ino) + ")";
        where = ino;
        return false;
    };
    InodeBuffer inode(m_fs);
    while (damage.empty()) {
        ext2_ino_t ino = 0;
        const errcode_t error = ext2fs_get_next_inode_full(scan, &ino, &inode.small(), EXT2_INODE_SIZE(m_fs->super));
        if (error && error != EXT2_ET_INODE_CSUM_INVALID && error != EXT2_ET_INODE_IS_GARBAGE) {
            damage = std::string("its inodes cannot be read: ") + error_message(error);
            break;
        }
        if (ino == 0)
            break;
        ext2_inode &i = inode.small();
        // Reserved inodes keep their blocks in the zone, or have none.
        if ((ino < EXT2_FIRST_INO(m_fs->super) && ino != EXT2_ROOT_INO) || i.i_links_count == 0)
            continue;
        // An attribute block may be shared by many inodes.
        if (const blk64_t attributes = ext2fs_file_acl_block(m_fs, &i); attributes && !claim(ino, attributes, 1, true))
            break;
        if (!ext2fs_inode_has_valid_blocks2(m_fs, &i))
            continue;
        if (i.i_flags & EXT4_EXTENTS_FL) {
            ext2_extent_handle_t handle = nullptr;
            // A tree that cannot be read is refused when the file is.
            if (ext2fs_extent_open2(m_fs, ino, &i, &handle) != 0)
                continue;
            ext2fs_extent extent{};
            for (errcode_t got = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent); got == 0;
                 got = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT, &extent)) {
                if (extent.e_flags & EXT2_EXTENT_FLAGS_SECOND_VISIT)
                    continue;
                const bool leaf = extent.e_flags & EXT2_EXTENT_FLAGS_LEAF;
                if (!claim(ino, extent.e_pblk, leaf ? extent.e_len : 1))
                    break;
            }
            ext2fs_extent_free(handle);
            continue;
        }
        struct Walk {
            const std::function<bool(Ino, std::uint64_t, std::uint64_t, bool)> claim;
            Ino ino;
        } walk{claim, ino};
        const auto visit = [](ext2_filsys, blk64_t *block, e2_blkcnt_t, blk64_t, int, void *data) -> int {
            auto &walk = *static_cast<Walk *>(data);
            return walk.claim(walk.ino, *block, 1, false) ? 0 : BLOCK_ABORT;
        };
        ext2fs_block_iterate3(m_fs, ino, BLOCK_FLAG_READ_ONLY, nullptr, visit, &walk);
    }
    ext2fs_close_inode_scan(scan);
    ext2fs_free_block_bitmap(claimed);
    return damage;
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
