// The blocks of a file: which volume blocks hold its logical blocks, new
// blocks set aside and mapped (merged into the extent before them where they
// follow it on the volume too), unwritten blocks marked written, and blocks
// freed.

#include "ExtVolumeInternals.h"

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
    ext2fs_extent_goto(handle, first);
    ext2fs_extent extent{};
    errcode_t error = ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &extent);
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
    // Written blocks whose extents still say unwritten read as written here.
    if (const auto pending = m_pending.find(ino); pending != m_pending.end()) {
        std::vector<Mapping> split;
        for (const Mapping &run : runs) {
            if (!run.unwritten) {
                split.push_back(run);
                continue;
            }
            std::uint64_t from = run.logical;
            const std::uint64_t until = run.logical + run.count;
            auto interval = pending->second.upper_bound(from);
            if (interval != pending->second.begin())
                --interval;
            for (; interval != pending->second.end() && interval->first < until; ++interval) {
                const std::uint64_t start = std::max(from, interval->first);
                const std::uint64_t stop = std::min(until, interval->first + interval->second);
                if (start >= stop)
                    continue;
                if (start > from)
                    split.push_back(Mapping{from, run.physical + (from - run.logical), start - from, true});
                split.push_back(Mapping{start, run.physical + (start - run.logical), stop - start, false});
                from = stop;
            }
            if (from < until)
                split.push_back(Mapping{from, run.physical + (from - run.logical), until - from, true});
        }
        runs = std::move(split);
    }
    return 0;
}

// Blocks that hold their data on the image but whose extents still say
// unwritten, until `settle` marks them written.
void ExtVolume::addPending(Ino ino, std::uint64_t logical, std::uint64_t count)
{
    std::map<std::uint64_t, std::uint64_t> &runs = m_pending[ino];
    std::uint64_t start = logical, end = logical + count;
    auto at = runs.upper_bound(start);
    if (at != runs.begin() && std::prev(at)->first + std::prev(at)->second >= start)
        --at;
    while (at != runs.end() && at->first <= end) {
        start = std::min(start, at->first);
        end = std::max(end, at->first + at->second);
        at = runs.erase(at);
        --m_pendingRuns;
    }
    runs.emplace(start, end - start);
    ++m_pendingRuns;
}

// Blocks freed from `first` to `last` are no longer waiting.
void ExtVolume::dropPending(Ino ino, std::uint64_t first, std::uint64_t last)
{
    const auto found = m_pending.find(ino);
    if (found == m_pending.end())
        return;
    std::map<std::uint64_t, std::uint64_t> &runs = found->second;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
    for (auto at = runs.begin(); at != runs.end();) {
        const std::uint64_t start = at->first, end = at->first + at->second;
        if (end <= first || start > last) {
            ++at;
            continue;
        }
        if (start < first)
            kept.emplace_back(start, first - start);
        if (last != ~0ULL && end > last + 1)
            kept.emplace_back(last + 1, end - last - 1);
        at = runs.erase(at);
        --m_pendingRuns;
    }
    for (const auto &[start, count] : kept) {
        runs.emplace(start, count);
        ++m_pendingRuns;
    }
    if (runs.empty())
        m_pending.erase(found);
}

// Once their data is on the image (the caller synced it), waiting blocks are
// marked written; an extent marked whole joins the written one before it
// when they follow each other on the volume.
int ExtVolume::settle(Ino busy)
{
    int result = 0;
    std::map<std::uint64_t, std::uint64_t> waiting;
    for (auto &[ino, runs] : m_pending) {
        if (ino == busy) {
            waiting = std::move(runs);
            continue;
        }
        InodeBuffer inode(m_fs);
        if (const int error = readInode(ino, inode)) {
            result = error;
            continue;
        }
        ext2_extent_handle_t handle = nullptr;
        if (const errcode_t error = ext2fs_extent_open2(m_fs, ino, &inode.small(), &handle)) {
            result = fail(error);
            continue;
        }
        errcode_t error = 0;
        for (const auto &[logical, count] : runs) {
            if ((error = markWritten(handle, logical, count)))
                break;
        }
        ext2fs_extent_free(handle);
        if (error)
            result = fail(error);
        else if (const int failed = writeInode(ino, inode))
            result = failed;
    }
    m_pending.clear();
    m_pendingRuns = waiting.size();
    if (!waiting.empty())
        m_pending.emplace(busy, std::move(waiting));
    return result;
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

// The volume's free blocks, at least `wanted` if a sync can free them: files
// deleted and blocks freed since the last sync are free only after one.
std::uint64_t ExtVolume::freeBlocks(Ino busy, std::uint64_t wanted)
{
    const auto held = [this] {
        std::uint64_t blocks = 0;
        for (const Run &run : m_quarantine)
            blocks += run.count;
        return blocks;
    };
    if (ext2fs_free_blocks_count(m_fs->super) < wanted + held() && (!m_unlinked.empty() || !m_quarantine.empty()))
        flushAll(busy);
    const std::uint64_t free = ext2fs_free_blocks_count(m_fs->super);
    return free > held() ? free - held() : 0;
}

// The first stretch of free blocks at least `least` long from `goal` on,
// then from the volume's start (only at `goal` when `fixed`): where it
// starts, and its length up to `most`. Every step moves on past what it
// read, so a search ends after one pass whatever the bitmap holds (libext2fs's
// own range search circles without end on a full, fragmented volume).
bool ExtVolume::freeStretch(blk64_t goal, bool fixed, std::uint64_t least, std::uint64_t most,
                            blk64_t &start, blk64_t &length)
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
int ExtVolume::reserveBlocks(Ino busy, Goal goal, std::uint64_t count, std::vector<Run> &runs)
{
    constexpr std::uint64_t roomToGrow = 256;
    runs.clear();
    if (count > ext2fs_free_blocks_count(m_fs->super))
        return ENOSPC;
    std::uint64_t left = count;
    std::uint64_t at = goal.block;
    bool continuing = goal.continuing;
    const auto find = [&](blk64_t &physical, blk64_t &length) {
        if (continuing && freeStretch(at, true, 1, left, physical, length))
            return errcode_t(0);
        if (freeStretch(at, false, std::max(left, roomToGrow), left, physical, length) ||
            freeStretch(at, false, 1, left, physical, length))
            return errcode_t(0);
        return errcode_t(EXT2_ET_BLOCK_ALLOC_FAIL);
    };
    while (left > 0) {
        blk64_t physical = 0, length = 0;
        errcode_t error = find(physical, length);
        // Blocks freed since the last sync are held back; a sync gives them
        // out again, as a full ext4 commits its journal to free space.
        if (error == EXT2_ET_BLOCK_ALLOC_FAIL && !m_quarantine.empty() && flushAll(busy) == 0)
            error = find(physical, length);
        if (!error && keepOffSystemZone(physical, length))
            continue;
        if (error) {
            unreserveBlocks(runs);
            runs.clear();
            return error == EXT2_ET_BLOCK_ALLOC_FAIL ? ENOSPC : fail(error);
        }
        length = std::min<std::uint64_t>(length, left);
        ext2fs_block_alloc_stats_range(m_fs, physical, blk_t(length), +1);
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
        ext2fs_block_alloc_stats_range(m_fs, run.physical, blk_t(run.count), -1);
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

// Unwritten blocks from `logical` on that now hold their data read as that
// data: a whole unwritten extent is marked at once, a part of one block by
// block (libext2fs splits the extent and merges what it can).
errcode_t ExtVolume::markWritten(ext2_extent_handle_t handle, std::uint64_t logical, std::uint64_t count)
{
    while (count > 0) {
        ext2fs_extent extent{};
        errcode_t error = ext2fs_extent_goto(handle, logical);
        if (!error)
            error = ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &extent);
        if (error)
            return error;
        const std::uint64_t inside = std::min<std::uint64_t>(count, extent.e_lblk + extent.e_len - logical);
        if (!(extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT)) {
            // written already
        } else if (extent.e_lblk == logical && extent.e_len <= count) {
            extent.e_flags &= ~EXT2_EXTENT_FLAGS_UNINIT;
            ext2fs_extent before{};
            const bool joins = ext2fs_extent_get(handle, EXT2_EXTENT_PREV_LEAF, &before) == 0 &&
                               !(before.e_flags & EXT2_EXTENT_FLAGS_UNINIT) &&
                               before.e_lblk + before.e_len == extent.e_lblk &&
                               before.e_pblk + before.e_len == extent.e_pblk && before.e_len + extent.e_len <= longestWritten;
            if (!(error = ext2fs_extent_goto(handle, extent.e_lblk))) {
                if (joins) {
                    error = ext2fs_extent_delete(handle, 0);
                    if (!error)
                        error = ext2fs_extent_fix_parents(handle);
                    if (!error)
                        error = ext2fs_extent_goto(handle, before.e_lblk);
                    before.e_len += extent.e_len;
                    if (!error)
                        error = ext2fs_extent_replace(handle, 0, &before);
                } else {
                    error = ext2fs_extent_replace(handle, 0, &extent);
                }
            }
            if (!error)
                error = ext2fs_extent_fix_parents(handle);
        } else {
            for (std::uint64_t k = 0; k < inside && !error; ++k)
                error = ext2fs_extent_set_bmap(handle, logical + k, extent.e_pblk + (logical + k - extent.e_lblk), 0);
        }
        if (error)
            return error;
        logical += inside;
        count -= inside;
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
            if (const errcode_t error = io_channel_write_byte(m_fs->io, address, int(length), zeros.data()))
                return fail(error);
        }
    }
    return 0;
}

// Frees the file's blocks from `first` to `last` (logical). libext2fs 1.47.0
// refuses to free the volume's last block (EXT2_ET_BAD_BLOCK_NUM, leaving it
// counted as used): that one block is unmapped and freed here first.
errcode_t ExtVolume::punch(Ino ino, InodeBuffer &inode, blk64_t first, blk64_t last)
{
    dropPending(ino, first, last);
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

