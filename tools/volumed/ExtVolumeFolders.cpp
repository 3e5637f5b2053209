#include "ExtVolume.h"

#include "DecryptedVolume.h"

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ctime>
#include <random>
#include <stdexcept>

#include <dirent.h>
#include <et/com_err.h>
#include <ext2fs/ext3_extents.h>
#include <sys/sysmacros.h>

namespace {

// Names kept in the folder indexes before they are all dropped and rebuilt
// as used.
constexpr std::size_t indexedNamesMax = 4'000'000;

// The last logical block a file can have (ext4 counts them in 32 bits).
constexpr blk64_t lastBlock = 0xFFFFFFFFULL;

int errnoOf(errcode_t error)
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
    case EXT2_ET_RO_FILSYS:
        return EROFS;
    default:
        return EIO;
    }
}

unsigned char typeOfMode(mode_t mode) { return static_cast<unsigned char>(IFTODT(mode)); }

int ext2TypeOf(unsigned char type)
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

unsigned char typeOfExt2(int type)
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

timespec now()
{
    timespec time{};
    ::clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

timespec decodeTime(std::uint32_t seconds, const std::uint32_t *extra)
{
    timespec time{};
    time.tv_sec = std::int32_t(seconds);
    if (extra) {
        time.tv_sec += std::int64_t(*extra & 3) << 32;
        time.tv_nsec = long(*extra >> 2);
    }
    return time;
}

void encodeTime(const timespec &time, std::uint32_t &seconds, std::uint32_t *extra)
{
    seconds = std::uint32_t(time.tv_sec);
    if (extra)
        *extra = std::uint32_t(((time.tv_sec - std::int32_t(time.tv_sec)) >> 32) & 3) | (std::uint32_t(time.tv_nsec) << 2);
}

std::uint32_t newGeneration()
{
    static std::mt19937 generator{std::random_device{}()};
    return generator();
}

} // namespace

// Blocks of one file as runs of contiguous blocks on the volume: `physical`
// 0 is a hole, `unwritten` an allocated block that reads as zeros.
struct ExtVolume::Mapping {
    std::uint64_t logical = 0;
    std::uint64_t physical = 0;
    std::uint64_t count = 0;
    bool unwritten = false;
};

ExtVolume::ExtVolume(io_manager manager, DecryptedVolume &data) : m_data(data)
{
    errcode_t error = ext2fs_open2("vault", nullptr, EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, manager, &m_fs);
    if (error) {
        m_fs = nullptr;
        throw std::runtime_error(std::string("the volume is not an ext4 file system: ") + error_message(error));
    }
    const auto fail = [&](const std::string &message) {
        ext2fs_free(m_fs);
        m_fs = nullptr;
        throw std::runtime_error(message);
    };
    if (ext2fs_has_feature_journal_needs_recovery(m_fs->super) || !(m_fs->super->s_state & EXT2_VALID_FS) ||
        (m_fs->super->s_state & EXT2_ERROR_FS)) {
        ext2fs_free(m_fs);
        m_fs = nullptr;
        throw NeedsCheck("the volume needs a check (e2fsck)");
    }
    if ((error = ext2fs_read_bitmaps(m_fs)))
        fail(std::string("the volume's bitmaps cannot be read: ") + error_message(error));
    // Backup superblocks and descriptors stay as the last check left them.
    m_fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
    m_fs->umask = 0;
    // In use until closed: a crash leaves a volume that the next attach checks.
    m_fs->super->s_state &= ~EXT2_VALID_FS;
    m_fs->super->s_mnt_count++;
    m_fs->super->s_mtime = std::uint32_t(now().tv_sec);
    ext2fs_mark_super_dirty(m_fs);
    if ((error = ext2fs_flush2(m_fs, 0)) || m_data.sync() != 0)
        fail(std::string("the volume cannot be written: ") + (error ? error_message(error) : "sync failed"));
}

ExtVolume::~ExtVolume() { close(); }

int ExtVolume::close()
{
    const std::lock_guard lock(m_mutex);
    if (!m_fs)
        return 0;
    int result = 0;
    while (!m_unlinked.empty()) {
        const Ino ino = m_unlinked.begin()->first;
        m_unlinked.erase(m_unlinked.begin());
        if (const int error = destroy(ino))
            result = error;
    }
    if (result == 0 && !m_broken)
        m_fs->super->s_state |= EXT2_VALID_FS;
    ext2fs_mark_super_dirty(m_fs);
    if (const errcode_t error = ext2fs_close2(m_fs, 0)) {
        result = errnoOf(error);
        ext2fs_free(m_fs);
    }
    m_fs = nullptr;
    if (const int synced = m_data.sync())
        result = -synced;
    return result;
}

int ExtVolume::fail(errcode_t error)
{
    const int number = errnoOf(error);
    if (number == EIO)
        m_broken = true;
    return number;
}

int ExtVolume::readInode(Ino ino, InodeBuffer &inode)
{
    if (ino < EXT2_FIRST_INO(m_fs->super) && ino != EXT2_ROOT_INO)
        return ENOENT;
    if (ino > m_fs->super->s_inodes_count)
        return ENOENT;
    std::memset(inode.bytes, 0, sizeof inode.bytes);
    if (const errcode_t error = ext2fs_read_inode_full(m_fs, ino, &inode.small(), EXT2_INODE_SIZE(m_fs->super)))
        return fail(error);
    return 0;
}

int ExtVolume::writeInode(Ino ino, InodeBuffer &inode)
{
    if (const errcode_t error = ext2fs_write_inode_full(m_fs, ino, &inode.small(), EXT2_INODE_SIZE(m_fs->super)))
        return fail(error);
    return 0;
}

bool ExtVolume::hasExtraTimes(InodeBuffer &inode) const
{
    return EXT2_INODE_SIZE(m_fs->super) > EXT2_GOOD_OLD_INODE_SIZE && inode.large().i_extra_isize >= 16;
}

void ExtVolume::fillStat(Ino ino, InodeBuffer &inode, struct stat &out)
{
    ext2_inode_large &i = inode.large();
    out = {};
    out.st_ino = ino;
    out.st_mode = i.i_mode;
    out.st_nlink = i.i_links_count;
    out.st_uid = i.i_uid | (std::uint32_t(i.osd2.linux2.l_i_uid_high) << 16);
    out.st_gid = i.i_gid | (std::uint32_t(i.osd2.linux2.l_i_gid_high) << 16);
    out.st_size = off_t(EXT2_I_SIZE(&inode.small()));
    out.st_blksize = blksize_t(m_fs->blocksize);
    out.st_blocks = blkcnt_t(ext2fs_get_stat_i_blocks(m_fs, &inode.small()));
    const bool extra = hasExtraTimes(inode);
    out.st_atim = decodeTime(i.i_atime, extra ? &i.i_atime_extra : nullptr);
    out.st_mtim = decodeTime(i.i_mtime, extra ? &i.i_mtime_extra : nullptr);
    out.st_ctim = decodeTime(i.i_ctime, extra ? &i.i_ctime_extra : nullptr);
    if (S_ISCHR(i.i_mode) || S_ISBLK(i.i_mode)) {
        if (i.i_block[0])
            out.st_rdev = makedev((i.i_block[0] >> 8) & 255, i.i_block[0] & 255);
        else
            out.st_rdev = makedev((i.i_block[1] & 0xfff00) >> 8, (i.i_block[1] & 0xff) | ((i.i_block[1] >> 12) & 0xfff00));
    }
}

void ExtVolume::stamp(InodeBuffer &inode, bool access, bool modify, bool change)
{
    const timespec time = now();
    ext2_inode_large &i = inode.large();
    const bool extra = hasExtraTimes(inode);
    if (access)
        encodeTime(time, i.i_atime, extra ? &i.i_atime_extra : nullptr);
    if (modify)
        encodeTime(time, i.i_mtime, extra ? &i.i_mtime_extra : nullptr);
    if (change)
        encodeTime(time, i.i_ctime, extra ? &i.i_ctime_extra : nullptr);
}

int ExtVolume::touch(Ino dir)
{
    InodeBuffer inode;
    if (const int error = readInode(dir, inode))
        return error;
    stamp(inode, false, true, true);
    return writeInode(dir, inode);
}

int ExtVolume::checkName(std::string_view name) const
{
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return EINVAL;
    if (name.size() > nameMax)
        return ENAMETOOLONG;
    return 0;
}

// A folder's names read block by block, each with the block it is in; not 0
// when the folder is of a kind left to libext2fs or a block does not read.
int ExtVolume::readFolder(Ino dir, InodeBuffer &inode, Names &names, std::size_t &count)
{
    if (inode.large().i_flags & EXT4_INLINE_DATA_FL)
        return EINVAL;
    const std::uint64_t blockSize = m_fs->blocksize;
    const std::uint64_t blocks = EXT2_I_SIZE(&inode.small()) / blockSize;
    std::vector<Mapping> runs;
    if (const int error = map(dir, inode, 0, blocks, runs))
        return error;
    std::vector<char> buffer(blockSize);
    Names built;
    std::size_t found = 0;
    for (const Mapping &run : runs) {
        if (run.physical == 0 || run.unwritten)
            continue;
        for (std::uint64_t k = 0; k < run.count; ++k) {
            if (ext2fs_read_dir_block4(m_fs, run.physical + k, buffer.data(), 0, dir))
                return EIO;
            for (std::uint64_t offset = 0; offset < blockSize;) {
                auto *entry = reinterpret_cast<ext2_dir_entry *>(buffer.data() + offset);
                unsigned length = 0;
                if (ext2fs_get_rec_len(m_fs, entry, &length) || length < 8 || offset + length > blockSize)
                    return EIO;
                const std::size_t nameLength = std::size_t(ext2fs_dirent_name_len(entry));
                if (entry->inode && nameLength && 8 + nameLength <= length) {
                    const std::string name(entry->name, nameLength);
                    if (name == "..") {
                        built.parent = entry->inode;
                    } else if (name != ".") {
                        built.entries[name] = Entry{name, entry->inode, typeOfExt2(ext2fs_dirent_file_type(entry)), run.logical + k};
                        ++found;
                    }
                }
                offset += length;
            }
        }
    }
    names = std::move(built);
    count = found;
    return 0;
}

// Takes a name out of the one folder block that holds it, as the kernel
// does: merged into the entry before it, or marked unused when first. False
// when the name is not there (libext2fs then looks through the folder).
bool ExtVolume::eraseInBlock(Ino dir, std::uint64_t logical, std::string_view name, Ino ino)
{
    InodeBuffer inode;
    if (logical == unknownBlock || readInode(dir, inode) || (inode.large().i_flags & EXT4_INLINE_DATA_FL))
        return false;
    blk64_t physical = 0;
    if (ext2fs_bmap2(m_fs, dir, &inode.small(), nullptr, 0, logical, nullptr, &physical) || physical == 0)
        return false;
    const unsigned blockSize = m_fs->blocksize;
    std::vector<char> buffer(blockSize);
    if (ext2fs_read_dir_block4(m_fs, physical, buffer.data(), 0, dir))
        return false;
    ext2_dir_entry *previous = nullptr;
    for (unsigned offset = 0; offset < blockSize;) {
        auto *entry = reinterpret_cast<ext2_dir_entry *>(buffer.data() + offset);
        unsigned length = 0;
        if (ext2fs_get_rec_len(m_fs, entry, &length) || length < 8 || offset + length > blockSize)
            return false;
        const std::string_view entryName(entry->name, std::size_t(ext2fs_dirent_name_len(entry)));
        if (entry->inode == ino && entryName == name) {
            if (previous) {
                unsigned previousLength = 0;
                ext2fs_get_rec_len(m_fs, previous, &previousLength);
                ext2fs_set_rec_len(m_fs, previousLength + length, previous);
            } else {
                entry->inode = 0;
            }
            return ext2fs_write_dir_block4(m_fs, physical, buffer.data(), 0, dir) == 0;
        }
        previous = entry;
        offset += length;
    }
    return false;
}

ExtVolume::Names *ExtVolume::names(Ino dir, int &error)
{
    error = 0;
    if (const auto found = m_names.find(dir); found != m_names.end())
        return &found->second;
    InodeBuffer inode;
    if ((error = readInode(dir, inode)))
        return nullptr;
    if (!LINUX_S_ISDIR(inode.large().i_mode) || inode.large().i_links_count == 0) {
        error = inode.large().i_links_count == 0 ? ENOENT : ENOTDIR;
        return nullptr;
    }
    if (m_indexedNames > indexedNamesMax) {
        m_names.clear();
        m_indexedNames = 0;
    }
    Names built;
    struct Walk {
        Names *names;
        std::size_t count = 0;
    } walk{&built};
    const auto visit = [](ext2_ino_t, int, ext2_dir_entry *entry, int, int, char *, void *data) -> int {
        auto &walk = *static_cast<Walk *>(data);
        const std::string name(entry->name, std::size_t(ext2fs_dirent_name_len(entry)));
        if (name == ".")
            return 0;
        if (name == "..") {
            walk.names->parent = entry->inode;
            return 0;
        }
        walk.names->entries[name] = Entry{name, entry->inode, typeOfExt2(ext2fs_dirent_file_type(entry))};
        ++walk.count;
        return 0;
    };
    std::size_t read = 0;
    if (readFolder(dir, inode, built, read) == 0) {
        walk.count = read;
    } else if (const errcode_t failed = ext2fs_dir_iterate2(m_fs, dir, 0, nullptr, visit, &walk)) {
        error = fail(failed);
        return nullptr;
    }
    m_indexedNames += walk.count;
    return &m_names.emplace(dir, std::move(built)).first->second;
}

int ExtVolume::lookupLocked(Ino parent, std::string_view name, Entry &entry)
{
    if (const int error = checkName(name))
        return error;
    int error = 0;
    Names *folder = names(parent, error);
    if (!folder)
        return error;
    const auto found = folder->entries.find(std::string(name));
    if (found == folder->entries.end())
        return ENOENT;
    entry = found->second;
    return 0;
}

// Puts an entry into a folder block in memory when it has room; false when
// not. The checksum tail at the block's end, if any, stays as it is.
bool ExtVolume::placeEntry(char *block, std::string_view name, Ino ino, unsigned char type)
{
    const unsigned blockSize = m_fs->blocksize;
    unsigned limit = blockSize;
    if (ext2fs_has_feature_metadata_csum(m_fs->super)) {
        const auto *tail = reinterpret_cast<const ext2_dir_entry_tail *>(block + blockSize - sizeof(ext2_dir_entry_tail));
        if (tail->det_reserved_zero1 != 0 || tail->det_rec_len != sizeof(ext2_dir_entry_tail) ||
            tail->det_reserved_name_len != EXT2_DIR_NAME_LEN_CSUM)
            return false;
        limit -= sizeof(ext2_dir_entry_tail);
    }
    const unsigned needed = (unsigned(name.size()) + 8 + 3) & ~3U;
    for (unsigned offset = 0; offset < limit;) {
        auto *entry = reinterpret_cast<ext2_dir_entry *>(block + offset);
        unsigned length = 0;
        if (ext2fs_get_rec_len(m_fs, entry, &length) || length < 8 || offset + length > limit)
            return false;
        const unsigned used = entry->inode ? (unsigned(ext2fs_dirent_name_len(entry)) + 8 + 3) & ~3U : 0;
        if (length - used >= needed) {
            ext2_dir_entry *fresh = entry;
            if (used) {
                ext2fs_set_rec_len(m_fs, used, entry);
                fresh = reinterpret_cast<ext2_dir_entry *>(block + offset + used);
            }
            fresh->inode = ino;
            ext2fs_dirent_set_name_len(fresh, int(name.size()));
            ext2fs_dirent_set_file_type(fresh, ext2TypeOf(type));
            std::memcpy(fresh->name, name.data(), name.size());
            ext2fs_set_rec_len(m_fs, length - used, fresh);
            return true;
        }
        offset += length;
    }
    return false;
}

// A new name in a plain (unindexed) folder whose index we hold: libext2fs
// would read the folder from its start for room each time; we start where
// the last name went. 1: done; 0: left to libext2fs; or -errno.
int ExtVolume::addToFolderBlock(Ino dir, Names &folder, std::string_view name, Ino ino, unsigned char type)
{
    InodeBuffer inode;
    if (const int error = readInode(dir, inode))
        return -error;
    if (inode.large().i_flags & (EXT2_INDEX_FL | EXT4_INLINE_DATA_FL))
        return 0;
    const std::uint64_t blocks = EXT2_I_SIZE(&inode.small()) / m_fs->blocksize;
    if (blocks == 0)
        return 0;
    std::vector<char> buffer(m_fs->blocksize);
    const auto tryBlock = [&](std::uint64_t logical) -> int {
        blk64_t physical = 0;
        if (ext2fs_bmap2(m_fs, dir, &inode.small(), nullptr, 0, logical, nullptr, &physical) || physical == 0)
            return 0;
        if (ext2fs_read_dir_block4(m_fs, physical, buffer.data(), 0, dir))
            return 0;
        if (!placeEntry(buffer.data(), name, ino, type))
            return 0;
        if (const errcode_t error = ext2fs_write_dir_block4(m_fs, physical, buffer.data(), 0, dir))
            return -fail(error);
        folder.hint = logical;
        return 1;
    };
    for (std::uint64_t k = 0; k < blocks; ++k) {
        if (const int done = tryBlock((folder.hint + k) % blocks))
            return done;
    }
    if (const errcode_t error = ext2fs_expand_dir(m_fs, dir))
        return -fail(error);
    if (const int error = readInode(dir, inode))
        return -error;
    const std::uint64_t grown = EXT2_I_SIZE(&inode.small()) / m_fs->blocksize;
    return grown > blocks ? tryBlock(grown - 1) : 0;
}

int ExtVolume::addEntry(Ino dir, std::string_view name, Ino ino, unsigned char type)
{
    const std::string text(name);
    if (const auto found = m_names.find(dir); found != m_names.end()) {
        const int placed = addToFolderBlock(dir, found->second, name, ino, type);
        if (placed < 0)
            return -placed;
        if (placed > 0) {
            found->second.entries[text] = Entry{text, ino, type, found->second.hint};
            ++m_indexedNames;
            return 0;
        }
    }
    errcode_t error = ext2fs_link(m_fs, dir, text.c_str(), ino, ext2TypeOf(type));
    if (error == EXT2_ET_DIR_NO_SPACE) {
        error = ext2fs_expand_dir(m_fs, dir);
        if (!error)
            error = ext2fs_link(m_fs, dir, text.c_str(), ino, ext2TypeOf(type));
    }
    if (error)
        return fail(error);
    if (const auto found = m_names.find(dir); found != m_names.end()) {
        found->second.entries[text] = Entry{text, ino, type};
        ++m_indexedNames;
    }
    return 0;
}

int ExtVolume::removeEntry(Ino dir, std::string_view name, Ino ino)
{
    const std::string text(name);
    std::uint64_t block = unknownBlock;
    if (const auto found = m_names.find(dir); found != m_names.end()) {
        if (const auto entry = found->second.entries.find(text); entry != found->second.entries.end())
            block = entry->second.block;
    }
    if (!eraseInBlock(dir, block, name, ino)) {
        if (const errcode_t error = ext2fs_unlink(m_fs, dir, text.c_str(), ino, 0))
            return fail(error);
    }
    if (const auto found = m_names.find(dir); found != m_names.end())
        found->second.entries.erase(text);
    return 0;
}

// Points an existing entry at another inode in place: a rename over an
// existing name never leaves the name missing.
int ExtVolume::replaceEntry(Ino dir, std::string_view name, Ino ino, unsigned char type)
{
    struct Change {
        std::string_view name;
        Ino ino;
        int type;
        bool done = false;
        const ExtVolume *volume;
    } change{name, ino, ext2TypeOf(type), false, this};
    const auto visit = [](ext2_ino_t, int, ext2_dir_entry *entry, int, int, char *, void *data) -> int {
        auto &change = *static_cast<Change *>(data);
        const std::string_view entryName(entry->name, std::size_t(ext2fs_dirent_name_len(entry)));
        if (entry->inode == 0 || entryName != change.name)
            return 0;
        entry->inode = change.ino;
        ext2fs_dirent_set_file_type(entry, change.type);
        change.done = true;
        return DIRENT_CHANGED | DIRENT_ABORT;
    };
    if (const errcode_t error = ext2fs_dir_iterate2(m_fs, dir, 0, nullptr, visit, &change))
        return fail(error);
    if (!change.done)
        return EIO;
    if (const auto found = m_names.find(dir); found != m_names.end()) {
        Entry &entry = found->second.entries[std::string(name)];
        entry = Entry{std::string(name), ino, type, entry.block};
    }
    return 0;
}

int ExtVolume::setDotDot(Ino dir, Ino parent)
{
    struct Change {
        Ino parent;
        bool done = false;
    } change{parent};
    const auto visit = [](ext2_ino_t, int, ext2_dir_entry *entry, int, int, char *, void *data) -> int {
        auto &change = *static_cast<Change *>(data);
        if (ext2fs_dirent_name_len(entry) != 2 || entry->name[0] != '.' || entry->name[1] != '.')
            return 0;
        entry->inode = change.parent;
        change.done = true;
        return DIRENT_CHANGED | DIRENT_ABORT;
    };
    if (const errcode_t error = ext2fs_dir_iterate2(m_fs, dir, DIRENT_FLAG_INCLUDE_EMPTY, nullptr, visit, &change))
        return fail(error);
    if (!change.done)
        return EIO;
    if (const auto found = m_names.find(dir); found != m_names.end())
        found->second.parent = parent;
    return 0;
}

int ExtVolume::newInode(Ino parent, mode_t mode, uid_t uid, gid_t gid, InodeBuffer &inode, Ino &ino)
{
    InodeBuffer folder;
    if (const int error = readInode(parent, folder))
        return error;
    if (!LINUX_S_ISDIR(folder.large().i_mode))
        return ENOTDIR;
    if (folder.large().i_links_count == 0)
        return ENOENT;
    // A folder with the set-group-ID bit hands its group down.
    if (folder.large().i_mode & S_ISGID) {
        gid = folder.large().i_gid | (std::uint32_t(folder.large().osd2.linux2.l_i_gid_high) << 16);
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    }
    if (const errcode_t error = ext2fs_new_inode(m_fs, parent, int(mode), nullptr, &ino))
        return fail(error);
    std::memset(inode.bytes, 0, sizeof inode.bytes);
    ext2_inode_large &i = inode.large();
    i.i_mode = std::uint16_t(mode);
    i.i_uid = std::uint16_t(uid);
    i.osd2.linux2.l_i_uid_high = std::uint16_t(uid >> 16);
    i.i_gid = std::uint16_t(gid);
    i.osd2.linux2.l_i_gid_high = std::uint16_t(gid >> 16);
    i.i_links_count = 1;
    i.i_generation = newGeneration();
    if (EXT2_INODE_SIZE(m_fs->super) > EXT2_GOOD_OLD_INODE_SIZE)
        i.i_extra_isize = sizeof(ext2_inode_large) - EXT2_GOOD_OLD_INODE_SIZE;
    stamp(inode, true, true, true);
    if (hasExtraTimes(inode) && i.i_extra_isize >= 24) {
        i.i_crtime = i.i_ctime;
        i.i_crtime_extra = i.i_ctime_extra;
    }
    if ((S_ISREG(mode) || S_ISDIR(mode)) && ext2fs_has_feature_extents(m_fs->super)) {
        i.i_flags |= EXT4_EXTENTS_FL;
        auto *header = reinterpret_cast<ext3_extent_header *>(i.i_block);
        header->eh_magic = ext2fs_cpu_to_le16(EXT3_EXT_MAGIC);
        header->eh_max = ext2fs_cpu_to_le16((sizeof i.i_block - sizeof *header) / sizeof(ext3_extent));
    }
    return 0;
}

// Counts a new inode as used. When it lies past the part of its group's
// inode table in use so far, the group's descriptor goes to the disk at once:
// e2fsck never reads inodes past that mark, which may hold noise.
int ExtVolume::claimInode(Ino ino, bool directory)
{
    const dgrp_t group = ext2fs_group_of_ino(m_fs, ino);
    const std::uint32_t unused = ext2fs_bg_itable_unused(m_fs, group);
    const std::uint16_t flags = ext2fs_bg_flags(m_fs, group);
    ext2fs_inode_alloc_stats2(m_fs, ino, +1, directory);
    if (ext2fs_bg_itable_unused(m_fs, group) == unused && ext2fs_bg_flags(m_fs, group) == flags)
        return 0;
    ext2fs_group_desc_csum_set(m_fs, group);
    const dgrp_t block = group / EXT2_DESC_PER_BLOCK(m_fs->super);
    const blk64_t where = ext2fs_descriptor_block_loc2(m_fs, m_fs->super->s_first_data_block, block);
    const char *bytes = reinterpret_cast<const char *>(m_fs->group_desc) + std::size_t(block) * m_fs->blocksize;
    if (const errcode_t error = io_channel_write_blk64(m_fs->io, where, 1, bytes))
        return fail(error);
    return 0;
}

int ExtVolume::lookup(Ino parent, std::string_view name, struct stat &out)
{
    const std::lock_guard lock(m_mutex);
    Entry entry;
    if (const int error = lookupLocked(parent, name, entry))
        return error;
    InodeBuffer inode;
    if (const int error = readInode(entry.ino, inode))
        return error;
    fillStat(entry.ino, inode, out);
    ++m_uses[entry.ino].lookups;
    return 0;
}

void ExtVolume::forget(Ino ino, std::uint64_t count)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_uses.find(ino);
    if (found == m_uses.end())
        return;
    found->second.lookups -= std::min(count, found->second.lookups);
    if (found->second.lookups == 0 && found->second.opens == 0) {
        m_uses.erase(found);
        destroyIfUnused(ino);
    }
}

int ExtVolume::attributes(Ino ino, struct stat &out)
{
    const std::lock_guard lock(m_mutex);
    InodeBuffer inode;
    if (const int error = readInode(ino, inode))
        return error;
    fillStat(ino, inode, out);
    return 0;
}

int ExtVolume::lookupInode(Ino ino, struct stat &out)
{
    const std::lock_guard lock(m_mutex);
    InodeBuffer inode;
    if (const int error = readInode(ino, inode))
        return error;
    if (inode.large().i_links_count == 0)
        return ENOENT;
    fillStat(ino, inode, out);
    ++m_uses[ino].lookups;
    return 0;
}

int ExtVolume::setAttributes(Ino ino, const struct stat &wanted, int fields, struct stat &out)
{
    const std::lock_guard lock(m_mutex);
    InodeBuffer inode;
    if (const int error = readInode(ino, inode))
        return error;
    ext2_inode_large &i = inode.large();
    if (fields & FUSE_SET_ATTR_SIZE) {
        if (!LINUX_S_ISREG(i.i_mode))
            return LINUX_S_ISDIR(i.i_mode) ? EISDIR : EINVAL;
        if (wanted.st_size < 0)
            return EINVAL;
        const std::uint64_t size = std::uint64_t(wanted.st_size);
        if (size != EXT2_I_SIZE(&inode.small())) {
            if (const int error = resize(ino, inode, size))
                return error;
            if (!(fields & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)))
                stamp(inode, false, true, false);
        }
    }
    if (fields & FUSE_SET_ATTR_MODE)
        i.i_mode = std::uint16_t((i.i_mode & S_IFMT) | (wanted.st_mode & 07777));
    if (fields & FUSE_SET_ATTR_UID) {
        i.i_uid = std::uint16_t(wanted.st_uid);
        i.osd2.linux2.l_i_uid_high = std::uint16_t(wanted.st_uid >> 16);
    }
    if (fields & FUSE_SET_ATTR_GID) {
        i.i_gid = std::uint16_t(wanted.st_gid);
        i.osd2.linux2.l_i_gid_high = std::uint16_t(wanted.st_gid >> 16);
    }
    const bool extra = hasExtraTimes(inode);
    if (fields & FUSE_SET_ATTR_ATIME_NOW)
        stamp(inode, true, false, false);
    else if (fields & FUSE_SET_ATTR_ATIME)
        encodeTime(wanted.st_atim, i.i_atime, extra ? &i.i_atime_extra : nullptr);
    if (fields & FUSE_SET_ATTR_MTIME_NOW)
        stamp(inode, false, true, false);
    else if (fields & FUSE_SET_ATTR_MTIME)
        encodeTime(wanted.st_mtim, i.i_mtime, extra ? &i.i_mtime_extra : nullptr);
    if (fields & FUSE_SET_ATTR_CTIME)
        encodeTime(wanted.st_ctim, i.i_ctime, extra ? &i.i_ctime_extra : nullptr);
    else
        stamp(inode, false, false, true);
    if (const int error = writeInode(ino, inode))
        return error;
    fillStat(ino, inode, out);
    return 0;
}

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

int ExtVolume::readLink(Ino ino, std::string &target)
{
    const std::lock_guard lock(m_mutex);
    InodeBuffer inode;
    if (const int error = readInode(ino, inode))
        return error;
    if (!LINUX_S_ISLNK(inode.large().i_mode))
        return EINVAL;
    const std::uint64_t size = EXT2_I_SIZE(&inode.small());
    if (size > m_fs->blocksize)
        return EIO;
    if (ext2fs_is_fast_symlink(&inode.small())) {
        target.assign(reinterpret_cast<const char *>(inode.large().i_block), std::size_t(size));
        return 0;
    }
    target.assign(std::size_t(size), '\0');
    ext2_file_t file = nullptr;
    if (const errcode_t error = ext2fs_file_open2(m_fs, ino, &inode.small(), 0, &file))
        return fail(error);
    unsigned int got = 0;
    const errcode_t error = ext2fs_file_read(file, target.data(), unsigned(size), &got);
    ext2fs_file_close(file);
    if (error)
        return fail(error);
    target.resize(got);
    return 0;
}

int ExtVolume::makeNode(Ino parent, std::string_view name, mode_t mode, dev_t device, uid_t uid, gid_t gid,
                        struct stat &out)
{
    const std::lock_guard lock(m_mutex);
    Entry existing;
    if (const int error = lookupLocked(parent, name, existing); error != ENOENT)
        return error ? error : EEXIST;
    if (S_ISDIR(mode) || S_ISLNK(mode))
        return EINVAL;
    InodeBuffer inode;
    Ino ino = 0;
    if (const int error = newInode(parent, mode, uid, gid, inode, ino))
        return error;
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        const unsigned major = ::major(device), minor = ::minor(device);
        if (major < 256 && minor < 256)
            inode.large().i_block[0] = (major << 8) | minor;
        else
            inode.large().i_block[1] = (minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12);
    }
    // The inode first: a crash before the name leaves an empty inode that
    // e2fsck drops by itself.
    if (const int error = writeInode(ino, inode))
        return error;
    if (const int error = claimInode(ino, false))
        return error;
    if (const int error = addEntry(parent, name, ino, typeOfMode(mode))) {
        inode.large().i_links_count = 0;
        inode.large().i_dtime = std::uint32_t(now().tv_sec);
        writeInode(ino, inode);
        ext2fs_inode_alloc_stats2(m_fs, ino, -1, 0);
        return error;
    }
    touch(parent);
    fillStat(ino, inode, out);
    ++m_uses[ino].lookups;
    return 0;
}

int ExtVolume::makeDirectory(Ino parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid, struct stat &out)
{
    const std::lock_guard lock(m_mutex);
    Entry existing;
    if (const int error = lookupLocked(parent, name, existing); error != ENOENT)
        return error ? error : EEXIST;
    InodeBuffer folder;
    if (const int error = readInode(parent, folder))
        return error;
    if (folder.large().i_links_count >= EXT2_LINK_MAX && !ext2fs_has_feature_dir_nlink(m_fs->super))
        return EMLINK;
    InodeBuffer inode;
    Ino ino = 0;
    if (const int error = newInode(parent, S_IFDIR | (mode & 07777), uid, gid, inode, ino))
        return error;
    blk64_t block = 0;
    if (const errcode_t error = ext2fs_new_block2(m_fs, ext2fs_find_inode_goal(m_fs, ino, &inode.small(), 0), nullptr, &block))
        return fail(error);
    inode.large().i_links_count = 2;
    // The inode is written before its folder block: the block's checksum
    // takes the inode's generation from the disk.
    if (const int error = writeInode(ino, inode))
        return error;
    ext2_extent_handle_t handle = nullptr;
    errcode_t error = ext2fs_extent_open2(m_fs, ino, &inode.small(), &handle);
    if (!error) {
        error = ext2fs_extent_set_bmap(handle, 0, block, 0);
        ext2fs_extent_free(handle);
    }
    if (!error)
        error = ext2fs_read_inode_full(m_fs, ino, &inode.small(), EXT2_INODE_SIZE(m_fs->super));
    if (!error) {
        ext2fs_iblk_set(m_fs, &inode.small(), 1);
        inode.large().i_size = m_fs->blocksize;
        error = ext2fs_write_inode_full(m_fs, ino, &inode.small(), EXT2_INODE_SIZE(m_fs->super));
    }
    char *buffer = nullptr;
    if (!error)
        error = ext2fs_new_dir_block(m_fs, ino, parent, &buffer);
    if (!error)
        error = ext2fs_write_dir_block4(m_fs, block, buffer, 0, ino);
    if (buffer)
        ext2fs_free_mem(&buffer);
    if (error)
        return fail(error);
    ext2fs_block_alloc_stats2(m_fs, block, +1);
    if (const int error = claimInode(ino, true))
        return error;
    if (const int failed = addEntry(parent, name, ino, DT_DIR)) {
        destroy(ino);
        return failed;
    }
    if (const int failed = readInode(parent, folder))
        return failed;
    if (folder.large().i_links_count < EXT2_LINK_MAX)
        ++folder.large().i_links_count;
    stamp(folder, false, true, true);
    if (const int failed = writeInode(parent, folder))
        return failed;
    fillStat(ino, inode, out);
    ++m_uses[ino].lookups;
    // A new folder's index is known without reading it.
    Names fresh;
    fresh.parent = parent;
    m_names.emplace(ino, std::move(fresh));
    return 0;
}

int ExtVolume::makeSymlink(Ino parent, std::string_view name, std::string_view target, uid_t uid, gid_t gid,
                           struct stat &out)
{
    const std::lock_guard lock(m_mutex);
    Entry existing;
    if (const int error = lookupLocked(parent, name, existing); error != ENOENT)
        return error ? error : EEXIST;
    if (target.empty() || target.size() >= m_fs->blocksize)
        return ENAMETOOLONG;
    InodeBuffer inode;
    Ino ino = 0;
    if (const int error = newInode(parent, S_IFLNK | 0777, uid, gid, inode, ino))
        return error;
    ext2_inode_large &i = inode.large();
    i.i_size = std::uint32_t(target.size());
    if (target.size() < sizeof i.i_block) {
        std::memcpy(i.i_block, target.data(), target.size());
        if (const int error = writeInode(ino, inode))
            return error;
    } else {
        blk64_t block = 0;
        if (const errcode_t error = ext2fs_new_block2(m_fs, ext2fs_find_inode_goal(m_fs, ino, &inode.small(), 0), nullptr, &block))
            return fail(error);
        std::vector<char> bytes(m_fs->blocksize, '\0');
        std::memcpy(bytes.data(), target.data(), target.size());
        errcode_t error = io_channel_write_blk64(m_fs->io, block, 1, bytes.data());
        if (ext2fs_has_feature_extents(m_fs->super)) {
            i.i_flags |= EXT4_EXTENTS_FL;
            auto *header = reinterpret_cast<ext3_extent_header *>(i.i_block);
            header->eh_magic = ext2fs_cpu_to_le16(EXT3_EXT_MAGIC);
            header->eh_max = ext2fs_cpu_to_le16((sizeof i.i_block - sizeof *header) / sizeof(ext3_extent));
            if (!error)
                error = ext2fs_write_inode_full(m_fs, ino, &inode.small(), EXT2_INODE_SIZE(m_fs->super));
            ext2_extent_handle_t handle = nullptr;
            if (!error)
                error = ext2fs_extent_open2(m_fs, ino, &inode.small(), &handle);
            if (!error) {
                error = ext2fs_extent_set_bmap(handle, 0, block, 0);
                ext2fs_extent_free(handle);
            }
            if (!error)
                error = ext2fs_read_inode_full(m_fs, ino, &inode.small(), EXT2_INODE_SIZE(m_fs->super));
        } else {
            i.i_block[0] = std::uint32_t(block);
        }
        if (!error) {
            ext2fs_iblk_set(m_fs, &inode.small(), 1);
            error = ext2fs_write_inode_full(m_fs, ino, &inode.small(), EXT2_INODE_SIZE(m_fs->super));
        }
        if (error)
            return fail(error);
        ext2fs_block_alloc_stats2(m_fs, block, +1);
    }
    if (const int error = claimInode(ino, false))
        return error;
    if (const int error = addEntry(parent, name, ino, DT_LNK)) {
        destroy(ino);
        return error;
    }
    touch(parent);
    fillStat(ino, inode, out);
    ++m_uses[ino].lookups;
    return 0;
}

int ExtVolume::link(Ino ino, Ino parent, std::string_view name, struct stat &out)
{
    const std::lock_guard lock(m_mutex);
    Entry existing;
    if (const int error = lookupLocked(parent, name, existing); error != ENOENT)
        return error ? error : EEXIST;
    InodeBuffer inode;
    if (const int error = readInode(ino, inode))
        return error;
    ext2_inode_large &i = inode.large();
    if (LINUX_S_ISDIR(i.i_mode))
        return EPERM;
    if (i.i_links_count == 0)
        return ENOENT;
    if (i.i_links_count >= EXT2_LINK_MAX)
        return EMLINK;
    // The count first: a crash in between leaves one too many, which e2fsck
    // corrects, never a name whose inode was freed.
    ++i.i_links_count;
    stamp(inode, false, false, true);
    if (const int error = writeInode(ino, inode))
        return error;
    if (const int error = addEntry(parent, name, ino, typeOfMode(i.i_mode))) {
        --i.i_links_count;
        writeInode(ino, inode);
        return error;
    }
    touch(parent);
    fillStat(ino, inode, out);
    ++m_uses[ino].lookups;
    return 0;
}

// One name of `ino` went: its count drops, and without names it goes once
// its last user lets go.
int ExtVolume::dropLink(Ino ino, bool directory)
{
    InodeBuffer inode;
    if (const int error = readInode(ino, inode))
        return error;
    ext2_inode_large &i = inode.large();
    if (directory || i.i_links_count <= 1)
        i.i_links_count = 0;
    else
        --i.i_links_count;
    stamp(inode, false, false, true);
    if (const int error = writeInode(ino, inode))
        return error;
    if (i.i_links_count == 0) {
        m_unlinked[ino] = directory;
        if (directory)
            m_names.erase(ino);
        destroyIfUnused(ino);
    }
    return 0;
}

// The blocks of an inode without names that no file holds open go at once,
// so that the space shows free; the inode itself waits until the kernel
// forgets it, so that its number is not given to another file meanwhile.
int ExtVolume::releaseBlocks(Ino ino)
{
    InodeBuffer inode;
    if (const int error = readInode(ino, inode))
        return error;
    if (!ext2fs_inode_has_valid_blocks2(m_fs, &inode.small()) || LINUX_S_ISLNK(inode.large().i_mode))
        return 0;
    const std::unique_lock freeing(m_freeing);
    if (const errcode_t error = punch(ino, inode, 0, lastBlock))
        return fail(error);
    inode.large().i_size = 0;
    inode.large().i_size_high = 0;
    return writeInode(ino, inode);
}

void ExtVolume::destroyIfUnused(Ino ino)
{
    if (!m_unlinked.count(ino))
        return;
    const auto use = m_uses.find(ino);
    if (use == m_uses.end()) {
        m_unlinked.erase(ino);
        destroy(ino);
    } else if (use->second.opens == 0) {
        releaseBlocks(ino);
    }
}

// Frees an inode without names and its blocks.
int ExtVolume::destroy(Ino ino)
{
    InodeBuffer inode;
    if (const int error = readInode(ino, inode))
        return error;
    ext2_inode_large &i = inode.large();
    const bool directory = LINUX_S_ISDIR(i.i_mode);
    const std::unique_lock freeing(m_freeing);
    if (ext2fs_inode_has_valid_blocks2(m_fs, &inode.small())) {
        if (const errcode_t error = punch(ino, inode, 0, lastBlock))
            return fail(error);
    }
    if (const blk64_t attributes = ext2fs_file_acl_block(m_fs, &inode.small())) {
        __u32 count = 0;
        if (ext2fs_adjust_ea_refcount3(m_fs, attributes, nullptr, -1, &count, ino) == 0 && count == 0)
            ext2fs_block_alloc_stats2(m_fs, attributes, -1);
        ext2fs_file_acl_block_set(m_fs, &inode.small(), 0);
    }
    i.i_links_count = 0;
    i.i_dtime = std::uint32_t(now().tv_sec);
    i.i_size = 0;
    i.i_size_high = 0;
    if (const int error = writeInode(ino, inode))
        return error;
    ext2fs_inode_alloc_stats2(m_fs, ino, -1, directory);
    m_names.erase(ino);
    return 0;
}

int ExtVolume::unlink(Ino parent, std::string_view name)
{
    const std::lock_guard lock(m_mutex);
    Entry entry;
    if (const int error = lookupLocked(parent, name, entry))
        return error;
    if (entry.type == DT_DIR)
        return EISDIR;
    if (const int error = removeEntry(parent, name, entry.ino))
        return error;
    touch(parent);
    return dropLink(entry.ino, false);
}

int ExtVolume::removeDirectory(Ino parent, std::string_view name)
{
    const std::lock_guard lock(m_mutex);
    if (name == ".")
        return EINVAL;
    if (name == "..")
        return ENOTEMPTY;
    Entry entry;
    if (const int error = lookupLocked(parent, name, entry))
        return error;
    if (entry.type != DT_DIR)
        return ENOTDIR;
    int error = 0;
    Names *inside = names(entry.ino, error);
    if (!inside)
        return error;
    if (!inside->entries.empty())
        return ENOTEMPTY;
    if ((error = removeEntry(parent, name, entry.ino)))
        return error;
    InodeBuffer folder;
    if ((error = readInode(parent, folder)))
        return error;
    if (folder.large().i_links_count > 2 && folder.large().i_links_count < EXT2_LINK_MAX)
        --folder.large().i_links_count;
    stamp(folder, false, true, true);
    if ((error = writeInode(parent, folder)))
        return error;
    return dropLink(entry.ino, true);
}

int ExtVolume::rename(Ino parent, std::string_view name, Ino newParent, std::string_view newName, unsigned flags)
{
    const std::lock_guard lock(m_mutex);
    if (flags & ~unsigned(RENAME_NOREPLACE))
        return EINVAL;
    Entry moved;
    if (const int error = lookupLocked(parent, name, moved))
        return error;
    if (const int error = checkName(newName))
        return error;
    Entry replaced;
    const int found = lookupLocked(newParent, newName, replaced);
    if (found && found != ENOENT)
        return found;
    const bool replacing = found == 0;
    if (replacing && replaced.ino == moved.ino)
        return 0;
    if (replacing && (flags & RENAME_NOREPLACE))
        return EEXIST;
    const bool directory = moved.type == DT_DIR;
    if (directory && parent != newParent) {
        // No folder goes into itself or below itself.
        Ino at = newParent;
        while (at != EXT2_ROOT_INO) {
            if (at == moved.ino)
                return EINVAL;
            int error = 0;
            Names *up = names(at, error);
            if (!up)
                return error;
            if (up->parent == 0 || up->parent == at)
                break;
            at = up->parent;
        }
    }
    if (replacing) {
        if (directory != (replaced.type == DT_DIR))
            return directory ? ENOTDIR : EISDIR;
        if (replaced.type == DT_DIR) {
            int error = 0;
            Names *inside = names(replaced.ino, error);
            if (!inside)
                return error;
            if (!inside->entries.empty())
                return ENOTEMPTY;
        }
    }
    if (directory && parent != newParent && !replacing) {
        InodeBuffer target;
        if (const int error = readInode(newParent, target))
            return error;
        if (target.large().i_links_count >= EXT2_LINK_MAX && !ext2fs_has_feature_dir_nlink(m_fs->super))
            return EMLINK;
    }

    // The new name first, the old one after: a crash in between leaves the
    // file under both names (e2fsck corrects the count), never under none.
    if (replacing) {
        if (const int error = replaceEntry(newParent, newName, moved.ino, moved.type))
            return error;
    } else if (const int error = addEntry(newParent, newName, moved.ino, moved.type)) {
        return error;
    }
    if (const int error = removeEntry(parent, name, moved.ino))
        return error;
    if (directory && parent != newParent) {
        if (const int error = setDotDot(moved.ino, newParent))
            return error;
        InodeBuffer folder;
        if (const int error = readInode(parent, folder))
            return error;
        if (folder.large().i_links_count > 2 && folder.large().i_links_count < EXT2_LINK_MAX)
            --folder.large().i_links_count;
        writeInode(parent, folder);
        if (!replacing) {
            if (const int error = readInode(newParent, folder))
                return error;
            if (folder.large().i_links_count < EXT2_LINK_MAX)
                ++folder.large().i_links_count;
            writeInode(newParent, folder);
        }
    }
    if (replacing && directory) {
        // The replaced folder's ".." no longer counts for the new parent.
        InodeBuffer folder;
        if (readInode(newParent, folder) == 0 && folder.large().i_links_count > 2 &&
            folder.large().i_links_count < EXT2_LINK_MAX) {
            --folder.large().i_links_count;
            writeInode(newParent, folder);
        }
        if (parent != newParent) {
            // ...but the moved folder's does.
            if (readInode(newParent, folder) == 0 && folder.large().i_links_count < EXT2_LINK_MAX) {
                ++folder.large().i_links_count;
                writeInode(newParent, folder);
            }
        }
    }
    InodeBuffer inode;
    if (readInode(moved.ino, inode) == 0) {
        stamp(inode, false, false, true);
        writeInode(moved.ino, inode);
    }
    touch(parent);
    if (newParent != parent)
        touch(newParent);
    if (replacing)
        return dropLink(replaced.ino, replaced.type == DT_DIR);
    return 0;
}

int ExtVolume::open(Ino ino, bool directory)
{
    const std::lock_guard lock(m_mutex);
    InodeBuffer inode;
    if (const int error = readInode(ino, inode))
        return error;
    if (directory != LINUX_S_ISDIR(inode.large().i_mode))
        return directory ? ENOTDIR : EISDIR;
    ++m_uses[ino].opens;
    return 0;
}

void ExtVolume::release(Ino ino)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_uses.find(ino);
    if (found == m_uses.end())
        return;
    if (found->second.opens > 0)
        --found->second.opens;
    if (found->second.lookups == 0 && found->second.opens == 0)
        m_uses.erase(found);
    destroyIfUnused(ino);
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

int ExtVolume::sync()
{
    const std::lock_guard lock(m_mutex);
    if (!m_fs)
        return 0;
    ext2fs_mark_super_dirty(m_fs);
    if (const errcode_t error = ext2fs_flush2(m_fs, 0))
        return fail(error);
    return -m_data.sync();
}

int ExtVolume::list(Ino folder, std::vector<Entry> &entries, Ino &parent)
{
    const std::lock_guard lock(m_mutex);
    int error = 0;
    Names *found = names(folder, error);
    if (!found)
        return error;
    entries.clear();
    entries.reserve(found->entries.size());
    for (const auto &[name, entry] : found->entries)
        entries.push_back(entry);
    parent = found->parent ? found->parent : folder;
    return 0;
}

int ExtVolume::statistics(struct statvfs &out)
{
    const std::lock_guard lock(m_mutex);
    const ext2_super_block *super = m_fs->super;
    out = {};
    out.f_bsize = m_fs->blocksize;
    out.f_frsize = m_fs->blocksize;
    const blk64_t blocks = ext2fs_blocks_count(m_fs->super);
    const blk64_t free = ext2fs_free_blocks_count(m_fs->super);
    const blk64_t reserved = ext2fs_r_blocks_count(m_fs->super);
    out.f_blocks = blocks;
    out.f_bfree = free;
    out.f_bavail = free > reserved ? free - reserved : 0;
    out.f_files = super->s_inodes_count;
    out.f_ffree = super->s_free_inodes_count;
    out.f_favail = super->s_free_inodes_count;
    out.f_namemax = nameMax;
    return 0;
}
