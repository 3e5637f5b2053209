// File data: the blocks of a file (extents, allocation, holes) and reads and
// writes of its bytes.

#include "ExtVolumeInternals.h"

#include "DecryptedVolume.h"

#include <optional>

using namespace volumed;

// A file's bytes past its end read as zeros, within its last block too: the
// part of that block past the end is zeroed whichever way the size moves.
int ExtVolume::zeroTail(Ino ino, InodeBuffer &inode, std::uint64_t size)
{
    const std::uint64_t blockSize = m_fs->blocksize;
    if (size % blockSize == 0)
        return 0;
    blk64_t physical = 0;
    int flags = 0;
    if (const errcode_t error = ext2fs_bmap2(m_fs, ino, &inode.small(), nullptr, 0, size / blockSize, &flags, &physical))
        return fail(error);
    if (physical == 0 || (flags & BMAP_RET_UNINIT))
        return 0;
    const std::vector<char> zeros(std::size_t(blockSize - size % blockSize), '\0');
    if (const errcode_t error = io_channel_write_byte(m_fs->io, physical * blockSize + size % blockSize, int(zeros.size()), zeros.data()))
        return fail(error);
    return 0;
}

int ExtVolume::resize(Ino ino, InodeBuffer &inode, std::uint64_t size)
{
    const std::uint64_t blockSize = m_fs->blocksize;
    const std::uint64_t old = EXT2_I_SIZE(&inode.small());
    if (inode.large().i_flags & EXT4_INLINE_DATA_FL) {
        ext2_file_t file = nullptr;
        errcode_t error = ext2fs_file_open2(m_fs, ino, &inode.small(), EXT2_FILE_WRITE, &file);
        if (!error) {
            error = ext2fs_file_set_size2(file, size);
            const errcode_t closed = ext2fs_file_close(file);
            if (!error)
                error = closed;
        }
        return error ? fail(error) : readInode(ino, inode);
    }
    if (const int error = zeroTail(ino, inode, std::min(old, size)))
        return error;
    if (size < old) {
        // Blocks go: reads in flight finish first.
        const std::unique_lock freeing(m_freeing);
        const std::uint64_t keep = (size + blockSize - 1) / blockSize;
        if (ext2fs_inode_has_valid_blocks2(m_fs, &inode.small())) {
            if (const errcode_t error = punch(ino, inode, keep, lastBlock))
                return fail(error);
        }
    }
    if (const errcode_t error = ext2fs_inode_size_set(m_fs, &inode.small(), size))
        return fail(error);
    return writeInode(ino, inode);
}

long ExtVolume::read(Ino ino, std::uint64_t offset, std::size_t size, char *into)
{
    struct Run {
        std::uint64_t physical; // 0: reads as zeros
        std::size_t at;
        std::size_t length;
    };
    std::vector<Run> runs;
    std::shared_lock<std::shared_mutex> reading;
    std::size_t total = 0;
    {
        const std::lock_guard lock(m_mutex);
        InodeBuffer inode;
        if (const int error = readInode(ino, inode))
            return -error;
        if (!LINUX_S_ISREG(inode.large().i_mode))
            return -EISDIR;
        const std::uint64_t fileSize = EXT2_I_SIZE(&inode.small());
        if (offset >= fileSize || size == 0)
            return 0;
        total = std::size_t(std::min<std::uint64_t>(size, fileSize - offset));
        if (inode.large().i_flags & EXT4_INLINE_DATA_FL) {
            ext2_file_t file = nullptr;
            errcode_t error = ext2fs_file_open2(m_fs, ino, &inode.small(), 0, &file);
            unsigned int got = 0;
            if (!error)
                error = ext2fs_file_llseek(file, offset, EXT2_SEEK_SET, nullptr);
            if (!error)
                error = ext2fs_file_read(file, into, unsigned(total), &got);
            if (file)
                ext2fs_file_close(file);
            return error ? -fail(error) : long(got);
        }
        const std::uint64_t blockSize = m_fs->blocksize;
        const std::uint64_t first = offset / blockSize;
        std::vector<Mapping> mapped;
        if (const int error = map(ino, inode, first, (offset + total + blockSize - 1) / blockSize - first, mapped))
            return -error;
        for (const Mapping &run : mapped) {
            const std::uint64_t from = std::max(offset, run.logical * blockSize);
            const std::uint64_t to = std::min(offset + total, (run.logical + run.count) * blockSize);
            const bool zeros = run.physical == 0 || run.unwritten;
            const std::uint64_t address = zeros ? 0 : (run.physical + (from / blockSize - run.logical)) * blockSize + from % blockSize;
            runs.push_back(Run{address, std::size_t(from - offset), std::size_t(to - from)});
        }
        // The blocks stay this file's until the read is done.
        reading = std::shared_lock(m_freeing);
    }
    for (const Run &run : runs) {
        if (run.physical == 0) {
            std::memset(into + run.at, 0, run.length);
            continue;
        }
        const unsigned char *plain = nullptr;
        const long got = m_data.read(run.physical, run.length, &plain);
        if (got < 0)
            return got;
        if (std::size_t(got) < run.length)
            return -EIO;
        std::memcpy(into + run.at, plain, run.length);
    }
    return long(total);
}

// Frees the file's blocks from `first` to `last` (logical). libext2fs 1.47.0
// refuses to free the volume's last block (EXT2_ET_BAD_BLOCK_NUM, leaving it
// counted as used): that one block is unmapped and freed here first.
errcode_t ExtVolume::punch(Ino ino, InodeBuffer &inode, blk64_t first, blk64_t last)
{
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

// The file's leaf extents as (first logical block, block count), in order.
int ExtVolume::listExtents(Ino ino, InodeBuffer &inode, std::vector<std::pair<std::uint64_t, std::uint64_t>> &extents)
{
    extents.clear();
    ext2_extent_handle_t handle = nullptr;
    if (const errcode_t error = ext2fs_extent_open2(m_fs, ino, &inode.small(), &handle))
        return fail(error);
    ext2fs_extent extent{};
    errcode_t error = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
    while (!error) {
        if (extent.e_flags & EXT2_EXTENT_FLAGS_LEAF)
            extents.emplace_back(extent.e_lblk, extent.e_len);
        error = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
        if (!error && !extents.empty() && extent.e_lblk <= extents.back().first)
            break;
    }
    ext2fs_extent_free(handle);
    if (error && error != EXT2_ET_EXTENT_NO_NEXT && error != EXT2_ET_NO_CURRENT_NODE)
        return fail(error);
    return 0;
}

// Logical blocks mapped after but not before and outside [first, first +
// count), as (logical, physical, count).
std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>
ExtVolume::newlyMapped(const std::vector<std::pair<std::uint64_t, std::uint64_t>> &before,
                       const std::vector<std::pair<std::uint64_t, std::uint64_t>> &after, Ino ino, InodeBuffer &inode,
                       std::uint64_t first, std::uint64_t count)
{
    // Intervals of `after` that `before` and the write's range do not cover.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered = before;
    covered.emplace_back(first, count);
    std::sort(covered.begin(), covered.end());
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> found;
    for (const auto &[start, length] : after) {
        std::uint64_t at = start;
        const std::uint64_t end = start + length;
        for (const auto &[coveredStart, coveredLength] : covered) {
            if (at >= end)
                break;
            const std::uint64_t coveredEnd = coveredStart + coveredLength;
            if (coveredEnd <= at)
                continue;
            for (std::uint64_t logical = at; logical < std::min(end, coveredStart); ++logical) {
                blk64_t physical = 0;
                if (ext2fs_bmap2(m_fs, ino, &inode.small(), nullptr, 0, logical, nullptr, &physical) == 0 && physical)
                    found.emplace_back(logical, physical, 1);
            }
            at = std::max(at, coveredEnd);
        }
        for (std::uint64_t logical = at; logical < end; ++logical) {
            blk64_t physical = 0;
            if (ext2fs_bmap2(m_fs, ino, &inode.small(), nullptr, 0, logical, nullptr, &physical) == 0 && physical)
                found.emplace_back(logical, physical, 1);
        }
    }
    return found;
}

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
        return 0;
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
    return 0;
}

long ExtVolume::write(Ino ino, std::uint64_t offset, const char *data, std::size_t size)
{
    const std::lock_guard lock(m_mutex);
    InodeBuffer inode;
    if (const int error = readInode(ino, inode))
        return -error;
    if (!LINUX_S_ISREG(inode.large().i_mode))
        return -EISDIR;
    if (size == 0)
        return 0;
    const long written = (inode.large().i_flags & EXT4_EXTENTS_FL) && !(inode.large().i_flags & EXT4_INLINE_DATA_FL)
                             ? writeExtents(ino, inode, offset, data, size)
                             : -EAGAIN;
    if (written != -EAGAIN)
        return written;
    return writeThroughLibrary(ino, offset, data, size);
}

// The common case, fast: the holes the write fills are allocated in one go
// and the bytes go to the image as one write per contiguous run. -EAGAIN
// leaves the write to libext2fs's file code (unwritten extents, a full
// volume: it writes what fits).
long ExtVolume::writeExtents(Ino ino, InodeBuffer &inode, std::uint64_t offset, const char *data, std::size_t size)
{
    const std::uint64_t blockSize = m_fs->blocksize;
    const std::uint64_t first = offset / blockSize;
    const std::uint64_t count = (offset + size + blockSize - 1) / blockSize - first;
    std::vector<Mapping> before;
    if (const int error = map(ino, inode, first, count, before))
        return -error;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;
    for (const Mapping &run : before) {
        if (run.unwritten)
            return -EAGAIN;
        if (run.physical == 0)
            holes.emplace_back(run.logical, run.count);
    }
    // Near a full volume, libext2fs's block-at-a-time code writes what fits:
    // an allocation in one go that fails half-way may leave blocks counted
    // that no extent holds.
    std::uint64_t wanted = 0;
    for (const auto &hole : holes)
        wanted += hole.second;
    if (wanted && wanted + 64 > ext2fs_free_blocks_count(m_fs->super))
        return -EAGAIN;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> mappedBefore;
    const std::uint64_t end = offset + size;
    const std::uint64_t oldSize = EXT2_I_SIZE(&inode.small());
    if (!holes.empty()) {
        if (const int error = listExtents(ino, inode, mappedBefore))
            return -error;
        // The new size goes to the disk with the new extents: e2fsck takes
        // blocks past the end for damage, bytes not yet written for none.
        if (end > EXT2_I_SIZE(&inode.small())) {
            if (const errcode_t error = ext2fs_inode_size_set(m_fs, &inode.small(), end))
                return -fail(error);
        }
    }
    for (std::size_t i = 0; i < holes.size(); ++i) {
        const errcode_t error = ext2fs_fallocate(m_fs, EXT2_FALLOCATE_FORCE_INIT | EXT2_FALLOCATE_INIT_BEYOND_EOF, ino,
                                                 &inode.small(), ~0ULL, holes[i].first, holes[i].second);
        if (error) {
            // What was allocated goes again; the slow path writes what fits.
            const std::unique_lock freeing(m_freeing);
            for (std::size_t j = 0; j <= i; ++j)
                punch(ino, inode, holes[j].first, holes[j].first + holes[j].second - 1);
            ext2fs_inode_size_set(m_fs, &inode.small(), oldSize);
            writeInode(ino, inode);
            if (errnoOf(error) == ENOSPC)
                return -EAGAIN;
            return -fail(error);
        }
    }
    if (!holes.empty()) {
        // The allocation changed our copy of the inode (its block count
        // among it) without writing all of it.
        if (const int error = writeInode(ino, inode))
            return -error;
        // libext2fs may map more than asked (up to a neighbouring extent):
        // blocks outside the write read as zeros, as the holes did.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> mappedAfter;
        if (const int error = listExtents(ino, inode, mappedAfter))
            return -error;
        for (const auto &[logical, physical, length] : newlyMapped(mappedBefore, mappedAfter, ino, inode, first, count)) {
            if (const errcode_t error = ext2fs_zero_blocks2(m_fs, physical, int(length), nullptr, nullptr))
                return -fail(error);
        }
    }
    std::vector<Mapping> after;
    if (const int error = map(ino, inode, first, count, after))
        return -error;
    const auto wasHole = [&](std::uint64_t logical) {
        for (const auto &[start, length] : holes) {
            if (logical >= start && logical < start + length)
                return true;
        }
        return false;
    };
    std::vector<char> padded;
    for (const Mapping &run : after) {
        if (run.physical == 0 || run.unwritten)
            return -fail(EXT2_ET_BLOCK_ALLOC_FAIL);
        std::uint64_t from = std::max(offset, run.logical * blockSize);
        std::uint64_t to = std::min(end, (run.logical + run.count) * blockSize);
        const char *bytes = data + (from - offset);
        std::size_t length = std::size_t(to - from);
        // A new block's bytes outside the write are zeros, not noise.
        const std::uint64_t headPad = wasHole(from / blockSize) ? from % blockSize : 0;
        const std::uint64_t tailPad = (to % blockSize && wasHole((to - 1) / blockSize)) ? blockSize - to % blockSize : 0;
        if (headPad || tailPad) {
            padded.assign(std::size_t(headPad + length + tailPad), '\0');
            std::memcpy(padded.data() + headPad, bytes, length);
            from -= headPad;
            to += tailPad;
            bytes = padded.data();
            length = padded.size();
        }
        const std::uint64_t at = (run.physical + (from / blockSize - run.logical)) * blockSize + from % blockSize;
        if (const errcode_t error = io_channel_write_byte(m_fs->io, at, int(length), bytes))
            return -fail(error);
    }
    if (end > EXT2_I_SIZE(&inode.small())) {
        if (const errcode_t error = ext2fs_inode_size_set(m_fs, &inode.small(), end))
            return -fail(error);
    }
    stamp(inode, false, true, true);
    if (const int error = writeInode(ino, inode))
        return -error;
    return long(size);
}

long ExtVolume::writeThroughLibrary(Ino ino, std::uint64_t offset, const char *data, std::size_t size)
{
    InodeBuffer inode;
    if (const int error = readInode(ino, inode))
        return -error;
    ext2_file_t file = nullptr;
    if (const errcode_t error = ext2fs_file_open2(m_fs, ino, &inode.small(), EXT2_FILE_WRITE, &file))
        return -fail(error);
    errcode_t error = ext2fs_file_llseek(file, offset, EXT2_SEEK_SET, nullptr);
    std::size_t done = 0;
    while (!error && done < size) {
        unsigned int wrote = 0;
        error = ext2fs_file_write(file, data + done, unsigned(std::min<std::size_t>(size - done, 1U << 30)), &wrote);
        done += wrote;
        if (!error && wrote == 0)
            error = EXT2_ET_SHORT_WRITE;
    }
    const errcode_t closed = ext2fs_file_close(file);
    if (!error)
        error = closed;
    if (readInode(ino, inode) == 0) {
        // A short write still counts to its end.
        if (done > 0 && offset + done > EXT2_I_SIZE(&inode.small()))
            ext2fs_inode_size_set(m_fs, &inode.small(), offset + done);
        // Blocks a failed write took past the end go again.
        if (error && !(inode.large().i_flags & EXT4_INLINE_DATA_FL)) {
            const std::uint64_t keep = (EXT2_I_SIZE(&inode.small()) + m_fs->blocksize - 1) / m_fs->blocksize;
            punch(ino, inode, keep, lastBlock);
        }
        stamp(inode, false, true, true);
        writeInode(ino, inode);
    }
    if (error && done == 0)
        return -fail(error);
    return long(done);
}
