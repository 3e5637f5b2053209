#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <ext2fs/ext2fs.h>

class VolumeBytes;

// The volume's own ext4 journal, written as the kernel's jbd2 writes it, so
// that e2fsck and the kernel's ext4 replay it after a crash. Each commit is
// one transaction: its descriptor and copies of the blocks, revoke records,
// then (once they are on the disk) its commit block. Transactions follow
// one another from where the journal's superblock says its log starts, and
// a replay writes them all in order, as jbd2's does; a block an earlier
// transaction carries that is freed since is revoked, so that no replay
// writes it over what the block holds now. When the log reaches the
// journal's end, it starts again from the journal's start, once what the
// caller keeps out of place is in place.
class Journal
{
public:
    // The volume's internal journal, read and checked (it is input from
    // outside); null when the volume has none. Throws std::runtime_error,
    // in words, on a journal this server cannot write.
    static std::unique_ptr<Journal> open(ext2_filsys fs, VolumeBytes &bytes);

    // The errno value of the error the journal's superblock recorded, or 0.
    // The next markEmpty clears it.
    int recordedError() const { return m_recordedError; }

    // The journal empty, with the features the kernel sets for this volume;
    // on the disk when it returns. Errno value or 0.
    int markEmpty();

    // Blocks one transaction may hold.
    std::size_t capacity() const;

    // One transaction of `blocks` (volume block number to its new bytes, a
    // block each), on the disk when it returns; `freed` (first block to
    // count) are the blocks freed since the last. The image holds
    // everything earlier transactions carry, synced, but what the caller
    // keeps out of place: `checkpoint` puts that in place, synced, before
    // the journal is emptied to start its log again.
    int commit(const std::map<std::uint64_t, std::vector<unsigned char>> &blocks,
               const std::map<std::uint64_t, std::uint64_t> &freed = {}, const std::function<int()> &checkpoint = {});

private:
    Journal(VolumeBytes &bytes, std::uint32_t blockSize) : m_bytes(bytes), m_blockSize(blockSize) {}

    // Journal blocks a transaction of `blocks` and `revoked` takes.
    std::size_t spanOf(std::size_t blocks, std::size_t revoked) const;
    std::size_t revokesPerBlock() const;
    int writeBlock(std::uint32_t position, const unsigned char *data);
    void putTail(std::vector<unsigned char> &block) const;
    int writeSuper(std::uint32_t start);
    std::uint32_t checksum(std::uint32_t seed, const unsigned char *data, std::size_t length) const;
    std::size_t tagSize() const;
    std::size_t tagsPerDescriptor() const;

    VolumeBytes &m_bytes;
    const std::uint32_t m_blockSize;
    // Where each of the journal's blocks lies on the volume.
    std::vector<std::uint64_t> m_where;
    std::vector<unsigned char> m_super;
    std::uint32_t m_first = 1;
    std::uint32_t m_length = 0;
    std::uint32_t m_sequence = 1;
    // Where the next transaction goes; whether the log holds any since the
    // journal was last emptied, and the blocks they carry.
    std::uint32_t m_next = 1;
    bool m_logged = false;
    std::unordered_set<std::uint64_t> m_carried;
    bool m_checksums = false;
    bool m_wide = false;
    std::uint32_t m_seed = 0;
    int m_recordedError = 0;
};
