#pragma once

// What the parts of ExtVolume share: errno values of libext2fs's errors,
// file types, times as ext4 stores them, and a file's blocks as runs.

#include "ExtVolume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>

#include <dirent.h>

namespace volumed {

// Names kept in the folder indexes before they are all dropped and rebuilt
// as used.
constexpr std::size_t indexedNamesMax = 4'000'000;

// Free blocks a change that adds blocks to a file leaves for its extent tree.
constexpr std::uint64_t roomForTrees = 8;

// The last logical block a file can have (ext4 counts them in 32 bits).
constexpr blk64_t lastBlock = 0xFFFFFFFFULL;

// Records a change may add to a commit, as jbd2 counts credits: a change of
// names, inodes and attributes; per block a write maps (its bitmap, its
// group's descriptor, its share of the extent tree); a step of a large
// change (its extents each freed from up to two groups, and their leaves).
constexpr std::size_t smallCredits = 32;
constexpr std::size_t creditsPerBlock = 3;
constexpr std::size_t stepCredits = 6 * 64 + 32;

inline int errnoOf(errcode_t error)
{
    if (error == 0)
        return 0;
    if (error > 0 && error < 4096)
        return int(error);
    switch (error) {
    case EXT2_ET_BLOCK_ALLOC_FAIL:
    case EXT2_ET_INODE_ALLOC_FAIL:
    case EXT2_ET_DIR_NO_SPACE:
    case EXT2_ET_DIR_NO_SPACE_FOR_CSUM:
    case EXT2_ET_TOOSMALL:
    case EXT2_ET_EA_NO_SPACE:
        return ENOSPC;
    case EXT2_ET_NO_MEMORY:
        return ENOMEM;
    case EXT2_ET_FILE_TOO_BIG:
        return EFBIG;
    case EXT2_ET_DIR_EXISTS:
        return EEXIST;
    case EXT2_ET_FILE_NOT_FOUND:
        return ENOENT;
    case EXT2_ET_EA_KEY_NOT_FOUND:
        return ENODATA;
    // What a damaged volume answers, as ext4 answers it.
    case EXT2_ET_DIR_CORRUPTED:
    case EXT2_ET_DIR_CSUM_INVALID:
    case EXT2_ET_INODE_CSUM_INVALID:
    case EXT2_ET_INODE_IS_GARBAGE:
    case EXT2_ET_EXTENT_CSUM_INVALID:
    case EXT2_ET_EXTENT_HEADER_BAD:
    case EXT2_ET_EXTENT_INDEX_BAD:
    case EXT2_ET_EXTENT_LEAF_BAD:
    case EXT2_ET_BAD_BLOCK_NUM:
    case EXT2_ET_FILESYSTEM_CORRUPTED:
    case EXT2_ET_BAD_EA_HEADER:
    case EXT2_ET_BAD_EA_BLOCK_NUM:
    case EXT2_ET_EXT_ATTR_CSUM_INVALID:
    case EXT2_ET_EA_BAD_NAME_LEN:
    case EXT2_ET_EA_BAD_VALUE_SIZE:
    case EXT2_ET_EA_BAD_VALUE_OFFSET:
    case EXT2_ET_EA_INODE_CORRUPTED:
        return EUCLEAN;
    case EXT2_ET_MISSING_EA_FEATURE:
        return EOPNOTSUPP;
    case EXT2_ET_RO_FILSYS:
        return EROFS;
    default:
        return EIO;
    }
}

inline unsigned char typeOfMode(mode_t mode) { return static_cast<unsigned char>(IFTODT(mode)); }

inline int ext2TypeOf(unsigned char type)
{
    switch (type) {
    case DT_REG: return EXT2_FT_REG_FILE;
    case DT_DIR: return EXT2_FT_DIR;
    case DT_CHR: return EXT2_FT_CHRDEV;
    case DT_BLK: return EXT2_FT_BLKDEV;
    case DT_FIFO: return EXT2_FT_FIFO;
    case DT_SOCK: return EXT2_FT_SOCK;
    case DT_LNK: return EXT2_FT_SYMLINK;
    default: return EXT2_FT_UNKNOWN;
    }
}

inline unsigned char typeOfExt2(int type)
{
    switch (type) {
    case EXT2_FT_REG_FILE: return DT_REG;
    case EXT2_FT_DIR: return DT_DIR;
    case EXT2_FT_CHRDEV: return DT_CHR;
    case EXT2_FT_BLKDEV: return DT_BLK;
    case EXT2_FT_FIFO: return DT_FIFO;
    case EXT2_FT_SOCK: return DT_SOCK;
    case EXT2_FT_SYMLINK: return DT_LNK;
    default: return DT_UNKNOWN;
    }
}

inline timespec now()
{
    timespec time{};
    ::clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

inline timespec decodeTime(std::uint32_t seconds, const std::uint32_t *extra)
{
    timespec time{};
    time.tv_sec = std::int32_t(seconds);
    if (extra) {
        time.tv_sec += std::int64_t(*extra & 3) << 32;
        time.tv_nsec = long(*extra >> 2);
    }
    return time;
}

// Times outside what the inode holds are clamped to its range, as the kernel
// does: 34 bits of seconds from 1901 with the extra field, 32 without; a
// time clamped to either end loses its nanoseconds.
inline void encodeTime(timespec time, std::uint32_t &seconds, std::uint32_t *extra)
{
    const std::int64_t earliest = std::numeric_limits<std::int32_t>::min();
    const std::int64_t latest = extra ? std::int64_t(std::numeric_limits<std::int32_t>::max()) + (3LL << 32)
                                      : std::numeric_limits<std::int32_t>::max();
    if (time.tv_sec <= earliest || time.tv_sec >= latest) {
        time.tv_sec = std::clamp<std::int64_t>(time.tv_sec, earliest, latest);
        time.tv_nsec = 0;
    }
    seconds = std::uint32_t(time.tv_sec);
    if (extra)
        *extra = std::uint32_t(((time.tv_sec - std::int32_t(time.tv_sec)) >> 32) & 3) | (std::uint32_t(time.tv_nsec) << 2);
}

inline std::uint32_t newGeneration()
{
    static std::mt19937 generator{std::random_device{}()};
    return generator();
}

} // namespace volumed

// Blocks of one file as runs of contiguous blocks on the volume: `physical`
// 0 is a hole, `unwritten` an allocated block that reads as zeros.
struct ExtVolume::Mapping {
    std::uint64_t logical = 0;
    std::uint64_t physical = 0;
    std::uint64_t count = 0;
    bool unwritten = false;
};

