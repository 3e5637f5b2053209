// Undoing a change to a file's blocks that failed half-way: libext2fs
// changes the extent tree step by step (a piece replaced, then others
// inserted, each insert perhaps splitting a node for a block the volume may
// not have), and stops at the step that fails. Everything such a change
// alters before the commit lives in memory: the records it wrote are held
// by the image channel, the blocks it took or freed are counted through the
// callbacks below, and the inode is the caller's. All of it goes back.

#include "ExtVolumeInternals.h"

#include "ImageChannel.h"

using namespace volumed;

namespace {

std::size_t inodeBytes(ext2_filsys fs)
{
    return std::max<std::size_t>(EXT2_INODE_SIZE(fs->super), sizeof(ext2_inode_large));
}

} // namespace

ExtVolume::Undo::Undo(ExtVolume &volume, InodeBuffer &inode) : m_volume(volume), m_inode(inode)
{
    m_volume.m_undo = this;
    start();
}

ExtVolume::Undo::~Undo()
{
    rollBack();
    ImageChannel::of(m_volume.m_fs->io).clearSavepoint();
    m_volume.m_undo = nullptr;
}

void ExtVolume::Undo::keep() { start(); }

void ExtVolume::Undo::start()
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(&m_inode.large());
    m_savedInode.assign(bytes, bytes + inodeBytes(m_volume.m_fs));
    m_counted.clear();
    ImageChannel::of(m_volume.m_fs->io).setSavepoint();
}

// 1. The held records as they were. 2. Each block taken is free again and
// each block freed taken again, newest first, without passing through the
// quarantine. 3. The quarantine and the inode as they were; libext2fs's
// cached copy of the inode goes.
void ExtVolume::Undo::rollBack()
{
    ext2_filsys fs = m_volume.m_fs;
    const bool changed = !m_counted.empty() ||
                         std::memcmp(m_savedInode.data(), &m_inode.large(), m_savedInode.size()) != 0;
    // 1.
    ImageChannel::of(fs->io).rollBackToSavepoint();
    // 2.
    m_volume.m_rollingBack = true;
    for (auto counted = m_counted.rbegin(); counted != m_counted.rend(); ++counted) {
        if (counted->count == 1)
            ext2fs_block_alloc_stats2(fs, counted->block, counted->inUse > 0 ? -1 : +1);
        else
            ext2fs_block_alloc_stats_range(fs, counted->block, counted->count, counted->inUse > 0 ? -1 : +1);
    }
    m_volume.m_rollingBack = false;
    // 3. Blocks freed since were in use before, so none of them was in the
    // quarantine then.
    for (const Counted &counted : m_counted) {
        if (counted.inUse < 0)
            m_volume.unquarantine(counted.block, counted.count);
    }
    std::memcpy(&m_inode.large(), m_savedInode.data(), m_savedInode.size());
    if (changed)
        ext2fs_flush_icache(fs);
    m_counted.clear();
}

// Takes the blocks from `start` off the quarantine, splitting the stretch
// they were merged into.
void ExtVolume::unquarantine(std::uint64_t start, std::uint64_t count)
{
    const std::uint64_t end = start + count;
    auto at = m_quarantine.upper_bound(start);
    if (at != m_quarantine.begin())
        --at;
    while (at != m_quarantine.end() && at->first < end) {
        const std::uint64_t from = at->first, to = at->first + at->second;
        if (to <= start) {
            ++at;
            continue;
        }
        at = m_quarantine.erase(at);
        if (from < start)
            m_quarantine.emplace(from, start - from);
        if (to > end)
            at = m_quarantine.emplace(end, to - end).first;
        m_quarantined -= std::min(to, end) - std::max(from, start);
    }
}

void ExtVolume::blockCounted(ext2_filsys fs, blk64_t block, int inUse) { blocksCounted(fs, block, 1, inUse); }

void ExtVolume::blocksCounted(ext2_filsys fs, blk64_t block, blk_t count, int inUse)
{
    auto *self = static_cast<ExtVolume *>(fs->priv_data);
    if (count > 0)
        self->touchedGroupsOf(block, count);
    if (self->m_rollingBack || self->m_countingRange || count == 0)
        return;
    self->noteCounted(block, count, inUse);
    blocksFreed(fs, block, count, inUse);
}

void ExtVolume::noteCounted(blk64_t block, blk_t count, int inUse)
{
    if (m_undo)
        m_undo->m_counted.push_back(Undo::Counted{block, count, inUse});
}

// libext2fs 1.47 tells the range callback a count of 0, so a range set
// aside or given back is counted here. Blocks set aside and never mapped
// go straight back: nothing on the disk maps them.
void ExtVolume::countRange(blk64_t block, blk_t count, int inUse)
{
    m_countingRange = true;
    ext2fs_block_alloc_stats_range(m_fs, block, count, inUse);
    m_countingRange = false;
    touchedGroupsOf(block, count);
    noteCounted(block, count, inUse);
}

void ExtVolume::setRecordBlockFault(std::function<bool()> refuse)
{
    const std::lock_guard lock(m_mutex);
    m_recordBlockFault = std::move(refuse);
}
