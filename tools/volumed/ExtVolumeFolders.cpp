// Folders and the names in them: the name index, look-ups, new names,
// removals and renames.

#include "ExtVolumeInternals.h"

#include <unordered_set>

#include <ext2fs/ext3_extents.h>
#include <sys/sysmacros.h>

using namespace volumed;

// Returns EINVAL for an empty name or one holding a slash or NUL, ENAMETOOLONG past nameMax, and 0
// otherwise. lookupLocked runs it on every looked-up name, and rename runs it on the new name
// before anything is written.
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
    // EINVAL is the agreed signal for names() to read an inline-data folder through
    // ext2fs_dir_iterate2 instead of block by block.
    if (inode.large().i_flags & EXT4_INLINE_DATA_FL)
        return EINVAL;
    const std::uint64_t blockSize = m_fs->blocksize;
    // The size is rounded down to whole blocks, so a partial last block is not read. For example,
    // a size of 12288 with 4096-byte blocks gives 3 blocks.
    const std::uint64_t blocks = EXT2_I_SIZE(&inode.small()) / blockSize;
    // A folder larger than the volume is a lie of the volume's.
    if (blocks > ext2fs_blocks_count(m_fs->super))
        return corrupt("a folder larger than the volume", dir);
    // Extent-mapped folders go through map() and block-mapped ones through mappedBlocks. Both fill
    // the same list of runs, which is walked below.
    std::vector<Mapping> runs;
    if (inode.large().i_flags & EXT4_EXTENTS_FL) {
        if (const int error = map(dir, inode, 0, blocks, runs))
            return error;
    } else if (const int error = mappedBlocks(dir, blocks, runs)) {
        return error;
    }
    std::vector<char> buffer(blockSize);
    // The names are built into a local index and a local count. The caller's outputs change only
    // at the end, after every block has read, so an error leaves them as they were.
    Names built;
    std::size_t found = 0;
    for (const Mapping &run : runs) {
        // ext4 never leaves a folder's block unwritten: its names would read
        // as none, and the folder as empty.
        if (run.unwritten)
            return corrupt("a folder block marked unwritten", dir);
        // A hole (physical 0) holds no entries and is passed over.
        if (run.physical == 0)
            continue;
        for (std::uint64_t k = 0; k < run.count; ++k) {
            // A block that does not read ends the whole read with that error mapped through fail.
            // No part of the folder is kept.
            if (const errcode_t error = ext2fs_read_dir_block4(m_fs, run.physical + k, buffer.data(), 0, dir))
                return fail(error);
            // Entries are walked by their record length. The checks below guarantee that the
            // offset moves forward by at least 8 bytes each time and ends exactly at the block's
            // end.
            for (std::uint64_t offset = 0; offset < blockSize;) {
                auto *entry = reinterpret_cast<ext2_dir_entry *>(buffer.data() + offset);
                unsigned length = 0;
                // As ext4 checks each entry: the next one starts aligned, a
                // name fits its entry and an inode in use is one the volume
                // has. The other walks over a folder's blocks (a new name, a
                // removal) meet only blocks read here.
                if (ext2fs_get_rec_len(m_fs, entry, &length) || length < 8 || length % 4 || offset + length > blockSize)
                    return corrupt("a folder entry of a wrong length", dir);
                const std::size_t nameLength = std::size_t(ext2fs_dirent_name_len(entry));
                if (8 + nameLength > length || (entry->inode && entry->inode > m_fs->super->s_inodes_count))
                    return corrupt("a folder entry whose name or inode does not fit", dir);
                // A zero inode marks an unused slot, and a zero-length name holds nothing to
                // index. Both are skipped without counting.
                if (entry->inode && nameLength) {
                    const std::string name(entry->name, nameLength);
                    if (name == "..") {
                        built.parent = entry->inode;
                    } else if (name != ".") {
                        // Each entry records its logical block so that eraseInBlock can later go
                        // straight to it. For example, a run at logical 2 with k = 1 gives block
                        // 3. A repeated name overwrites the earlier one, but `found` still counts
                        // both.
                        built.entries[name] = Entry{name, entry->inode, typeOfExt2(ext2fs_dirent_file_type(entry)), run.logical + k};
                        ++found;
                    }
                }
                offset += length;
            }
        }
    }
    // Reached only when every block parsed; only then are the caller's index and count replaced.
    names = std::move(built);
    count = found;
    return 0;
}

// The blocks a block-mapped file has, as runs, visited through its block map
// rather than looked up one logical block at a time: a crafted size cannot
// make the walk longer than the blocks that are there.
int ExtVolume::mappedBlocks(Ino ino, std::uint64_t blocks, std::vector<Mapping> &runs)
{
    // The runs are cleared first, so a failed walk never leaves runs from an earlier call. Walk
    // carries the output and the size bound through libext2fs's void pointer.
    runs.clear();
    struct Walk {
        std::vector<Mapping> *runs;
        std::uint64_t blocks;
    } walk{&runs, blocks};
    const auto visit = [](ext2_filsys, blk64_t *physical, e2_blkcnt_t logical, blk64_t, int, void *data) -> int {
        auto &walk = *static_cast<Walk *>(data);
        // Negative logical numbers are skipped, and so are blocks at or past the count taken from
        // the size. Blocks beyond the size therefore add no run.
        if (logical < 0 || std::uint64_t(logical) >= walk.blocks)
            return 0;
        std::vector<Mapping> &runs = *walk.runs;
        // A block extends the last run only when both its logical and its physical numbers follow
        // on. For example, with a last run at logical 4, physical 100 and count 2, logical 6 at
        // physical 102 makes the count 3. Physical 105 would start a new run instead.
        if (!runs.empty() && runs.back().logical + runs.back().count == std::uint64_t(logical) &&
            runs.back().physical + runs.back().count == *physical) {
            ++runs.back().count;
        } else {
            runs.push_back(Mapping{std::uint64_t(logical), *physical, 1, false});
        }
        return 0;
    };
    // BLOCK_FLAG_READ_ONLY tells libext2fs that the callback changes no block numbers.
    // BLOCK_FLAG_DATA_ONLY keeps the map's own indirect blocks out of the runs.
    if (const errcode_t error = ext2fs_block_iterate3(m_fs, ino, BLOCK_FLAG_DATA_ONLY | BLOCK_FLAG_READ_ONLY, nullptr, visit, &walk))
        return fail(error);
    // The runs are sorted by logical block so that readFolder's walk, and the logical numbers it
    // records, follow the folder's order. The result is whatever checkOutsideSystemZone says of
    // these runs.
    std::sort(runs.begin(), runs.end(), [](const Mapping &one, const Mapping &other) { return one.logical < other.logical; });
    return checkOutsideSystemZone(ino, runs);
}

// Takes a name out of the one folder block that holds it, as the kernel
// does: merged into the entry before it, or marked unused when first. False
// when the name is not there (libext2fs then looks through the folder).
bool ExtVolume::eraseInBlock(Ino dir, std::uint64_t logical, std::string_view name, Ino ino)
{
    InodeBuffer inode(m_fs);
    // False rather than an error is returned in three cases: no block was recorded, the inode does
    // not read, or the folder is inline. In each case removeEntry falls back to ext2fs_unlink.
    if (logical == unknownBlock || readInode(dir, inode) || (inode.large().i_flags & EXT4_INLINE_DATA_FL))
        return false;
    blk64_t physical = 0;
    // Maps the recorded logical block through the folder's own map. A hole or a failed lookup
    // means the name cannot be here.
    if (ext2fs_bmap2(m_fs, dir, &inode.small(), nullptr, 0, logical, nullptr, &physical) || physical == 0)
        return false;
    const unsigned blockSize = m_fs->blocksize;
    std::vector<char> buffer(blockSize);
    if (ext2fs_read_dir_block4(m_fs, physical, buffer.data(), 0, dir))
        return false;
    // Tracks the entry just before the current one, since only that entry can absorb a removed
    // record.
    ext2_dir_entry *previous = nullptr;
    for (unsigned offset = 0; offset < blockSize;) {
        auto *entry = reinterpret_cast<ext2_dir_entry *>(buffer.data() + offset);
        unsigned length = 0;
        // A malformed length ends the search quietly with false. The caller then leaves the
        // removal to libext2fs instead of failing.
        if (ext2fs_get_rec_len(m_fs, entry, &length) || length < 8 || offset + length > blockSize)
            return false;
        const std::string_view entryName(entry->name, std::size_t(ext2fs_dirent_name_len(entry)));
        // Both the inode and the name must match, so an entry of the same name pointing elsewhere
        // is left alone.
        if (entry->inode == ino && entryName == name) {
            if (previous) {
                unsigned previousLength = 0;
                ext2fs_get_rec_len(m_fs, previous, &previousLength);
                // The previous record grows over the removed one, and the removed bytes become its
                // slack. For example, a 12-byte previous record and a 16-byte removed entry leave
                // a 28-byte record.
                ext2fs_set_rec_len(m_fs, previousLength + length, previous);
            } else {
                // The first entry in a block has nothing before it to merge into. It is marked
                // unused instead and keeps its length, so placeEntry can reuse the whole record.
                entry->inode = 0;
            }
            // True only if the block was written back. A failed write sends removeEntry on to
            // ext2fs_unlink.
            return ext2fs_write_dir_block4(m_fs, physical, buffer.data(), 0, dir) == 0;
        }
        previous = entry;
        offset += length;
    }
    return false;
}

// Returns the cached index for a folder, or builds and caches it. On failure it returns null and
// sets `error`. A returned pointer lives in m_names, so it is valid only until the next call that
// may clear or build the cache.
ExtVolume::Names *ExtVolume::names(Ino dir, int &error)
{
    error = 0;
    if (const auto found = m_names.find(dir); found != m_names.end())
        return &found->second;
    InodeBuffer inode(m_fs);
    if ((error = readInode(dir, inode)))
        return nullptr;
    // Anything not a folder gives ENOTDIR. When gone() reports the inode, ENOENT is given instead.
    if (!LINUX_S_ISDIR(inode.large().i_mode) || gone(dir, inode)) {
        error = gone(dir, inode) ? ENOENT : ENOTDIR;
        return nullptr;
    }
    // Once the total of indexed names passes indexedNamesMax, the whole cache is dropped before a
    // new folder is added. This bounds memory, but any Names pointer held from before now refers
    // to a destroyed element.
    if (m_indexedNames > indexedNamesMax) {
        m_names.clear();
        m_indexedNames = 0;
    }
    Names built;
    // This fallback callback is used only for folders that readFolder returns EINVAL for. Its
    // entries carry no block, so a later removal of one of these names goes through ext2fs_unlink.
    const auto visit = [](ext2_ino_t, int, ext2_dir_entry *entry, int, int, char *, void *data) -> int {
        auto &names = *static_cast<Names *>(data);
        const std::string name(entry->name, std::size_t(ext2fs_dirent_name_len(entry)));
        if (name == ".")
            return 0;
        if (name == "..") {
            names.parent = entry->inode;
            return 0;
        }
        names.entries[name] = Entry{name, entry->inode, typeOfExt2(ext2fs_dirent_file_type(entry))};
        return 0;
    };
    std::size_t read = 0;
    // EINVAL means the folder is left to libext2fs; any other error is passed to the caller.
    const int unread = readFolder(dir, inode, built, read);
    if (unread && unread != EINVAL) {
        error = unread;
        return nullptr;
    }
    if (unread == EINVAL) {
        if (const errcode_t failed = ext2fs_dir_iterate2(m_fs, dir, 0, nullptr, visit, &built)) {
            error = fail(failed);
            return nullptr;
        }
    }
    // Names counted as kept: a crafted folder may repeat one.
    m_indexedNames += built.entries.size();
    // The built index is moved into the cache, and a pointer to the stored copy is returned.
    return &m_names.emplace(dir, std::move(built)).first->second;
}

// Subtracts the folder's name count before erasing it, which keeps m_indexedNames equal to the sum
// over cached folders.
void ExtVolume::dropIndex(Ino dir)
{
    if (const auto found = m_names.find(dir); found != m_names.end()) {
        m_indexedNames -= found->second.entries.size();
        m_names.erase(found);
    }
}

std::size_t ExtVolume::indexedNames()
{
    // This method takes the mutex itself; the other accessors here run under a lock their caller
    // already holds.
    const std::lock_guard lock(m_mutex);
    return m_indexedNames;
}

// The caller must hold m_mutex. The name is checked first, so an invalid name fails the same way
// whether or not the folder is cached.
int ExtVolume::lookupLocked(Ino parent, std::string_view name, Entry &entry)
{
    if (const int error = checkName(name))
        return error;
    int error = 0;
    Names *folder = names(parent, error);
    if (!folder)
        return error;
    // The index is keyed by std::string, so the view is copied to look it up.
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
    // With metadata_csum, each folder block ends in a checksum tail. If the tail does not have its
    // expected shape, the block is refused (false) and the work goes to libext2fs. Otherwise,
    // placement stops before the tail.
    if (ext2fs_has_feature_metadata_csum(m_fs->super)) {
        const auto *tail = reinterpret_cast<const ext2_dir_entry_tail *>(block + blockSize - sizeof(ext2_dir_entry_tail));
        if (tail->det_reserved_zero1 != 0 || tail->det_rec_len != sizeof(ext2_dir_entry_tail) ||
            tail->det_reserved_name_len != EXT2_DIR_NAME_LEN_CSUM)
            return false;
        limit -= sizeof(ext2_dir_entry_tail);
    }
    // The header is 8 bytes and the total is rounded up to a multiple of 4. For example, a 5-byte
    // name needs 8 + 5 = 13, rounded to 16.
    const unsigned needed = (unsigned(name.size()) + 8 + 3) & ~3U;
    for (unsigned offset = 0; offset < limit;) {
        auto *entry = reinterpret_cast<ext2_dir_entry *>(block + offset);
        unsigned length = 0;
        if (ext2fs_get_rec_len(m_fs, entry, &length) || length < 8 || offset + length > limit)
            return false;
        // An entry in use keeps its own rounded size. An unused entry counts as 0, so its whole
        // record is free.
        const unsigned used = entry->inode ? (unsigned(ext2fs_dirent_name_len(entry)) + 8 + 3) & ~3U : 0;
        // If the slack fits, a used entry is cut down to its own size and the new entry takes the
        // rest. For example, a 40-byte record with a 3-byte name uses 12, which leaves 28 for a
        // 5-byte name that needs 16. An unused record is simply overwritten at its full length.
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
    // Returns 1 when the name was placed, 0 to hand the work to libext2fs, or a negated errno.
    InodeBuffer inode(m_fs);
    if (const int error = readInode(dir, inode))
        return -error;
    // Hash-indexed and inline-data folders are not placed into here; they are left to ext2fs_link.
    if (inode.large().i_flags & (EXT2_INDEX_FL | EXT4_INLINE_DATA_FL))
        return 0;
    const std::uint64_t blocks = EXT2_I_SIZE(&inode.small()) / m_fs->blocksize;
    if (blocks == 0)
        return 0;
    std::vector<char> buffer(m_fs->blocksize);
    // Returns 0 for a hole, a block that does not read, or a block without room, so the loop goes
    // on to the next block. A write failure returns a negated errno and stops. On success the hint
    // remembers the block that took the name.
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
        // The search starts at the hint and wraps around. For example, with 5 blocks and hint 3,
        // blocks 3, 4, 0, 1 and 2 are tried in that order.
        if (const int done = tryBlock((folder.hint + k) % blocks))
            return done;
    }
    // When every block is full, the folder gains a block. The inode is reread because expanding it
    // changed its size on disk, and then only the new last block is tried. If the size did not
    // grow, the result is 0.
    if (const errcode_t error = ext2fs_expand_dir(m_fs, dir))
        return -fail(error);
    if (const int error = readInode(dir, inode))
        return -error;
    const std::uint64_t grown = EXT2_I_SIZE(&inode.small()) / m_fs->blocksize;
    return grown > blocks ? tryBlock(grown - 1) : 0;
}

// The fast path runs only for folders whose index is cached. insert_or_assign reports a new key,
// so the count grows only for names not already indexed.
int ExtVolume::addEntry(Ino dir, std::string_view name, Ino ino, unsigned char type)
{
    const std::string text(name);
    if (const auto found = m_names.find(dir); found != m_names.end()) {
        const int placed = addToFolderBlock(dir, found->second, name, ino, type);
        if (placed < 0)
            return -placed;
        if (placed > 0) {
            // The stored block is the hint just set to the block that took the name, so a later
            // removal can find it at once.
            if (found->second.entries.insert_or_assign(text, Entry{text, ino, type, found->second.hint}).second)
                ++m_indexedNames;
            return 0;
        }
    }
    // Falls back to libext2fs. When libext2fs reports a full folder, the folder is grown once and
    // the link retried once.
    errcode_t error = ext2fs_link(m_fs, dir, text.c_str(), ino, ext2TypeOf(type));
    if (error == EXT2_ET_DIR_NO_SPACE) {
        error = ext2fs_expand_dir(m_fs, dir);
        if (!error)
            error = ext2fs_link(m_fs, dir, text.c_str(), ino, ext2TypeOf(type));
    }
    if (error)
        return fail(error);
    // The index is updated only if it is cached. The entry made here carries no block, so a later
    // removal goes through ext2fs_unlink.
    if (const auto found = m_names.find(dir); found != m_names.end()) {
        if (found->second.entries.insert_or_assign(text, Entry{text, ino, type}).second)
            ++m_indexedNames;
    }
    return 0;
}

int ExtVolume::removeEntry(Ino dir, std::string_view name, Ino ino)
{
    const std::string text(name);
    // unknownBlock is used when the folder or name is not indexed, which makes eraseInBlock return
    // false at once.
    std::uint64_t block = unknownBlock;
    if (const auto found = m_names.find(dir); found != m_names.end()) {
        if (const auto entry = found->second.entries.find(text); entry != found->second.entries.end())
            block = entry->second.block;
    }
    if (!eraseInBlock(dir, block, name, ino)) {
        if (const errcode_t error = ext2fs_unlink(m_fs, dir, text.c_str(), ino, 0))
            return fail(error);
    }
    // erase returns 1 or 0, so the count drops only for a name that was indexed.
    if (const auto found = m_names.find(dir); found != m_names.end())
        m_indexedNames -= found->second.entries.erase(text);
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
    // Unused slots are skipped. The first live entry with the name is rewritten. DIRENT_CHANGED
    // makes libext2fs write the block back, and DIRENT_ABORT ends the walk.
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
    // The callers look the name up in the index first, so a miss here means the folder's blocks
    // disagree with the index. This is reported as damage with EIO.
    if (!change.done)
        return corrupt("a name the folder's index holds is missing from the folder", dir, EIO);
    if (const auto found = m_names.find(dir); found != m_names.end()) {
        // try_emplace keeps an existing entry's block, so eraseInBlock can still go straight to
        // the name after the inode changes.
        const auto [entry, added] = found->second.entries.try_emplace(std::string(name));
        entry->second = Entry{std::string(name), ino, type, entry->second.block};
        m_indexedNames += added ? 1 : 0;
    }
    return 0;
}

int ExtVolume::setDotDot(Ino dir, Ino parent)
{
    struct Change {
        Ino parent;
        bool done = false;
    } change{parent};
    // DIRENT_FLAG_INCLUDE_EMPTY lets the callback see entries whose inode is 0 as well. The entry
    // is matched by a name that is exactly two dots.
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
        return corrupt("a folder without \"..\"", dir, EIO);
    // The cached parent follows the change, because within() climbs folders through it.
    if (const auto found = m_names.find(dir); found != m_names.end())
        found->second.parent = parent;
    return 0;
}

// The named inode must pass checkNamedInode before its attributes are returned. Each reply that
// hands out an inode adds one to its lookups count in m_uses.
int ExtVolume::lookup(Ino parent, std::string_view name, struct stat &out)
{
    const std::lock_guard lock(m_mutex);
    Entry entry;
    if (const int error = lookupLocked(parent, name, entry))
        return error;
    InodeBuffer inode(m_fs);
    if (const int error = readInode(entry.ino, inode))
        return error;
    if (const int damage = checkNamedInode(entry.ino, inode))
        return damage;
    fillStat(entry.ino, inode, out);
    ++m_uses[entry.ino].lookups;
    return 0;
}

int ExtVolume::makeNode(Ino parent, std::string_view name, mode_t mode, dev_t device, uid_t uid, gid_t gid,
                        struct stat &out)
{
    const std::lock_guard lock(m_mutex);
    // Folder, link and attribute blocks may need room that only a commit frees.
    if (const int error = startChange(smallCredits, 4))
        return error;
    Entry existing;
    // Any lookup result other than ENOENT ends the call: 0 becomes EEXIST, and errors pass
    // through. makeDirectory, makeSymlink and link follow the same rule.
    if (const int error = lookupLocked(parent, name, existing); error != ENOENT)
        return error ? error : EEXIST;
    // Folders and symbolic links are refused here with EINVAL, since makeDirectory and makeSymlink
    // build them.
    if (S_ISDIR(mode) || S_ISLNK(mode))
        return EINVAL;
    InodeBuffer inode(m_fs);
    Ino ino = 0;
    if (const int error = newInode(parent, mode, uid, gid, inode, ino))
        return error;
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        // A device number with major and minor both below 256 is kept in i_block[0] in the old
        // form. For example, major 8 and minor 1 give 0x0801. Otherwise i_block[1] holds the low
        // minor byte, the major shifted by 8, and the high minor bits shifted by 12. For example,
        // major 259 and minor 0 give 0x10300.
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
    // If the name cannot be added, the inode is undone: it gets no links and a deletion time, it
    // is rewritten, and inodeCounted takes it back out of the counts.
    if (const int error = addEntry(parent, name, ino, typeOfMode(mode))) {
        inode.large().i_links_count = 0;
        inode.large().i_dtime = std::uint32_t(now().tv_sec);
        writeInode(ino, inode);
        inodeCounted(ino, -1, false);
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
    // Folder, link and attribute blocks may need room that only a commit frees.
    if (const int error = startChange(smallCredits, 4))
        return error;
    Entry existing;
    if (const int error = lookupLocked(parent, name, existing); error != ENOENT)
        return error ? error : EEXIST;
    InodeBuffer folder(m_fs);
    if (const int error = readInode(parent, folder))
        return error;
    // A parent with no room for another link refuses with EMLINK before an inode or block is
    // taken.
    if (folderLinksFull(folder))
        return EMLINK;
    InodeBuffer inode(m_fs);
    Ino ino = 0;
    if (const int error = newInode(parent, S_IFDIR | (mode & 07777), uid, gid, inode, ino))
        return error;
    blk64_t block = 0;
    // The block is placed near the inode's goal. It is marked in use only after every write below
    // succeeds.
    if (const errcode_t error = ext2fs_new_block2(m_fs, ext2fs_find_inode_goal(m_fs, ino, &inode.small(), 0), nullptr, &block))
        return fail(error);
    // Two links: the name in the parent and the folder's own ".".
    inode.large().i_links_count = 2;
    // The inode is written before its folder block: the block's checksum
    // takes the inode's generation from the disk.
    if (const int error = writeInode(ino, inode))
        return error;
    ext2_extent_handle_t handle = nullptr;
    // Maps logical block 0 to the new block through the extent tree. The inode is then reread,
    // since the extent code rewrote it on disk, and its block count and size are set to one block.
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
    // The block is counted as in use only here, after all writes have succeeded.
    ext2fs_block_alloc_stats2(m_fs, block, +1);
    if (const int error = claimInode(ino, true))
        return error;
    // If the name cannot be added, the new inode is handed to discard and the error is returned.
    if (const int failed = addEntry(parent, name, ino, DT_DIR)) {
        discard(ino);
        return failed;
    }
    // The parent is reread because addEntry may have grown it on disk. Writing the copy read
    // earlier would undo that growth.
    if (const int failed = readInode(parent, folder))
        return failed;
    // The parent gains a link for the new folder's "..".
    addFolderLink(folder);
    stamp(folder, false, true, true);
    if (const int failed = writeInode(parent, folder))
        return failed;
    fillStat(ino, inode, out);
    ++m_uses[ino].lookups;
    // A new folder's index is known without reading it.
    Names fresh;
    fresh.parent = parent;
    // The fresh index holds no names, so m_indexedNames needs no change.
    m_names.emplace(ino, std::move(fresh));
    return 0;
}

int ExtVolume::makeSymlink(Ino parent, std::string_view name, std::string_view target, uid_t uid, gid_t gid,
                           struct stat &out)
{
    const std::lock_guard lock(m_mutex);
    // Folder, link and attribute blocks may need room that only a commit frees.
    if (const int error = startChange(smallCredits, 4))
        return error;
    Entry existing;
    if (const int error = lookupLocked(parent, name, existing); error != ENOENT)
        return error ? error : EEXIST;
    // The target must be non-empty and shorter than one block; either failure gives ENAMETOOLONG.
    if (target.empty() || target.size() >= m_fs->blocksize)
        return ENAMETOOLONG;
    InodeBuffer inode(m_fs);
    Ino ino = 0;
    if (const int error = newInode(parent, S_IFLNK | 0777, uid, gid, inode, ino))
        return error;
    ext2_inode_large &i = inode.large();
    i.i_size = std::uint32_t(target.size());
    // A target shorter than i_block's 60 bytes is stored in the inode itself. For example, a
    // 20-byte target is stored inline, while a 70-byte target takes a data block.
    if (target.size() < sizeof i.i_block) {
        std::memcpy(i.i_block, target.data(), target.size());
        if (const int error = writeInode(ino, inode))
            return error;
    } else {
        blk64_t block = 0;
        if (const errcode_t error = ext2fs_new_block2(m_fs, ext2fs_find_inode_goal(m_fs, ino, &inode.small(), 0), nullptr, &block))
            return fail(error);
        // The block is zeroed past the target and written straight through the I/O channel.
        std::vector<char> bytes(m_fs->blocksize, '\0');
        std::memcpy(bytes.data(), target.data(), target.size());
        errcode_t error = io_channel_write_blk64(m_fs->io, block, 1, bytes.data());
        if (ext2fs_has_feature_extents(m_fs->super)) {
            // An empty extent header is set up in i_block. eh_max is the room left after the
            // header, which with 12-byte header and extents is (60 - 12) / 12 = 4.
            i.i_flags |= EXT4_EXTENTS_FL;
            auto *header = reinterpret_cast<ext3_extent_header *>(i.i_block);
            header->eh_magic = ext2fs_cpu_to_le16(EXT3_EXT_MAGIC);
            header->eh_max = ext2fs_cpu_to_le16((sizeof i.i_block - sizeof *header) / sizeof(ext3_extent));
            // The inode with its empty tree is written first. After set_bmap has mapped logical 0
            // through the extent handle, the inode is reread so its buffer holds the new extent.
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
            // Without extents, the block goes in the first direct pointer.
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
    // The inode is claimed only once its data is in place. If the name then fails, the inode is
    // handed to discard.
    if (const int error = claimInode(ino, false))
        return error;
    if (const int error = addEntry(parent, name, ino, DT_LNK)) {
        discard(ino);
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
    // Folder, link and attribute blocks may need room that only a commit frees.
    if (const int error = startChange(smallCredits, 4))
        return error;
    Entry existing;
    if (const int error = lookupLocked(parent, name, existing); error != ENOENT)
        return error ? error : EEXIST;
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    ext2_inode_large &i = inode.large();
    // A folder refuses another name with EPERM. A gone inode gives ENOENT, and one at
    // EXT2_LINK_MAX gives EMLINK.
    if (LINUX_S_ISDIR(i.i_mode))
        return EPERM;
    if (gone(ino, inode))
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
        // If the name cannot be added, the count is put back and the inode rewritten.
        --i.i_links_count;
        writeInode(ino, inode);
        return error;
    }
    touch(parent);
    fillStat(ino, inode, out);
    ++m_uses[ino].lookups;
    return 0;
}

int ExtVolume::unlink(Ino parent, std::string_view name)
{
    // A unique_lock rather than a lock_guard, because freeInSteps takes the lock.
    std::unique_lock lock(m_mutex);
    if (const int error = startChange(smallCredits))
        return error;
    Entry entry;
    if (const int error = lookupLocked(parent, name, entry))
        return error;
    // Folders must go through removeDirectory.
    if (entry.type == DT_DIR)
        return EISDIR;
    if (const int error = removeEntry(parent, name, entry.ino))
        return error;
    touch(parent);
    bool release = false;
    // dropLink sets `release` when the inode should be freed. Freeing happens only after the name
    // is gone.
    if (const int error = dropLink(entry.ino, false, release))
        return error;
    if (release)
        freeInSteps(lock, entry.ino); // a failure stays with the volume, for the next sync to answer
    return 0;
}

int ExtVolume::removeDirectory(Ino parent, std::string_view name)
{
    std::unique_lock lock(m_mutex);
    if (const int error = startChange(smallCredits))
        return error;
    // "." is refused with EINVAL and ".." with ENOTEMPTY.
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
    // The index never holds "." or "..", so an empty index means an empty folder.
    if (!inside->entries.empty())
        return ENOTEMPTY;
    // Order matters: the name is removed first, then the parent loses the link from the folder's
    // "..", then the folder's own link is dropped.
    if ((error = removeEntry(parent, name, entry.ino)))
        return error;
    InodeBuffer folder(m_fs);
    if ((error = readInode(parent, folder)))
        return error;
    dropFolderLink(folder);
    stamp(folder, false, true, true);
    if ((error = writeInode(parent, folder)))
        return error;
    bool release = false;
    if ((error = dropLink(entry.ino, true, release)))
        return error;
    if (release)
        freeInSteps(lock, entry.ino); // a failure stays with the volume, for the next sync to answer
    return 0;
}

// Whether `folder` lies inside `outer` or is it.
int ExtVolume::within(Ino folder, Ino outer, bool &inside)
{
    // Climbs from `folder` through each cached "..". The walk stops at `outer` (inside), at the
    // root, or at a missing or self-pointing parent (not inside).
    inside = false;
    std::unordered_set<Ino> seen;
    for (Ino at = folder;;) {
        if (at == outer) {
            inside = true;
            return 0;
        }
        if (at == EXT2_ROOT_INO)
            return 0;
        // A ".." that leads round in a circle never reaches the root.
        if (!seen.insert(at).second)
            return corrupt("folders whose \"..\" form a loop", at);
        int error = 0;
        Names *up = names(at, error);
        if (!up)
            return error;
        if (up->parent == 0 || up->parent == at)
            return 0;
        at = up->parent;
    }
}

int ExtVolume::rename(Ino parent, std::string_view name, Ino newParent, std::string_view newName, unsigned flags,
                      uid_t uid, gid_t gid)
{
    std::unique_lock lock(m_mutex);
    // Folder, link and attribute blocks may need room that only a commit frees.
    if (const int error = startChange(smallCredits, 4))
        return error;
    // Unknown flags give EINVAL. RENAME_EXCHANGE is accepted only on its own and is handed to
    // exchange.
    if (flags & ~unsigned(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return EINVAL;
    if (flags & RENAME_EXCHANGE)
        return flags == RENAME_EXCHANGE ? exchange(parent, name, newParent, newName) : EINVAL;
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
    // Two names of the same inode: the rename succeeds and changes nothing.
    if (replacing && replaced.ino == moved.ino)
        return 0;
    if (replacing && (flags & RENAME_NOREPLACE))
        return EEXIST;
    const bool directory = moved.type == DT_DIR;
    // Only a move to another parent can put a folder under itself.
    if (directory && parent != newParent) {
        // No folder goes into itself or below itself.
        bool inside = false;
        if (const int error = within(newParent, moved.ino, inside))
            return error;
        if (inside)
            return EINVAL;
    }
    if (replacing) {
        // A folder over a non-folder gives ENOTDIR; a non-folder over a folder gives EISDIR. A
        // folder may replace only an empty folder.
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
    // Only a folder moving to another parent without replacing a folder adds a link to the new
    // parent, so only then is its room checked.
    if (directory && parent != newParent && !replacing) {
        InodeBuffer target(m_fs);
        if (const int error = readInode(newParent, target))
            return error;
        if (folderLinksFull(target))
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
    // A character-device inode is created and takes over the old name through replaceEntry.
    if (flags & RENAME_WHITEOUT) {
        // The old name turns into a whiteout in place, never missing.
        InodeBuffer whiteout(m_fs);
        Ino ino = 0;
        if (const int error = newInode(parent, S_IFCHR, uid, gid, whiteout, ino))
            return error;
        if (const int error = writeInode(ino, whiteout))
            return error;
        if (const int error = claimInode(ino, false))
            return error;
        if (const int error = replaceEntry(parent, name, ino, DT_CHR))
            return error;
    } else if (const int error = removeEntry(parent, name, moved.ino)) {
        return error;
    }
    // A folder moving between parents has its ".." repointed and takes one link from the old
    // parent. The new parent gains one unless a replaced folder's link is being reused.
    if (directory && parent != newParent) {
        if (const int error = setDotDot(moved.ino, newParent))
            return error;
        InodeBuffer folder(m_fs);
        if (const int error = readInode(parent, folder))
            return error;
        dropFolderLink(folder);
        writeInode(parent, folder);
        if (!replacing) {
            if (const int error = readInode(newParent, folder))
                return error;
            addFolderLink(folder);
            writeInode(newParent, folder);
        }
    }
    // With the same parent, the net effect is one link fewer. For example, if the parent has 5
    // links and one of its folders replaces another, it ends with 4. Across parents the drop and
    // the add cancel.
    if (replacing && directory) {
        // The replaced folder's ".." no longer counts for the new parent.
        InodeBuffer folder(m_fs);
        if (readInode(newParent, folder) == 0) {
            dropFolderLink(folder);
            writeInode(newParent, folder);
        }
        if (parent != newParent) {
            // ...but the moved folder's does.
            if (readInode(newParent, folder) == 0) {
                addFolderLink(folder);
                writeInode(newParent, folder);
            }
        }
    }
    InodeBuffer inode(m_fs);
    // The moved inode's change time is stamped.
    if (readInode(moved.ino, inode) == 0) {
        stamp(inode, false, false, true);
        writeInode(moved.ino, inode);
    }
    touch(parent);
    if (newParent != parent)
        touch(newParent);
    if (!replacing)
        return 0;
    bool release = false;
    // The replaced inode loses the link its name gave it, and is freed in steps if that was its
    // last.
    if (const int error = dropLink(replaced.ino, replaced.type == DT_DIR, release))
        return error;
    if (release)
        freeInSteps(lock, replaced.ino); // a failure stays with the volume, for the next sync to answer
    return 0;
}

// A name read into a listing earlier: still there and still the same inode,
// else ENOENT (its inode number may have gone to another file since).
int ExtVolume::stillListed(Ino folder, std::string_view name, Ino ino, struct stat *out)
{
    // The folder is looked up again under the lock. `out` is optional; when it is null, only the
    // check is made.
    const std::lock_guard lock(m_mutex);
    Entry entry;
    if (const int error = lookupLocked(folder, name, entry))
        return error;
    if (entry.ino != ino)
        return ENOENT;
    if (!out)
        return 0;
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    if (const int damage = checkNamedInode(ino, inode))
        return damage;
    fillStat(ino, inode, *out);
    ++m_uses[ino].lookups;
    return 0;
}

int ExtVolume::list(Ino folder, std::vector<Entry> &entries, Ino &parent)
{
    const std::lock_guard lock(m_mutex);
    // Only its access time may change: without room for it, it stays.
    startChange(smallCredits);
    int error = 0;
    Names *found = names(folder, error);
    if (!found)
        return error;
    entries.clear();
    entries.reserve(found->entries.size());
    for (const auto &[name, entry] : found->entries)
        entries.push_back(entry);
    // A folder with no ".." in its index reports itself as its parent.
    parent = found->parent ? found->parent : folder;
    InodeBuffer inode(m_fs);
    if ((error = readInode(folder, inode)))
        return error;
    // The folder's access time is updated, and the result of that update is returned.
    return accessed(folder, inode);
}

// RENAME_EXCHANGE: the two names swap their inodes at once; a folder that
// changes parent takes its ".." and its parent's link along.
int ExtVolume::exchange(Ino parent, std::string_view name, Ino newParent, std::string_view newName)
{
    // Both names must exist. When they name the same inode, nothing changes and 0 is returned.
    Entry one, other;
    if (const int error = lookupLocked(parent, name, one))
        return error;
    if (const int error = lookupLocked(newParent, newName, other))
        return error;
    if (one.ino == other.ino)
        return 0;
    if (parent != newParent) {
        // Each folder is checked against the folder it moves into, so neither can end up under
        // itself.
        for (const auto &[folder, entry] : {std::pair{newParent, one}, std::pair{parent, other}}) {
            bool inside = false;
            if (entry.type != DT_DIR)
                continue;
            if (const int error = within(folder, entry.ino, inside))
                return error;
            if (inside)
                return EINVAL;
        }
    }
    // Both names are rewritten in place, so neither name is ever missing.
    if (const int error = replaceEntry(newParent, newName, one.ino, one.type))
        return error;
    if (const int error = replaceEntry(parent, name, other.ino, other.type))
        return error;
    // Link counts move only when the parents differ and exactly one of the two is a folder. For
    // example, a folder in P swapped with a file in Q makes P lose one link and Q gain one.
    if (parent != newParent && (one.type == DT_DIR) != (other.type == DT_DIR)) {
        const Ino losing = one.type == DT_DIR ? parent : newParent;
        const Ino gaining = one.type == DT_DIR ? newParent : parent;
        InodeBuffer folder(m_fs);
        if (readInode(losing, folder) == 0) {
            dropFolderLink(folder);
            writeInode(losing, folder);
        }
        if (readInode(gaining, folder) == 0) {
            addFolderLink(folder);
            writeInode(gaining, folder);
        }
    }
    // Each folder that changed parent has its ".." pointed at its new parent.
    if (parent != newParent) {
        if (one.type == DT_DIR) {
            if (const int error = setDotDot(one.ino, newParent))
                return error;
        }
        if (other.type == DT_DIR) {
            if (const int error = setDotDot(other.ino, parent))
                return error;
        }
    }
    // Both inodes get a new change time.
    for (const Ino ino : {one.ino, other.ino}) {
        InodeBuffer inode(m_fs);
        if (readInode(ino, inode) == 0) {
            stamp(inode, false, false, true);
            writeInode(ino, inode);
        }
    }
    touch(parent);
    if (newParent != parent)
        touch(newParent);
    return 0;
}
