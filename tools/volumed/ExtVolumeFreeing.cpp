// Blocks and inodes freed as ext4 frees them: a file's blocks past a smaller
// size, and a file without names once nothing uses it, go a bounded step at
// a time, each step a transaction of its own and a consistent volume. Until
// the last step the inode is on the volume's orphan list, so that after a
// crash e2fsck or the kernel finishes the work; between steps the lock is
// let go of, so that calls on other files never wait for all of it.

#include "ExtVolumeInternals.h"

#include <ext2fs/ext3_extents.h>

using namespace volumed;

namespace {

// Extents a step frees at most, and logical blocks of a block-mapped file.
constexpr std::uint64_t extentsPerStep = 64;
constexpr std::uint64_t mappedBlocksPerStep = 128;

} // namespace

bool ExtVolume::releasable(Ino ino) const
{
    const auto use = m_uses.find(ino);
    return m_unlinked.count(ino) && (use == m_uses.end() || use->second.opens == 0);
}

void ExtVolume::waitUntilSettled(std::unique_lock<FairMutex> &lock, Ino ino)
{
    m_settled.wait(lock, [&] { return !m_busy.count(ino); });
}

void ExtVolume::markBusy(Ino ino) { m_busy.insert(ino); }

void ExtVolume::markSettled(Ino ino)
{
    m_busy.erase(ino);
    m_settled.notify_all();
}

// 1. Wait for any large change of the same inode. 2. Steps, each its own
// change: blocks past the size (all of them once the inode has no names and
// nothing has it open) freed. 3. In the last, the inode leaves the orphan
// list or, when nothing uses it any more, goes.
int ExtVolume::freeInSteps(std::unique_lock<FairMutex> &lock, Ino ino, std::uint64_t end)
{
    // 1.
    waitUntilSettled(lock, ino);
    // Another call may have freed it meanwhile, and its number may name a
    // new file by now: only an orphan of ours is worked on.
    if (std::find(m_orphans.begin(), m_orphans.end(), ino) == m_orphans.end())
        return 0;
    markBusy(ino);
    int result = 0;
    for (bool done = false; !done;) {
        // 2.
        if ((result = startChange(stepCredits)))
            break;
        InodeBuffer inode(m_fs);
        if ((result = readInode(ino, inode)))
            break;
        const bool all = releasable(ino);
        const std::uint64_t blockSize = m_fs->blocksize;
        const std::uint64_t keep = all ? 0 : (EXT2_I_SIZE(&inode.small()) + blockSize - 1) / blockSize;
        if ((result = freeStep(ino, inode, keep, std::max(end, keep), done)))
            break;
        // 3.
        if (done && all && !m_uses.count(ino)) {
            result = destroy(ino, inode);
            break;
        }
        if (done && all) {
            inode.large().i_size = 0;
            inode.large().i_size_high = 0;
        }
        if (done && !m_unlinked.count(ino))
            result = removeOrphan(ino, inode);
        if (const int error = writeInode(ino, inode); error && !result)
            result = error;
        if (result || done)
            break;
        lock.unlock();
        lock.lock();
    }
    markSettled(ino);
    return result;
}

// Blocks from `keep` on: for an extent-mapped file up to the extent that
// ends a step's share; for a block-mapped one a step's share of logical
// blocks below `end` (past which nothing should be mapped), the rest at
// once when that is passed.
int ExtVolume::freeStep(Ino ino, InodeBuffer &inode, std::uint64_t keep, std::uint64_t end, bool &done)
{
    done = true;
    if (!ext2fs_inode_has_valid_blocks2(m_fs, &inode.small()))
        return 0;
    blk64_t last = lastBlock;
    if (inode.large().i_flags & EXT4_EXTENTS_FL) {
        ext2_extent_handle_t handle = nullptr;
        if (const errcode_t error = ext2fs_extent_open2(m_fs, ino, &inode.small(), &handle))
            return fail(error);
        ext2fs_extent extent{};
        std::uint64_t counted = 0;
        errcode_t error = ext2fs_extent_goto(handle, keep);
        if (error == 0 || error == EXT2_ET_EXTENT_NOT_FOUND)
            error = ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &extent);
        while (error == 0) {
            if ((extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) && extent.e_lblk + extent.e_len > keep &&
                ++counted == extentsPerStep) {
                last = extent.e_lblk + extent.e_len - 1;
                done = false;
                break;
            }
            error = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
        }
        ext2fs_extent_free(handle);
        if (error && error != EXT2_ET_EXTENT_NO_NEXT && error != EXT2_ET_NO_CURRENT_NODE && error != EXT2_ET_EXTENT_NOT_FOUND)
            return fail(error);
    } else if (keep + mappedBlocksPerStep < end) {
        last = keep + mappedBlocksPerStep - 1;
        done = false;
    }
    // Blocks go: reads in flight finish first.
    const std::unique_lock freeing(m_freeing);
    if (const errcode_t error = punch(ino, inode, keep, last))
        return fail(error);
    return 0;
}

// The inode's last step: its attribute block, its place on the orphan list
// and its number go, with every mark of it kept here.
int ExtVolume::destroy(Ino ino, InodeBuffer &inode)
{
    ext2_inode_large &i = inode.large();
    const bool directory = LINUX_S_ISDIR(i.i_mode);
    if (const blk64_t attributes = ext2fs_file_acl_block(m_fs, &inode.small())) {
        __u32 count = 0;
        if (ext2fs_adjust_ea_refcount3(m_fs, attributes, nullptr, -1, &count, ino) == 0 && count == 0)
            ext2fs_block_alloc_stats2(m_fs, attributes, -1);
        ext2fs_file_acl_block_set(m_fs, &inode.small(), 0);
    }
    if (const int error = removeOrphan(ino, inode))
        return error;
    i.i_links_count = 0;
    i.i_dtime = std::uint32_t(now().tv_sec);
    i.i_size = 0;
    i.i_size_high = 0;
    if (const int error = writeInode(ino, inode))
        return error;
    inodeCounted(ino, -1, directory);
    m_unlinked.erase(ino);
    m_uses.erase(ino);
    dropIndex(ino);
    return 0;
}

// An inode made and never named, whose making failed half-way: it goes at
// once, with the one block it may have.
int ExtVolume::discard(Ino ino)
{
    InodeBuffer inode(m_fs);
    if (const int error = readInode(ino, inode))
        return error;
    bool done = false;
    if (const int error = freeStep(ino, inode, 0, 1, done))
        return error;
    return destroy(ino, inode);
}

// Newest first, as ext4 links them: the superblock names the first, each
// names the next in its deletion time.
int ExtVolume::addOrphan(Ino ino, InodeBuffer &inode)
{
    if (std::find(m_orphans.begin(), m_orphans.end(), ino) != m_orphans.end())
        return 0;
    inode.large().i_dtime = m_orphans.empty() ? 0 : m_orphans.front();
    m_fs->super->s_last_orphan = ino;
    ext2fs_mark_super_dirty(m_fs);
    m_orphans.insert(m_orphans.begin(), ino);
    m_changed = true;
    return 0;
}

// The one before it, or the superblock, names the one after it instead.
int ExtVolume::removeOrphan(Ino ino, InodeBuffer &inode)
{
    const auto at = std::find(m_orphans.begin(), m_orphans.end(), ino);
    if (at == m_orphans.end())
        return 0;
    const Ino next = std::next(at) == m_orphans.end() ? 0 : *std::next(at);
    if (at == m_orphans.begin()) {
        m_fs->super->s_last_orphan = next;
        ext2fs_mark_super_dirty(m_fs);
    } else {
        InodeBuffer before(m_fs);
        if (const int error = readInode(*std::prev(at), before))
            return error;
        before.large().i_dtime = next;
        if (const int error = writeInode(*std::prev(at), before))
            return error;
    }
    inode.large().i_dtime = 0;
    m_orphans.erase(at);
    m_changed = true;
    return 0;
}
