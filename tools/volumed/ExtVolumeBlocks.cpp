// The blocks of a file: which volume blocks hold its logical blocks, new
// blocks set aside and mapped (merged into the extent before them where they
// follow it on the volume too), unwritten blocks marked written, and blocks
// freed.

#include "ExtVolumeInternals.h"

#include "ImageChannel.h"

#include <iterator>
#include <optional>

using namespace volumed;

namespace {

// The longest extent ext4 writes: 2^15 blocks, one less when unwritten.
constexpr std::uint64_t longestWritten = 32768;
constexpr std::uint64_t longestUnwritten = 32767;

} // namespace

int ExtVolume::map(Ino ino, InodeBuffer &inode, std::uint64_t first, std::uint64_t count, std::vector<Mapping> &runs)
{
    runs.clear();
    const std::uint64_t end = first + count;
    if (!(inode.large().i_flags & EXT4_EXTENTS_FL)) {
        for (std::uint64_t logical = first; logical < end; ++logical) {
            blk64_t physical = 0;
            int flags = 0;
            if (const errcode_t error = ext2fs_bmap2(m_fs, ino, &inode.small(), nullptr, 0, logical, &flags, &physical))
                return fail(error);
            const bool unwritten = physical && (flags & BMAP_RET_UNINIT);
            if (!runs.empty()) {
                Mapping &last = runs.back();
                if ((physical == 0 && last.physical == 0) ||
                    (physical && last.physical && last.unwritten == unwritten && last.physical + last.count == physical)) {
                    ++last.count;
                    continue;
                }
            }
            runs.push_back(Mapping{logical, physical, 1, unwritten});
        }
        return checkOutsideSystemZone(ino, runs);
    }
    // The leaf extents that reach into the range, from the one at `first`.
    ext2_extent_handle_t handle = nullptr;
    if (const errcode_t error = ext2fs_extent_open2(m_fs, ino, &inode.small(), &handle))
        return fail(error);
    std::vector<ext2fs_extent> leaves;
    // Not found: `first` lies in a hole (or the file has no extents), and
    // the walk starts from the extent before it. Any other failure is the
    // call's: a read that failed once must not pass for a hole.
    errcode_t error = ext2fs_extent_goto(handle, first);
    if (error && error != EXT2_ET_EXTENT_NOT_FOUND) {
        ext2fs_extent_free(handle);
        return fail(error);
    }
    ext2fs_extent extent{};
    error = ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &extent);
    while (!error) {
        if (extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) {
            if (extent.e_lblk >= end)
                break;
            if (extent.e_lblk + extent.e_len > first)
                leaves.push_back(extent);
        }
        error = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
        if (!error && !leaves.empty() && extent.e_lblk <= leaves.back().e_lblk)
            break;
    }
    ext2fs_extent_free(handle);
    if (error && error != EXT2_ET_EXTENT_NO_NEXT && error != EXT2_ET_NO_CURRENT_NODE)
        return fail(error);
    std::uint64_t at = first;
    for (const ext2fs_extent &leaf : leaves) {
        if (leaf.e_lblk > at) {
            const std::uint64_t until = std::min<std::uint64_t>(end, leaf.e_lblk);
            runs.push_back(Mapping{at, 0, until - at, false});
            at = until;
        }
        if (at >= end)
            break;
        const std::uint64_t until = std::min<std::uint64_t>(end, leaf.e_lblk + leaf.e_len);
        if (until > at) {
            runs.push_back(Mapping{at, leaf.e_pblk + (at - leaf.e_lblk), until - at,
                                   (leaf.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0});
            at = until;
        }
    }
    if (at < end)
        runs.push_back(Mapping{at, 0, end - at, false});
    if (const int damage = checkOutsideSystemZone(ino, runs))
        return damage;
    return 0;
}

// Where a file's new blocks from `logical` go: right after its block before
// `logical` when there is one, so that consecutive writes land next to each
// other on the volume.
ExtVolume::Goal ExtVolume::goalFor(Ino ino, InodeBuffer &inode, std::uint64_t logical)
{
    if (logical > 0) {
        blk64_t physical = 0;
        if (ext2fs_bmap2(m_fs, ino, &inode.small(), nullptr, 0, logical - 1, nullptr, &physical) == 0 && physical &&
            physical + 1 < ext2fs_blocks_count(m_fs->super))
            return Goal{physical + 1, true};
    }
    return Goal{ext2fs_find_inode_goal(m_fs, ino, &inode.small(), logical), false};
}

std::uint64_t ExtVolume::freeBlocks() const
{
    const std::uint64_t free = ext2fs_free_blocks_count(m_fs->super);
    const std::uint64_t held = m_quarantined + m_keptForTrees;
    return free > held ? free - held : 0;
}

// The first stretch of free blocks at least `least` long from `goal` on,
// then from the volume's start (only at `goal` when `fixed`): where it
// starts, and its length up to `most`. Every step moves on past what it
// read, so a search ends after one pass whatever the bitmap holds (libext2fs's
// own range search circles without end on a full, fragmented volume).
bool ExtVolume::freeStretch(blk64_t goal, bool fixed, std::uint64_t least, std::uint64_t most,
                            blk64_t &start, blk64_t &length, std::uint64_t *longest)
{
    const blk64_t first = m_fs->super->s_first_data_block;
    const blk64_t last = ext2fs_blocks_count(m_fs->super) - 1;
    if (goal < first || goal > last)
        goal = first;
    const blk64_t reach = std::max(least, most);
    for (const auto &[from, to] : {std::pair{goal, last}, std::pair{first, goal}}) {
        for (blk64_t at = from; at <= to;) {
            blk64_t zero = 0;
            if (ext2fs_find_first_zero_block_bitmap2(m_fs->block_map, at, to, &zero) != 0)
                break;
            if (fixed && zero != goal)
                return false;
            const blk64_t stop = std::min(last, zero + reach - 1);
            blk64_t used = 0;
            const blk64_t end = ext2fs_find_first_set_block_bitmap2(m_fs->block_map, zero, stop, &used) == 0 ? used : stop + 1;
            if (longest)
                *longest = std::max<std::uint64_t>(*longest, end - zero);
            if (end - zero >= least) {
                start = zero;
                length = std::min<blk64_t>(end - zero, most);
                return true;
            }
            if (fixed)
                return false;
            at = end;
        }
        if (fixed || goal == first)
            break;
    }
    return false;
}

// Sets aside `count` free blocks, as few runs as the free space allows: the
// file goes on right after its last block when that is free, else in a free
// stretch with room to grow (as ext4 keeps a file's blocks together), else
// wherever blocks are free. All or nothing: ENOSPC leaves every block free.
int ExtVolume::reserveBlocks(Goal goal, std::uint64_t count, std::vector<Run> &runs)
{
    constexpr std::uint64_t roomToGrow = 256;
    runs.clear();
    if (count > freeBlocks())
        return ENOSPC;
    std::uint64_t left = count;
    std::uint64_t at = goal.block;
    bool continuing = goal.continuing;
    // A search for a long stretch reads the whole bitmap when it fails; it
    // learns the longest stretch there is, and the bitmap only fills while
    // we reserve, so no longer one is searched for again.
    std::uint64_t longestFree = ~0ULL;
    const auto find = [&](blk64_t &physical, blk64_t &length) {
        if (continuing && freeStretch(at, true, 1, left, physical, length))
            return errcode_t(0);
        const std::uint64_t roomy = std::max(left, roomToGrow);
        if (roomy <= longestFree) {
            std::uint64_t longest = 0;
            if (freeStretch(at, false, roomy, left, physical, length, &longest))
                return errcode_t(0);
            longestFree = longest;
        }
        if (freeStretch(at, false, 1, left, physical, length))
            return errcode_t(0);
        return errcode_t(EXT2_ET_BLOCK_ALLOC_FAIL);
    };
    while (left > 0) {
        blk64_t physical = 0, length = 0;
        const errcode_t error = find(physical, length);
        if (!error && keepOffSystemZone(physical, length))
            continue;
        if (error) {
            unreserveBlocks(runs);
            runs.clear();
            return error == EXT2_ET_BLOCK_ALLOC_FAIL ? ENOSPC : fail(error);
        }
        length = std::min<std::uint64_t>(length, left);
        countRange(physical, blk_t(length), +1);
        runs.push_back(Run{physical, length});
        left -= length;
        at = physical + length;
        continuing = true;
    }
    return 0;
}

void ExtVolume::unreserveBlocks(const std::vector<Run> &runs)
{
    for (const Run &run : runs)
        countRange(run.physical, blk_t(run.count), -1);
}

// Maps `count` blocks from `logical` (a hole) to the volume's blocks from
// `physical`. The file's block count grows with them.
errcode_t ExtVolume::mapBlocks(ext2_extent_handle_t handle, InodeBuffer &inode, std::uint64_t logical,
                               std::uint64_t physical, std::uint64_t count, bool unwritten)
{
    const std::uint64_t longest = unwritten ? longestUnwritten : longestWritten;
    const __u32 flags = unwritten ? EXT2_EXTENT_FLAGS_UNINIT : 0;
    while (count > 0) {
        // The extent before the hole, or after it when none is before.
        errcode_t error = ext2fs_extent_goto(handle, logical);
        if (error == 0)
            return EXT2_ET_EXTENT_NOT_FOUND; // not a hole after all
        if (error != EXT2_ET_EXTENT_NOT_FOUND && error != EXT2_ET_NO_CURRENT_NODE)
            return error;
        ext2fs_extent current{};
        error = ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &current);
        const bool any = error == 0;
        if (error && error != EXT2_ET_NO_CURRENT_NODE)
            return error;
        std::uint64_t done = 0;
        if (any && current.e_lblk + current.e_len == logical && current.e_pblk + current.e_len == physical &&
            (current.e_flags & EXT2_EXTENT_FLAGS_UNINIT) == flags && current.e_len < longest) {
            done = std::min<std::uint64_t>(count, longest - current.e_len);
            current.e_len += __u32(done);
            error = ext2fs_extent_replace(handle, 0, &current);
        } else {
            done = std::min(count, longest);
            ext2fs_extent fresh{};
            fresh.e_pblk = physical;
            fresh.e_lblk = logical;
            fresh.e_len = __u32(done);
            fresh.e_flags = flags;
            error = ext2fs_extent_insert(handle, any && current.e_lblk > logical ? 0 : EXT2_EXTENT_INSERT_AFTER, &fresh);
        }
        if (!error)
            error = ext2fs_extent_fix_parents(handle);
        if (!error)
            error = ext2fs_iblk_add_blocks(m_fs, &inode.small(), blk64_t(done));
        if (error)
            return error;
        logical += done;
        physical += done;
        count -= done;
    }
    return 0;
}

// The extents over `count` blocks from `logical` (all mapped) become
// unwritten or written: an extent reaching past the range is split at its
// edges, and a piece that follows an extent of its new kind, on the volume
// too, joins it, as ext4 merges them.
errcode_t ExtVolume::markExtents(ext2_extent_handle_t handle, std::uint64_t logical, std::uint64_t count, bool unwritten)
{
    const __u32 wanted = unwritten ? EXT2_EXTENT_FLAGS_UNINIT : 0;
    const std::uint64_t longest = unwritten ? longestUnwritten : longestWritten;
    const std::uint64_t end = logical + count;
    while (logical < end) {
        ext2fs_extent extent{};
        errcode_t error = ext2fs_extent_goto(handle, logical);
        if (!error)
            error = ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &extent);
        if (error)
            return error;
        const std::uint64_t extentEnd = std::uint64_t(extent.e_lblk) + extent.e_len;
        if (extent.e_lblk > logical || extentEnd <= logical)
            return EXT2_ET_EXTENT_NOT_FOUND;
        std::uint64_t stop = std::min(end, extentEnd);
        if ((extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT) == wanted) {
            logical = stop;
            continue;
        }
        stop = std::min(stop, logical + longest);
        const __u32 kept = extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT;
        const auto piece = [&](std::uint64_t from, std::uint64_t to, __u32 flags) {
            ext2fs_extent made{};
            made.e_lblk = blk64_t(from);
            made.e_pblk = extent.e_pblk + (from - extent.e_lblk);
            made.e_len = __u32(to - from);
            made.e_flags = flags;
            return made;
        };
        // The piece right at the extent's start may join the one before.
        if (extent.e_lblk == logical) {
            ext2fs_extent before{};
            const bool joins = ext2fs_extent_get(handle, EXT2_EXTENT_PREV_LEAF, &before) == 0 &&
                               (before.e_flags & EXT2_EXTENT_FLAGS_UNINIT) == wanted &&
                               before.e_lblk + before.e_len == logical && before.e_pblk + before.e_len == extent.e_pblk &&
                               before.e_len + (stop - logical) <= longest;
            if ((error = ext2fs_extent_goto(handle, logical)))
                return error;
            if (joins) {
                if (stop == extentEnd) {
                    error = ext2fs_extent_delete(handle, 0);
                } else {
                    ext2fs_extent rest = piece(stop, extentEnd, kept);
                    error = ext2fs_extent_replace(handle, 0, &rest);
                }
                if (!error)
                    error = ext2fs_extent_fix_parents(handle);
                if (!error)
                    error = ext2fs_extent_goto(handle, before.e_lblk);
                before.e_len += __u32(stop - logical);
                if (!error)
                    error = ext2fs_extent_replace(handle, 0, &before);
                if (!error)
                    error = ext2fs_extent_fix_parents(handle);
                if (error)
                    return error;
                logical = stop;
                continue;
            }
        }
        // Otherwise the extent becomes up to three: before, the range, after.
        std::vector<ext2fs_extent> pieces;
        if (extent.e_lblk < logical)
            pieces.push_back(piece(extent.e_lblk, logical, kept));
        pieces.push_back(piece(logical, stop, wanted));
        if (stop < extentEnd)
            pieces.push_back(piece(stop, extentEnd, kept));
        error = ext2fs_extent_replace(handle, 0, &pieces[0]);
        if (!error)
            error = ext2fs_extent_fix_parents(handle);
        for (std::size_t k = 1; k < pieces.size() && !error; ++k) {
            error = ext2fs_extent_insert(handle, EXT2_EXTENT_INSERT_AFTER, &pieces[k]);
            if (!error)
                error = ext2fs_extent_fix_parents(handle);
        }
        if (error)
            return error;
        logical = stop;
    }
    return 0;
}

// Zeros over the bytes from `from` to `to` that lie in written blocks;
// holes and unwritten blocks read as zeros already.
int ExtVolume::zeroBytes(Ino ino, InodeBuffer &inode, std::uint64_t from, std::uint64_t to)
{
    if (from >= to)
        return 0;
    const std::uint64_t blockSize = m_fs->blocksize;
    std::vector<Mapping> runs;
    if (const int error = map(ino, inode, from / blockSize, (to - 1) / blockSize - from / blockSize + 1, runs))
        return error;
    std::vector<char> zeros;
    for (const Mapping &run : runs) {
        if (run.physical == 0 || run.unwritten)
            continue;
        const std::uint64_t start = std::max(from, run.logical * blockSize);
        const std::uint64_t end = std::min(to, (run.logical + run.count) * blockSize);
        zeros.assign(std::size_t(std::min<std::uint64_t>(end - start, 1 << 20)), '\0');
        for (std::uint64_t at = start; at < end; at += zeros.size()) {
            const std::uint64_t length = std::min<std::uint64_t>(zeros.size(), end - at);
            const std::uint64_t address = (run.physical + (at / blockSize - run.logical)) * blockSize + at % blockSize;
            if (const errcode_t error = ImageChannel::of(m_fs->io).writeData(address, std::size_t(length), zeros.data()))
                return fail(error);
        }
    }
    return 0;
}

// Frees the file's blocks from `first` to `last` (logical). libext2fs 1.47.0
// refuses to free the volume's last block (EXT2_ET_BAD_BLOCK_NUM, leaving it
// counted as used): that one block is unmapped and freed here first. It
// also ignores a failure to read the tree on its way to `first`, and then
// takes an index for a leaf: the way there is read here first, so that
// such a failure is the call's and the blocks are in the cache for it.
errcode_t ExtVolume::punch(Ino ino, InodeBuffer &inode, blk64_t first, blk64_t last)
{
    if (inode.large().i_flags & EXT4_EXTENTS_FL) {
        ext2_extent_handle_t handle = nullptr;
        if (const errcode_t error = ext2fs_extent_open2(m_fs, ino, &inode.small(), &handle))
            return error;
        const errcode_t error = ext2fs_extent_goto(handle, first);
        ext2fs_extent_free(handle);
        if (error && error != EXT2_ET_EXTENT_NOT_FOUND)
            return error;
    }
    const blk64_t final = ext2fs_blocks_count(m_fs->super) - 1;
    if ((inode.large().i_flags & EXT4_EXTENTS_FL) && ext2fs_test_block_bitmap2(m_fs->block_map, final)) {
        ext2_extent_handle_t handle = nullptr;
        if (const errcode_t error = ext2fs_extent_open2(m_fs, ino, &inode.small(), &handle))
            return error;
        ext2fs_extent extent{};
        std::optional<blk64_t> logical;
        errcode_t error = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
        while (!error && !logical) {
            if ((extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) && extent.e_pblk <= final && final < extent.e_pblk + extent.e_len)
                logical = extent.e_lblk + (final - extent.e_pblk);
            error = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT, &extent);
        }
        error = 0;
        if (logical && *logical >= first && *logical <= last) {
            error = ext2fs_extent_set_bmap(handle, *logical, 0, 0);
            if (!error) {
                ext2fs_block_alloc_stats2(m_fs, final, -1);
                error = ext2fs_iblk_sub_blocks(m_fs, &inode.small(), 1);
            }
            if (!error)
                error = ext2fs_write_inode_full(m_fs, ino, &inode.small(), EXT2_INODE_SIZE(m_fs->super));
        }
        ext2fs_extent_free(handle);
        if (error)
            return error;
    }
    return ext2fs_punch(m_fs, ino, &inode.small(), nullptr, first, last);
}

