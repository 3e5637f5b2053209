#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ext2fs/ext2fs.h>

class VolumeBytes;

// The volume's own ext4 journal, written as the kernel's jbd2 writes it, so
// that e2fsck and the kernel's ext4 replay it after a crash. Each commit is
// one transaction: its descriptor and copies of the blocks, then (once they
// are on the disk) its commit block. The journal's superblock names the
// newest transaction only: the caller has put every earlier one in place
// and synced it before the next commit starts.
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
    // block each), on the disk when it returns. The image holds everything
    // the previous commit wrote in place, synced.
    int commit(const std::map<std::uint64_t, std::vector<unsigned char>> &blocks);

private:
    Journal(VolumeBytes &bytes, std::uint32_t blockSize) : m_bytes(bytes), m_blockSize(blockSize) {}

    int writeBlock(std::uint32_t position, const unsigned char *data);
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
    // Where the next transaction goes, and the span of the one the journal's
    // superblock names (empty when it names none).
    std::uint32_t m_next = 1;
    std::uint32_t m_keptStart = 0;
    std::uint32_t m_keptLength = 0;
    bool m_checksums = false;
    bool m_wide = false;
    std::uint32_t m_seed = 0;
    int m_recordedError = 0;
};
