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
    m_savedQuarantine.reset();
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
    // 3.
    if (m_savedQuarantine) {
        m_volume.m_quarantine = std::move(m_savedQuarantine->first);
        m_volume.m_quarantined = m_savedQuarantine->second;
    }
    std::memcpy(&m_inode.large(), m_savedInode.data(), m_savedInode.size());
    if (changed)
        ext2fs_flush_icache(fs);
    m_counted.clear();
    m_savedQuarantine.reset();
}

void ExtVolume::blockCounted(ext2_filsys fs, blk64_t block, int inUse) { blocksCounted(fs, block, 1, inUse); }

void ExtVolume::blocksCounted(ext2_filsys fs, blk64_t block, blk_t count, int inUse)
{
    auto *self = static_cast<ExtVolume *>(fs->priv_data);
    if (self->m_rollingBack || self->m_countingRange || count == 0)
        return;
    self->noteCounted(block, count, inUse);
    blocksFreed(fs, block, count, inUse);
}

void ExtVolume::noteCounted(blk64_t block, blk_t count, int inUse)
{
    Undo *undo = m_undo;
    if (!undo)
        return;
    if (inUse < 0 && !undo->m_savedQuarantine)
        undo->m_savedQuarantine.emplace(m_quarantine, m_quarantined);
    undo->m_counted.push_back(Undo::Counted{block, count, inUse});
}

// libext2fs 1.47 tells the range callback a count of 0, so a range set
// aside or given back is counted here. Blocks set aside and never mapped
// go straight back: nothing on the disk maps them.
void ExtVolume::countRange(blk64_t block, blk_t count, int inUse)
{
    m_countingRange = true;
    ext2fs_block_alloc_stats_range(m_fs, block, count, inUse);
    m_countingRange = false;
    noteCounted(block, count, inUse);
}

void ExtVolume::setRecordBlockFault(std::function<bool()> refuse)
{
    const std::lock_guard lock(m_mutex);
    m_recordBlockFault = std::move(refuse);
}
