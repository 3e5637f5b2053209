#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ext2fs/ext2fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "FairMutex.h"

class Journal;
class VolumeBytes;

// The ext4 file system of a vault, read and changed through libext2fs, with
// what a file server needs on top: a name index per folder (libext2fs finds a
// name by reading the whole folder), the kernel's references to inodes (an
// inode without names lives on while the kernel knows it or a file is open),
// and fsync as a durable point. We are the volume's only writer.
//
// Changes reach the disk as ext4's do with data=ordered: file data is
// written at once; the file system's records are held and, at a commit,
// journaled in ext4's own journal (jbd2) and then written in place, so that
// a crash at any moment leaves a volume that e2fsck or the kernel replays to
// the last commit. As jbd2 does, every change first makes sure that what it
// may add fits the journal's transaction (startChange, the one place a
// commit runs inside a call); work larger than that (freeing a large file's
// blocks, preallocating a large range) is done in steps, each a consistent
// volume, the inode on the orphan list until the last.
//
// libext2fs keeps no lock, so one mutex covers every call into it. File
// reads map their blocks under it and decrypt outside it; a change that
// frees blocks waits for the reads in flight first, so a read never returns
// another file's bytes. Between the steps of a large change the mutex is let
// go of, so that calls on other files go on; calls that change the same
// file's blocks wait for its last step.
//
// Every method returns 0 or a positive errno value (reads and writes: the
// byte count or a negated errno value).
class ExtVolume
{
public:
    using Ino = ext2_ino_t;

    static constexpr std::uint64_t unknownBlock = ~0ULL;

    struct Entry {
        std::string name;
        Ino ino = 0;
        unsigned char type = 0; // DT_*
        // The folder's block that holds the name, as far as we know.
        std::uint64_t block = unknownBlock;
    };

    // A volume not closed cleanly (or with errors, or a journal to replay)
    // is served only after e2fsck.
    struct NeedsCheck : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Whose the items show as: their stored owners (the volume served to
    // root), or all one account's (served to that account alone).
    struct Owners {
        bool asStored = true;
        uid_t uid = 0;
        gid_t gid = 0;
    };

    // Opens the volume for writing and marks it in use (not clean) on disk;
    // throws NeedsCheck or std::runtime_error.
    ExtVolume(io_manager manager, VolumeBytes &data, Owners owners);
    ~ExtVolume();
    ExtVolume(const ExtVolume &) = delete;
    ExtVolume &operator=(const ExtVolume &) = delete;

    // Frees what waits for its last user, marks the volume clean and writes
    // everything out. The volume is closed afterwards; no other call may be
    // in progress.
    int close();

    // Each successful lookup, make and link counts one kernel reference.
    int lookup(Ino parent, std::string_view name, struct stat &out);
    void forget(Ino ino, std::uint64_t count);
    int attributes(Ino ino, struct stat &out);
    // Whether a name a listing read earlier still names `ino`; with `out`,
    // its attributes, counted as a lookup.
    int stillListed(Ino folder, std::string_view name, Ino ino, struct stat *out);
    // `fields` are FUSE's FUSE_SET_ATTR_* bits.
    int setAttributes(Ino ino, const struct stat &wanted, int fields, struct stat &out);
    int readLink(Ino ino, std::string &target);

    int makeNode(Ino parent, std::string_view name, mode_t mode, dev_t device, uid_t uid, gid_t gid, struct stat &out);
    int makeDirectory(Ino parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid, struct stat &out);
    int makeSymlink(Ino parent, std::string_view name, std::string_view target, uid_t uid, gid_t gid, struct stat &out);
    int link(Ino ino, Ino parent, std::string_view name, struct stat &out);
    int unlink(Ino parent, std::string_view name);
    int removeDirectory(Ino parent, std::string_view name);
    // `flags`: RENAME_NOREPLACE, RENAME_EXCHANGE, RENAME_WHITEOUT (whose
    // whiteout is made as `uid` and `gid`'s) or 0.
    int rename(Ino parent, std::string_view name, Ino newParent, std::string_view newName, unsigned flags, uid_t uid,
               gid_t gid);

    // An open file or folder counts as a user of its inode until released.
    // `truncate` (O_TRUNC) empties a file; `accessDue` tells whether the next
    // read stamps the access time.
    // `privileged`: the caller may keep set-ID bits (CAP_FSETID); an O_TRUNC
    // open by another clears them, as the kernel does.
    int open(Ino ino, bool directory, bool truncate = false, bool *accessDue = nullptr, bool privileged = true);
    void release(Ino ino);

    long read(Ino ino, std::uint64_t offset, std::size_t size, char *into);
    // `whole`: all of it or ENOSPC, never a shorter write for want of room
    // (the kernel turns a short direct write into EIO).
    long write(Ino ino, std::uint64_t offset, const char *data, std::size_t size, bool whole = false);
    // fallocate: preallocation (FALLOC_FL_KEEP_SIZE or not), FALLOC_FL_PUNCH_HOLE
    // and FALLOC_FL_ZERO_RANGE, as ext4 does them.
    int allocate(Ino ino, int mode, std::uint64_t offset, std::uint64_t length);
    // copy_file_range: the byte count copied or a negated errno.
    long copyRange(Ino from, std::uint64_t fromOffset, Ino to, std::uint64_t toOffset, std::size_t length);
    // Where SEEK_DATA or SEEK_HOLE lands from `offset`, or a negated errno.
    long long seekData(Ino ino, std::uint64_t offset, int whence);
    // Everything written so far reaches the image file's disk.
    int sync();
    // A sync when anything was written since the last one: the server's
    // regular commit, so that what no program synced is not at risk longer.
    int commit();
    // Records waiting for a commit, in blocks; how many a commit may hold.
    std::size_t heldBlocks() const;
    std::size_t journalCapacity() const;
    // Commits whose records went in place without the journal's protection
    // on a volume that has one: none, unless a change outgrew its credits.
    std::size_t unprotectedCommits() const { return m_unprotectedCommits; }

    // Extended attributes: user.*, trusted.* and security.* names, as ext4
    // keeps them. `flags`: XATTR_CREATE, XATTR_REPLACE or 0. A listing is the
    // names, each ended by a NUL; `trusted` names go only to the privileged.
    int getAttribute(Ino ino, const std::string &name, std::string &value);
    int setAttribute(Ino ino, const std::string &name, std::string_view value, int flags);
    int removeAttribute(Ino ino, const std::string &name);
    int listAttributes(Ino ino, bool trusted, std::string &names);

    // The folder's entries without "." and "..", and its parent; a listing
    // stamps the folder's access time when due.
    int list(Ino folder, std::vector<Entry> &entries, Ino &parent);
    int statistics(struct statvfs &out);
    // How many names the folder indexes hold now.
    std::size_t indexedNames();

    static constexpr std::size_t nameMax = 255;

    // A test's way to fail the blocks libext2fs takes for the volume's
    // records (extent-tree, folder, attribute and link blocks) one by one,
    // as a full volume fails them: `refuse` is asked before each.
    void setRecordBlockFault(std::function<bool()> refuse);

private:
    struct Names {
        Ino parent = 0;
        std::uint64_t hint = 0; // the block that took the last new name
        std::unordered_map<std::string, Entry> entries;
    };
    struct Use {
        std::uint64_t lookups = 0;
        std::uint32_t opens = 0;
    };
    // An inode as the volume stores it: as large as the volume's inodes,
    // which may be as large as a block; never less than the large inode
    // structure, whose fields past 128 bytes are read as zeros when absent.
    class InodeBuffer
    {
    public:
        explicit InodeBuffer(ext2_filsys fs);
        InodeBuffer(const InodeBuffer &) = delete;
        InodeBuffer &operator=(const InodeBuffer &) = delete;

        ext2_inode_large &large() { return *reinterpret_cast<ext2_inode_large *>(m_data); }
        ext2_inode &small() { return *reinterpret_cast<ext2_inode *>(m_data); }
        void clear();

    private:
        // Most volumes' inodes fit here; larger ones are on the heap.
        alignas(8) unsigned char m_inline[512];
        std::unique_ptr<unsigned char[]> m_heap;
        unsigned char *m_data = m_inline;
        std::size_t m_size = 0;
    };

    // The errno value of a libext2fs failure; one that says the volume
    // itself failed, or is damaged (EUCLEAN, logged), keeps it from being
    // marked clean.
    int fail(errcode_t error);
    // `what` is a fixed text: each kind of damage is logged once. Answers
    // `number`, EUCLEAN or EIO.
    int corrupt(const char *what, Ino ino, int number = EUCLEAN);
    // The error in the superblock, as ext4 records it; written with it.
    void recordError(Ino ino, int number);
    // Before a change, under the lock and before it reads anything it will
    // change: room in the journal's transaction for the `credits` records
    // it may add (a commit first when they would not fit, or when the held
    // records fill a quarter of the journal already), and `blocks` new
    // blocks where only a commit can free them. A failed commit has stopped
    // every change: its error, as ext4 stops once its journal failed.
    int startChange(std::size_t credits, std::uint64_t blocks = 0);
    // Records the next commit may write: those held, and the bitmaps and
    // descriptors of the groups changed since the last commit, which
    // libext2fs writes only when it flushes.
    std::size_t pendingRecords() const;
    // Every group a block is taken from or given back to has records for
    // the next commit.
    void touchedGroupsOf(std::uint64_t block, std::uint64_t count);
    void inodeCounted(Ino ino, int delta, bool directory);
    // The commit, under the lock: see ExtVolumeCommit.cpp.
    int commitLocked();
    int writeRecords();
    int checkpointSuperblock();
    bool recordsWaiting() const;
    // A write of the volume's records failed: the volume takes no more
    // changes and is never marked clean.
    int broken(int error);
    void keepSuperblockUnlessChanged();
    int syncImage();
    bool hasExtraTimes(InodeBuffer &inode) const;
    int readInode(Ino ino, InodeBuffer &inode);
    int zeroTail(Ino ino, InodeBuffer &inode, std::uint64_t size);
    // A new size. Blocks past a smaller one are freed by freeInSteps, which
    // the caller runs once it is done with the inode: the inode is then
    // on the orphan list and marked busy.
    int resize(Ino ino, InodeBuffer &inode, std::uint64_t size);
    struct Mapping;
    int map(Ino ino, InodeBuffer &inode, std::uint64_t first, std::uint64_t count, std::vector<Mapping> &runs);
    errcode_t punch(Ino ino, InodeBuffer &inode, blk64_t first, blk64_t last);
    int punchBytes(Ino ino, InodeBuffer &inode, std::uint64_t from, std::uint64_t to);
    int zeroBytes(Ino ino, InodeBuffer &inode, std::uint64_t from, std::uint64_t to);
    // Volume blocks set aside for a file, not yet mapped.
    struct Run {
        std::uint64_t physical = 0;
        std::uint64_t count = 0;
    };
    // Where new blocks go, and whether that is right after the file's last.
    struct Goal {
        std::uint64_t block = 0;
        bool continuing = false;
    };
    Goal goalFor(Ino ino, InodeBuffer &inode, std::uint64_t logical);
    // Free blocks that a change may take now: neither held back since they
    // were freed nor kept for marking preallocated blocks written.
    std::uint64_t freeBlocks() const;
    // `longest`, when given, learns the longest free stretch a failed
    // search passed.
    bool freeStretch(blk64_t goal, bool fixed, std::uint64_t least, std::uint64_t most, blk64_t &start,
                     blk64_t &length, std::uint64_t *longest = nullptr);
    int reserveBlocks(Goal goal, std::uint64_t count, std::vector<Run> &runs);
    void unreserveBlocks(const std::vector<Run> &runs);
    errcode_t mapBlocks(ext2_extent_handle_t handle, InodeBuffer &inode, std::uint64_t logical, std::uint64_t physical,
                        std::uint64_t count, bool unwritten);
    errcode_t markExtents(ext2_extent_handle_t handle, std::uint64_t logical, std::uint64_t count, bool unwritten);
    // A change to a file's blocks that completes or leaves nothing behind:
    // unless kept, the records libext2fs wrote, the blocks taken and freed
    // and the file's inode go back to what they were when it began (or
    // when it was last kept). Only file data written in place stays.
    class Undo
    {
    public:
        Undo(ExtVolume &volume, InodeBuffer &inode);
        ~Undo();
        Undo(const Undo &) = delete;
        Undo &operator=(const Undo &) = delete;
        // What was done so far stays; a later failure goes back to here.
        void keep();
        // Back to where it began or was last kept.
        void rollBack();

    private:
        friend class ExtVolume;
        struct Counted {
            blk64_t block;
            blk_t count;
            int inUse;
        };
        void start();

        ExtVolume &m_volume;
        InodeBuffer &m_inode;
        std::vector<unsigned char> m_savedInode;
        // Blocks taken (+1) and freed (-1), in order.
        std::vector<Counted> m_counted;
    };
    int preallocate(Ino ino, InodeBuffer &inode, std::uint64_t first, std::uint64_t count, std::uint64_t &reached,
                    Undo *each, std::size_t pieces);
    int allocateStep(Ino ino, InodeBuffer &inode, int mode, std::uint64_t from, std::uint64_t to, std::uint64_t offset,
                     std::uint64_t end, std::uint64_t &reached, Undo &undo);
    int markUnwritten(Ino ino, InodeBuffer &inode, std::uint64_t first, std::uint64_t count);
    int grow(Ino ino, InodeBuffer &inode, std::uint64_t size, std::uint64_t larger);
    std::uint64_t largestFile(InodeBuffer &inode) const;
    long writePiece(Ino ino, std::uint64_t offset, const char *data, std::size_t size, bool whole);
    long writeExtents(Ino ino, InodeBuffer &inode, std::uint64_t offset, const char *data, std::size_t size, bool whole);
    long writeThroughLibrary(Ino ino, std::uint64_t offset, const char *data, std::size_t size);
    int writeInode(Ino ino, InodeBuffer &inode);
    void fillStat(Ino ino, InodeBuffer &inode, struct stat &out);
    void stamp(InodeBuffer &inode, bool access, bool modify, bool change);
    bool accessDue(InodeBuffer &inode) const;
    bool gone(Ino ino, InodeBuffer &inode) const;
    int accessed(Ino ino, InodeBuffer &inode);
    int attributesChanged(Ino ino);
    int withAttributes(Ino ino, const std::string *name, const std::function<int(ext2_xattr_handle *)> &work);
    int touch(Ino dir);
    Names *names(Ino dir, int &error);
    int readFolder(Ino dir, InodeBuffer &inode, Names &names, std::size_t &count);
    int mappedBlocks(Ino ino, std::uint64_t blocks, std::vector<Mapping> &runs);
    bool eraseInBlock(Ino dir, std::uint64_t logical, std::string_view name, Ino ino);
    bool placeEntry(char *block, std::string_view name, Ino ino, unsigned char type);
    int addToFolderBlock(Ino dir, Names &folder, std::string_view name, Ino ino, unsigned char type);
    int addEntry(Ino dir, std::string_view name, Ino ino, unsigned char type);
    int removeEntry(Ino dir, std::string_view name, Ino ino);
    int replaceEntry(Ino dir, std::string_view name, Ino ino, unsigned char type);
    int setDotDot(Ino dir, Ino parent);
    int within(Ino folder, Ino outer, bool &inside);
    int exchange(Ino parent, std::string_view name, Ino newParent, std::string_view newName);
    int newInode(Ino parent, mode_t mode, uid_t uid, gid_t gid, InodeBuffer &inode, Ino &ino);
    bool stillInUse(Ino ino);
    int claimInode(Ino ino, bool directory);
    // One name of `ino` went. True in `release` when its blocks, or the
    // inode itself, can go now: freeInSteps frees them.
    int dropLink(Ino ino, bool directory, bool &release);
    // Whether an inode without names lets go of its blocks now (nothing
    // has it open) and of itself (nothing uses it at all).
    bool releasable(Ino ino) const;
    // Frees, a bounded step at a time, the blocks of `ino` past its size
    // (all of them for an inode without names that nothing has open) and,
    // for one that nothing uses, the inode; between steps `lock` is let go
    // of. The inode stays on the orphan list until its last step, so that
    // a crash in between is finished by the next check.
    // `end`: the size in blocks before a truncation, past which a
    // block-mapped file maps nothing.
    int freeInSteps(std::unique_lock<FairMutex> &lock, Ino ino, std::uint64_t end = 0);
    // One step: blocks freed from `ino` past block `keep`, as many as one
    // transaction holds; `done` once none are left.
    int freeStep(Ino ino, InodeBuffer &inode, std::uint64_t keep, std::uint64_t end, bool &done);
    // The inode's own last step: its attribute block and its number go.
    int destroy(Ino ino, InodeBuffer &inode);
    int discard(Ino ino);
    // The volume's orphan list, kept as ext4 keeps it: a chain from the
    // superblock through the inodes' deletion times, newest first.
    int addOrphan(Ino ino, InodeBuffer &inode);
    int removeOrphan(Ino ino, InodeBuffer &inode);
    // Calls that change a file's blocks wait while a large change of the
    // same file is between two of its steps.
    void waitUntilSettled(std::unique_lock<FairMutex> &lock, Ino ino);
    void markBusy(Ino ino);
    void markSettled(Ino ino);
    int checkName(std::string_view name) const;
    int lookupLocked(Ino parent, std::string_view name, Entry &entry);

    ext2_filsys m_fs = nullptr;
    std::unique_ptr<Journal> m_journal;
    bool m_broken = false;
    // The errno value of the first failed sync of the image, kept for every
    // later sync: the disk reports a failure once, and what was written
    // before it may never have arrived.
    int m_syncError = 0;
    VolumeBytes &m_data;
    const Owners m_owners;
    FairMutex m_mutex;
    // Held shared by reads outside m_mutex, exclusively to free blocks.
    std::shared_mutex m_freeing;
    std::unordered_map<Ino, Names> m_names;
    std::size_t m_indexedNames = 0;
    // The volume's own records (superblocks, descriptors, bitmaps, inode
    // tables, the journal), as sorted runs that never touch.
    std::vector<Run> m_systemZone;
    // The kinds of damage logged so far.
    std::unordered_set<std::string> m_damageLogged;
    std::unordered_map<Ino, Use> m_uses;
    // Inodes whose last name went, still used by the kernel or an open
    // file: their count of 0 is written and they are orphans. Their blocks
    // go once no file has them open, the inodes once nothing uses them.
    std::unordered_set<Ino> m_unlinked;
    // Anything written since the last commit.
    bool m_changed = false;
    // The volume's orphan list in its order, newest first: inodes without
    // names still in use, and inodes whose blocks past their size are being
    // freed, so that e2fsck or the kernel finishes either after a crash.
    std::vector<Ino> m_orphans;
    // Inodes between two steps of a large change, and their last step told.
    std::unordered_set<Ino> m_busy;
    std::condition_variable_any m_settled;
    // Block groups whose bitmaps or descriptor changed since the last commit.
    std::unordered_set<std::uint64_t> m_touchedGroups;
    std::size_t m_unprotectedCommits = 0;
    // The superblock as the last transaction carried it, while the one in
    // place is older.
    std::vector<unsigned char> m_superblockInJournal;
    // Blocks freed since the last commit (start to count, merged): free in
    // the counts, but kept from every allocation until the commit has put
    // their freeing on the disk, so that no other file's data lands in a
    // block that a file on the disk still maps.
    std::map<std::uint64_t, std::uint64_t> m_quarantine;
    std::uint64_t m_quarantined = 0;
    // Blocks kept free for the extent-tree blocks that marking preallocated
    // blocks written may need, as ext4 keeps them: a write into a
    // preallocated range never fails for want of room.
    std::uint64_t m_keptForTrees = 0;
    // Set while marking preallocated blocks written (and punching, which
    // ext4 never lets fail): their extent-tree blocks may come out of the
    // room kept for them. Every other record block takes ordinary room.
    bool m_mayTakeKeptRoom = false;
    std::function<bool()> m_recordBlockFault;
    // The change in progress that can be undone, and whether it is being.
    Undo *m_undo = nullptr;
    bool m_rollingBack = false;
    bool m_countingRange = false;
    // Every block taken or freed passes here: counted for the undo, then
    // a freed one is quarantined.
    static void blockCounted(ext2_filsys fs, blk64_t block, int inUse);
    static void blocksCounted(ext2_filsys fs, blk64_t block, blk_t count, int inUse);
    void noteCounted(blk64_t block, blk_t count, int inUse);
    void unquarantine(std::uint64_t start, std::uint64_t count);
    // Blocks set aside for a file (`inUse` +1) or given back unmapped (-1).
    void countRange(blk64_t block, blk_t count, int inUse);
    static void blocksFreed(ext2_filsys fs, blk64_t block, blk_t count, int inUse);
    void releaseQuarantine();

    // Features this server does not serve, in words; empty when none.
    std::string refusedFeatures() const;
    // Why the volume needs a check before it is served (its own records
    // marked free or under the journal, a file's blocks misplaced, an error
    // its journal recorded, a root that is no folder, orphans left to
    // release); empty when it does not. Learns where the volume's own
    // records lie (the system zone), and marks damage on the volume.
    std::string pendingCheck();
    std::string rootDamage();
    std::string fileBlocksDamage(Ino &where);
    bool inSystemZone(std::uint64_t first, std::uint64_t count) const;
    // Blocks of a file that lie on the volume's own records: EUCLEAN.
    int checkOutsideSystemZone(Ino ino, const std::vector<Mapping> &runs);
    // A free stretch that reaches into the system zone: the zone's blocks
    // are marked in use (the bitmap lied) and true, to search again.
    bool keepOffSystemZone(std::uint64_t start, std::uint64_t length);
    static errcode_t pickBlock(ext2_filsys fs, blk64_t goal, blk64_t *block);
    // Set-ID bits the account may not keep on `inode` (served to one account,
    // on an item that another owns on disk).
    mode_t setIdsNotKept(InodeBuffer &inode, mode_t mode) const;
    // Set-ID bits that a change by an unprivileged caller clears, as the
    // kernel clears them: true when any was set.
    static bool clearSetIds(InodeBuffer &inode);
    // A folder's count of links to it from its subfolders, as ext4 keeps it:
    // beyond what a count holds it stays at 1 (dir_nlink) where ext4 lets it.
    bool countsManyLinks(InodeBuffer &folder) const;
    bool folderLinksFull(InodeBuffer &folder) const;
    void addFolderLink(InodeBuffer &folder) const;
    static void dropFolderLink(InodeBuffer &folder);
    // Damage ext4 refuses on an inode met through a name: EUCLEAN or 0.
    int checkNamedInode(Ino ino, InodeBuffer &inode);
    // An attribute block shared by no inode, or by more than ext4 ever
    // shares one: EUCLEAN.
    int checkAttributeBlock(Ino ino, InodeBuffer &inode);
    // A folder's index let go of, its names no longer counted.
    void dropIndex(Ino dir);
};
