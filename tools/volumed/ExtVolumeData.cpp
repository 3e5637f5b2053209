// File data: the blocks of a file (extents, allocation, holes) and reads and
// writes of its bytes.

#include "ExtVolumeInternals.h"

#include "ImageChannel.h"
#include "VolumeBytes.h"

#include <bit>

#include <linux/falloc.h>
#include <unistd.h>

using namespace volumed;

// A file's bytes past its end read as zeros, within its last block too: the
// part of that block past the end is zeroed whichever way the size moves.
int ExtVolume::zeroTail(Ino ino, InodeBuffer &inode, std::uint64_t size)
{
    const std::uint64_t blockSize = m_fs->blocksize;
    if (size % blockSize == 0)
        return 0;
    return zeroBytes(ino, inode, size, (size / blockSize + 1) * blockSize);
}

int ExtVolume::resize(Ino ino, InodeBuffer &inode, std::uint64_t size)
{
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
    // The blocks past a smaller size go in steps: until the last, the inode
    // is an orphan, which a check after a crash truncates to its size.
    if (size < old && ext2fs_inode_has_valid_blocks2(m_fs, &inode.small())) {
        if (const int error = addOrphan(ino, inode))
            return error;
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
        // Only its access time may change: without room for it, it stays.
        startChange(smallCredits);
        InodeBuffer inode(m_fs);
        if (const int error = readInode(ino, inode))
            return -error;
        if (!LINUX_S_ISREG(inode.large().i_mode))
            return -EISDIR;
        if (const int error = accessed(ino, inode))
            return -error;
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

// A piece at a time, each a change whose records fit the journal's
// transaction: a request of the kernel's (1 MiB at most) is one piece.
long ExtVolume::write(Ino ino, std::uint64_t offset, const char *data, std::size_t size, bool whole)
{
    const std::size_t blocks = std::min<std::size_t>(256, (journalCapacity() - smallCredits) / creditsPerBlock - 2);
    const std::size_t piece = blocks * m_fs->blocksize;
    std::size_t done = 0;
    do {
        const std::size_t now = std::min(piece, size - done);
        const long wrote = writePiece(ino, offset + done, data + done, now, whole);
        if (wrote < 0)
            return done > 0 ? long(done) : wrote;
        done += std::size_t(wrote);
        if (std::size_t(wrote) < now)
            break;
    } while (done < size);
    return long(done);
}

long ExtVolume::writePiece(Ino ino, std::uint64_t offset, const char *data, std::size_t size, bool whole)
{
    std::unique_lock lock(m_mutex);
    waitUntilSettled(lock, ino);
    // Before the inode is read: the commit may change it.
    const std::uint64_t blocks = size / m_fs->blocksize + 2;
    if (const int error = startChange(smallCredits + creditsPerBlock * blocks, blocks + roomForTrees))
        return -error;
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return -error;
    if (!LINUX_S_ISREG(inode.large().i_mode))
        return -EISDIR;
    if (size == 0)
        return 0;
    // As ext4: nothing at or past the largest file, a write across it cut.
    const std::uint64_t largest = largestFile(inode);
    if (offset >= largest)
        return -EFBIG;
    size = std::size_t(std::min<std::uint64_t>(size, largest - offset));
    if ((inode.large().i_flags & EXT4_EXTENTS_FL) && !(inode.large().i_flags & EXT4_INLINE_DATA_FL))
        return writeExtents(ino, inode, offset, data, size, whole);
    return writeThroughLibrary(ino, offset, data, size);
}

// Writes into an extent-mapped file. Holes get blocks of their own, set
// aside next to the file's block before them (so that appends grow one
// extent); every block the write newly reaches is written whole, its bytes
// and zeros around them. The data goes to the image now; the extents that
// map it reach the disk with the next commit, after it.
long ExtVolume::writeExtents(Ino ino, InodeBuffer &inode, std::uint64_t offset, const char *data, std::size_t size,
                             bool whole)
{
    const std::uint64_t blockSize = m_fs->blocksize;
    const std::uint64_t end = offset + size;
    const std::uint64_t first = offset / blockSize;
    std::vector<Mapping> runs;
    if (const int error = map(ino, inode, first, (end - 1) / blockSize - first + 1, runs))
        return -error;

    // 1. Room for every hole, or a shorter write that ends where room ends;
    // a few blocks stay free for the extent tree to grow.
    std::uint64_t holes = 0;
    for (const Mapping &run : runs)
        holes += run.physical == 0 ? run.count : 0;
    constexpr std::uint64_t treeRoom = roomForTrees;
    const std::uint64_t free = holes > 0 ? freeBlocks() : 0;
    if (holes > 0 && holes + treeRoom > free) {
        if (whole)
            return -ENOSPC;
        std::uint64_t fits = free > treeRoom ? free - treeRoom : 0;
        std::uint64_t cut = end;
        for (const Mapping &run : runs) {
            if (run.physical != 0)
                continue;
            if (run.count > fits) {
                cut = (run.logical + fits) * blockSize;
                break;
            }
            fits -= run.count;
        }
        if (cut <= offset)
            return -ENOSPC;
        return writeExtents(ino, inode, offset, data, std::size_t(std::min(cut, end) - offset), false);
    }

    // 2. The bytes. New and unwritten blocks are written whole. From here
    // the write completes or leaves the file and the volume as they were;
    // only bytes inside its range may have changed.
    Undo undo(*this, inode);
    struct Placed {
        std::uint64_t logical, physical, count;
        bool unwritten;
    };
    std::vector<Placed> placed;
    std::vector<char> padded;
    const auto writeBytes = [&](std::uint64_t logical, std::uint64_t physical, std::uint64_t count, bool whole) -> int {
        std::uint64_t from = std::max(offset, logical * blockSize);
        std::uint64_t to = std::min(end, (logical + count) * blockSize);
        const char *bytes = data + (from - offset);
        std::size_t length = std::size_t(to - from);
        if (whole && (from % blockSize || to % blockSize)) {
            const std::uint64_t head = from % blockSize;
            const std::uint64_t tail = to % blockSize ? blockSize - to % blockSize : 0;
            padded.assign(std::size_t(head + length + tail), '\0');
            std::memcpy(padded.data() + head, bytes, length);
            from -= head;
            bytes = padded.data();
            length = padded.size();
        }
        const std::uint64_t at = (physical + (from / blockSize - logical)) * blockSize + from % blockSize;
        if (const errcode_t error = ImageChannel::of(m_fs->io).writeData(at, length, bytes))
            return fail(error);
        return 0;
    };
    for (const Mapping &run : runs) {
        if (run.physical != 0) {
            if (const int error = writeBytes(run.logical, run.physical, run.count, run.unwritten))
                return -error;
            if (run.unwritten)
                placed.push_back(Placed{run.logical, run.physical, run.count, true});
            continue;
        }
        std::vector<Run> pieces;
        if (const int error = reserveBlocks(goalFor(ino, inode, run.logical), run.count, pieces))
            return -error;
        std::uint64_t logical = run.logical;
        for (const Run &piece : pieces) {
            if (const int error = writeBytes(logical, piece.physical, piece.count, true))
                return -error;
            placed.push_back(Placed{logical, piece.physical, piece.count, false});
            logical += piece.count;
        }
    }

    // 3. The blocks mapped, preallocated ones marked written (their
    // extent-tree blocks may come out of the room kept for them), then the
    // new size and times.
    if (!placed.empty()) {
        ext2_extent_handle_t handle = nullptr;
        errcode_t error = ext2fs_extent_open2(m_fs, ino, &inode.small(), &handle);
        for (const Placed &piece : placed) {
            if (error)
                break;
            if (piece.unwritten) {
                m_mayTakeKeptRoom = true;
                error = markExtents(handle, piece.logical, piece.count, false);
                m_mayTakeKeptRoom = false;
            } else {
                error = mapBlocks(handle, inode, piece.logical, piece.physical, piece.count, false);
            }
        }
        if (handle)
            ext2fs_extent_free(handle);
        if (error)
            return -fail(error);
    }
    if (end > EXT2_I_SIZE(&inode.small())) {
        if (const errcode_t failedSize = ext2fs_inode_size_set(m_fs, &inode.small(), end))
            return -fail(failedSize);
    }
    stamp(inode, false, true, true);
    if (const int failedWrite = writeInode(ino, inode))
        return -failedWrite;
    undo.keep();
    return long(size);
}

// Files mapped by blocks (a volume made without extents) and files with
// their data in the inode are written by libext2fs, which writes their data
// as it writes records: those data blocks then go to the image at once, as
// all file data does, so that reads, which map blocks and read the image,
// find them there. New blocks come out of the room ordinary writes may use.
long ExtVolume::writeThroughLibrary(Ino ino, std::uint64_t offset, const char *data, std::size_t size)
{
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return -error;
    const std::uint64_t blockSize = m_fs->blocksize;
    if (!(inode.large().i_flags & EXT4_INLINE_DATA_FL)) {
        std::vector<Mapping> runs;
        const std::uint64_t first = offset / blockSize;
        if (const int error = map(ino, inode, first, (offset + size - 1) / blockSize - first + 1, runs))
            return -error;
        // Indirect blocks take their share of the room too.
        std::uint64_t fits = freeBlocks();
        fits = fits > roomForTrees ? (fits - roomForTrees) * (blockSize / 4) / (blockSize / 4 + 1) : 0;
        std::uint64_t cut = offset + size;
        for (const Mapping &run : runs) {
            if (run.physical != 0)
                continue;
            if (run.count > fits) {
                cut = std::min(cut, (run.logical + fits) * blockSize);
                break;
            }
            fits -= run.count;
        }
        if (cut <= offset)
            return -ENOSPC;
        size = std::size_t(cut - offset);
    }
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
            const std::uint64_t keep = (EXT2_I_SIZE(&inode.small()) + blockSize - 1) / blockSize;
            punch(ino, inode, keep, lastBlock);
        }
        if (done > 0 && !(inode.large().i_flags & EXT4_INLINE_DATA_FL)) {
            const std::uint64_t from = offset / blockSize;
            std::vector<Mapping> runs;
            int failed = map(ino, inode, from, (offset + done - 1) / blockSize - from + 1, runs);
            for (const Mapping &run : runs) {
                for (std::uint64_t k = 0; k < run.count && run.physical && !failed; ++k)
                    failed = errnoOf(ImageChannel::of(m_fs->io).writeOut(run.physical + k));
            }
            if (failed && !error)
                error = failed;
        }
        stamp(inode, false, true, true);
        writeInode(ino, inode);
    }
    if (error && done == 0)
        return -fail(error);
    return long(done);
}

// The largest size ext4 gives a file of this kind: 2^32 - 1 blocks when
// extent-mapped, what the block map reaches otherwise; without huge_file
// also what i_blocks can count.
std::uint64_t ExtVolume::largestFile(InodeBuffer &inode) const
{
    const std::uint64_t blockSize = m_fs->blocksize;
    const unsigned bits = unsigned(std::countr_zero(blockSize));
    const bool huge = ext2fs_has_feature_huge_file(m_fs->super);
    if (inode.large().i_flags & EXT4_EXTENTS_FL) {
        std::uint64_t largest = ((1ULL << 32) - 1) << bits;
        if (!huge)
            largest = std::min<std::uint64_t>(largest, (((1ULL << 32) - 1) >> (bits - 9)) << bits);
        return largest;
    }
    const std::uint64_t perBlock = blockSize / 4;
    std::uint64_t blocks = EXT2_NDIR_BLOCKS + perBlock + perBlock * perBlock + perBlock * perBlock * perBlock;
    const std::uint64_t sectors = huge ? (1ULL << 48) - 1 : ((1ULL << 32) - 1);
    blocks = std::min<std::uint64_t>(blocks, sectors >> (bits - 9));
    return blocks << bits;
}

int ExtVolume::allocate(Ino ino, int mode, std::uint64_t offset, std::uint64_t length)
{
    std::unique_lock lock(m_mutex);
    waitUntilSettled(lock, ino);
    // Before the inode is read: the commit may change it.
    if (const int error = startChange(stepCredits, length / m_fs->blocksize + 2 + roomForTrees))
        return error;
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    if (!LINUX_S_ISREG(inode.large().i_mode))
        return LINUX_S_ISDIR(inode.large().i_mode) ? EISDIR : ENODEV;
    const bool keepSize = mode & FALLOC_FL_KEEP_SIZE;
    mode &= ~FALLOC_FL_KEEP_SIZE;
    if (mode != 0 && mode != FALLOC_FL_PUNCH_HOLE && mode != FALLOC_FL_ZERO_RANGE)
        return EOPNOTSUPP;
    if (mode == FALLOC_FL_PUNCH_HOLE && !keepSize)
        return EOPNOTSUPP;
    if (length == 0)
        return EINVAL;
    const std::uint64_t end = offset + length;
    if (end < offset || end > largestFile(inode))
        return EFBIG;
    const bool extents = (inode.large().i_flags & EXT4_EXTENTS_FL) && !(inode.large().i_flags & EXT4_INLINE_DATA_FL);
    if (!extents && mode != FALLOC_FL_PUNCH_HOLE)
        return EOPNOTSUPP;
    if (inode.large().i_flags & EXT4_INLINE_DATA_FL)
        return EOPNOTSUPP;

    // 1. The whole blocks of the range, a bounded step at a time, each a
    // change of its own that completes or is undone (a preallocation keeps
    // each hole that got its blocks, as ext4 keeps them). Between steps the
    // volume is let go of; calls that change this file wait. 2. With the
    // last step, in its change: the bytes at the edges, the size and the
    // times. The extents change first, so that a volume without room for
    // them leaves every byte as it was; a range done in one step is one
    // change, whole or not at all.
    const std::uint64_t blockSize = m_fs->blocksize;
    const std::uint64_t size = EXT2_I_SIZE(&inode.small());
    std::uint64_t from = offset / blockSize;
    std::uint64_t to = (end - 1) / blockSize + 1;
    if (mode == FALLOC_FL_PUNCH_HOLE) {
        // Nothing past the end; a hole reaching past it ends with the end's
        // block. Only whole blocks inside the range go.
        if (offset >= size)
            return 0;
        from = (offset + blockSize - 1) / blockSize;
        to = std::min(end, (size + blockSize - 1) / blockSize * blockSize) / blockSize;
    }
    bool stepping = false;
    const auto settle = [&](int result) {
        if (stepping)
            markSettled(ino);
        return result;
    };
    // 2.
    const auto finish = [&]() -> int {
        if (mode != 0) {
            const std::uint64_t last =
                mode == FALLOC_FL_PUNCH_HOLE ? std::min(end, (size + blockSize - 1) / blockSize * blockSize) : end;
            const std::uint64_t firstWhole = (offset + blockSize - 1) / blockSize;
            const std::uint64_t endWhole = last / blockSize;
            if (const int error = zeroBytes(ino, inode, offset, std::min(last, firstWhole * blockSize)))
                return error;
            if (const int error = zeroBytes(ino, inode, std::max(offset, endWhole * blockSize), last))
                return error;
        }
        if (mode != FALLOC_FL_PUNCH_HOLE && !keepSize && end > EXT2_I_SIZE(&inode.small())) {
            if (const int error = grow(ino, inode, EXT2_I_SIZE(&inode.small()), end))
                return error;
        }
        stamp(inode, false, true, true);
        return writeInode(ino, inode);
    };
    // 1.
    for (std::uint64_t reached = from;; from = reached) {
        if (stepping) {
            lock.unlock();
            lock.lock();
            if (const int error = startChange(stepCredits, (to - from) + 2 + roomForTrees))
                return settle(error);
            if (const int error = readInode(ino, inode))
                return settle(error);
        }
        Undo undo(*this, inode);
        const int error = from < to ? allocateStep(ino, inode, mode, from, to, offset, end, reached, undo) : 0;
        if (error && mode != 0)
            return settle(error);
        if (!error && reached >= to) {
            if (const int failed = finish())
                return settle(failed);
            undo.keep();
            return settle(0);
        }
        // As ext4: when the volume runs full, what was preallocated stays
        // and the size follows it, and the call answers ENOSPC.
        if (const std::uint64_t grown = std::min(end, reached * blockSize);
            mode == 0 && !keepSize && grown > EXT2_I_SIZE(&inode.small())) {
            if (const int failed = grow(ino, inode, EXT2_I_SIZE(&inode.small()), grown))
                return settle(failed);
        }
        if (const int failed = writeInode(ino, inode))
            return settle(failed);
        undo.keep();
        if (error)
            return settle(error);
        if (!stepping) {
            stepping = true;
            markBusy(ino);
        }
    }
}

// One step of a fallocate of the bytes from `offset` to `end` over its
// blocks from `from` to `to`: as many of them as one transaction holds
// (extents changed or freed, pieces of new room), `reached` being the block
// after the last one done.
int ExtVolume::allocateStep(Ino ino, InodeBuffer &inode, int mode, std::uint64_t from, std::uint64_t to, std::uint64_t offset,
                            std::uint64_t end, std::uint64_t &reached, Undo &undo)
{
    reached = from;
    std::vector<Mapping> runs;
    if (const int error = map(ino, inode, from, to - from, runs))
        return error;
    // The step ends after as many runs as it may change.
    constexpr std::size_t runsPerStep = 32;
    std::uint64_t stop = to;
    if (runs.size() > runsPerStep)
        stop = runs[runsPerStep - 1].logical + runs[runsPerStep - 1].count;
    if (mode == FALLOC_FL_PUNCH_HOLE) {
        if (ext2fs_inode_has_valid_blocks2(m_fs, &inode.small())) {
            const std::unique_lock freeing(m_freeing);
            m_mayTakeKeptRoom = true;
            const errcode_t error = punch(ino, inode, from, stop - 1);
            m_mayTakeKeptRoom = false;
            if (error)
                return fail(error);
        }
        reached = stop;
        return 0;
    }
    // Only whole blocks inside the range read as zeros by being unwritten;
    // the edges' bytes are zeroed once every step is done.
    const std::uint64_t blockSize = m_fs->blocksize;
    const std::uint64_t firstWhole = std::max(from, (offset + blockSize - 1) / blockSize);
    const std::uint64_t endWhole = std::min(stop, end / blockSize);
    if (mode == FALLOC_FL_ZERO_RANGE && firstWhole < endWhole) {
        if (const int error = markUnwritten(ino, inode, firstWhole, endWhole - firstWhole))
            return error;
    }
    return preallocate(ino, inode, from, stop - from, reached, mode == 0 ? &undo : nullptr, runsPerStep);
}

// A larger size, the old last block's bytes past the old end zeroed.
int ExtVolume::grow(Ino ino, InodeBuffer &inode, std::uint64_t size, std::uint64_t larger)
{
    if (const int error = zeroTail(ino, inode, size))
        return error;
    if (const errcode_t error = ext2fs_inode_size_set(m_fs, &inode.small(), larger))
        return fail(error);
    return 0;
}

// The written blocks among `count` from `first` read as zeros again: they
// stay where they are, mapped unwritten, as ext4 zeroes a range.
int ExtVolume::markUnwritten(Ino ino, InodeBuffer &inode, std::uint64_t first, std::uint64_t count)
{
    std::vector<Mapping> runs;
    if (const int error = map(ino, inode, first, count, runs))
        return error;
    ext2_extent_handle_t handle = nullptr;
    if (const errcode_t error = ext2fs_extent_open2(m_fs, ino, &inode.small(), &handle))
        return fail(error);
    errcode_t error = 0;
    for (const Mapping &run : runs) {
        if (run.physical == 0 || run.unwritten)
            continue;
        if ((error = markExtents(handle, run.logical, run.count, true)))
            break;
    }
    ext2fs_extent_free(handle);
    return error ? fail(error) : 0;
}

// The holes among `count` blocks from `first` get unwritten blocks, in
// order while the volume has room, in `pieces` extents at most; `reached`
// is the block after the last one that has a block now. ENOSPC when not
// all of them fit. With `each`,
// every hole that got its blocks is kept, and one that failed half-way
// is undone.
int ExtVolume::preallocate(Ino ino, InodeBuffer &inode, std::uint64_t first, std::uint64_t count, std::uint64_t &reached,
                           Undo *each, std::size_t pieces)
{
    reached = first;
    std::vector<Mapping> runs;
    if (const int error = map(ino, inode, first, count, runs))
        return error;
    constexpr std::uint64_t treeRoom = roomForTrees;
    const std::uint64_t free = freeBlocks();
    std::uint64_t room = free > treeRoom ? free - treeRoom : 0;
    int result = 0;
    for (const Mapping &run : runs) {
        if (run.physical != 0) {
            reached = run.logical + run.count;
            continue;
        }
        const std::uint64_t wanted = std::min(run.count, room);
        if (wanted == 0) {
            result = ENOSPC;
            break;
        }
        room -= wanted;
        std::vector<Run> taken;
        if ((result = reserveBlocks(goalFor(ino, inode, run.logical), wanted, taken)))
            break;
        // No more pieces than the step may map: the rest waits for the next.
        const bool more = taken.size() > pieces;
        for (std::size_t k = pieces; k < taken.size(); ++k)
            countRange(taken[k].physical, blk_t(taken[k].count), -1);
        if (more)
            taken.resize(pieces);
        pieces -= taken.size();
        ext2_extent_handle_t handle = nullptr;
        errcode_t error = ext2fs_extent_open2(m_fs, ino, &inode.small(), &handle);
        std::uint64_t logical = run.logical;
        for (const Run &piece : taken) {
            if (error || (error = mapBlocks(handle, inode, logical, piece.physical, piece.count, true)))
                break;
            logical += piece.count;
        }
        if (handle)
            ext2fs_extent_free(handle);
        if (error) {
            result = fail(error);
            if (each)
                each->rollBack();
            break;
        }
        reached = logical;
        if (each)
            each->keep();
        if (more || pieces == 0)
            break;
        if (wanted < run.count) {
            result = ENOSPC;
            break;
        }
    }
    return result;
}

// A hole from byte `from` to `to`: the whole blocks inside go, the bytes of
// the blocks at either edge are zeroed. A hole inside an extent splits it,
// which ext4 never lets fail: its tree block may come out of the kept room.
int ExtVolume::punchBytes(Ino ino, InodeBuffer &inode, std::uint64_t from, std::uint64_t to)
{
    const std::uint64_t blockSize = m_fs->blocksize;
    const std::uint64_t firstWhole = (from + blockSize - 1) / blockSize;
    const std::uint64_t endWhole = to / blockSize;
    if (firstWhole >= endWhole)
        return zeroBytes(ino, inode, from, to);
    if (ext2fs_inode_has_valid_blocks2(m_fs, &inode.small())) {
        const std::unique_lock freeing(m_freeing);
        m_mayTakeKeptRoom = true;
        const errcode_t error = punch(ino, inode, firstWhole, endWhole - 1);
        m_mayTakeKeptRoom = false;
        if (error)
            return fail(error);
    }
    if (const int error = zeroBytes(ino, inode, from, firstWhole * blockSize))
        return error;
    return zeroBytes(ino, inode, endWhole * blockSize, to);
}

long long ExtVolume::seekData(Ino ino, std::uint64_t offset, int whence)
{
    const std::lock_guard lock(m_mutex);
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return -error;
    const std::uint64_t size = EXT2_I_SIZE(&inode.small());
    if (offset >= size)
        return -ENXIO;
    // Files of other kinds are data from start to end.
    if (!(inode.large().i_flags & EXT4_EXTENTS_FL) || (inode.large().i_flags & EXT4_INLINE_DATA_FL))
        return whence == SEEK_DATA ? (long long)(offset) : (long long)(size);
    const std::uint64_t blockSize = m_fs->blocksize;
    const std::uint64_t first = offset / blockSize;
    std::vector<Mapping> runs;
    if (const int error = map(ino, inode, first, (size - 1) / blockSize - first + 1, runs))
        return -error;
    // Unwritten blocks count as data, as ext4 counts them once read.
    for (const Mapping &run : runs) {
        const bool data = run.physical != 0;
        if (data == (whence == SEEK_DATA))
            return (long long)(std::max(offset, run.logical * blockSize));
    }
    return whence == SEEK_DATA ? -ENXIO : (long long)(size);
}

// copy_file_range within the volume: read and written here in large pieces,
// not page by page through the kernel.
long ExtVolume::copyRange(Ino from, std::uint64_t fromOffset, Ino to, std::uint64_t toOffset, std::size_t length)
{
    constexpr std::size_t piece = 1 << 20;
    thread_local std::vector<char> buffer;
    buffer.resize(piece);
    std::size_t done = 0;
    while (done < length) {
        const long got = read(from, fromOffset + done, std::min(piece, length - done), buffer.data());
        if (got <= 0) {
            if (got < 0 && done == 0)
                return got;
            break;
        }
        const long wrote = write(to, toOffset + done, buffer.data(), std::size_t(got));
        if (wrote < 0) {
            if (done == 0)
                return wrote;
            break;
        }
        done += std::size_t(wrote);
        if (wrote < got)
            break;
    }
    return long(done);
}
