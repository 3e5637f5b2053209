/*
 * Writes the volume's metadata transactions into its internal jbd2 journal, in jbd2's on-disk
 * format. open checks the journal's inode and superblock and maps every journal block to a volume
 * block through the inode's block map. It then rewrites the in-memory superblock's feature fields
 * to match the volume. Each commit lays out one transaction: descriptor blocks with their tagged
 * copies, revoke blocks and a commit block, syncing before and after the commit block. It then
 * advances m_next and m_sequence and records in m_carried the volume blocks the log holds. When a
 * transaction would run past the journal's end, the caller's checkpoint runs and markEmpty resets
 * the log to start again at m_first. All writes go straight to VolumeBytes.
 */
#include "Journal.h"

#include "VolumeBytes.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace {

// jbd2's on-disk format: big-endian fields, these numbers.
constexpr std::uint32_t magic = 0xC03B3998U;
// Block types, stored in the third header word after the magic number.
constexpr std::uint32_t descriptorBlock = 1;
constexpr std::uint32_t commitBlock = 2;
constexpr std::uint32_t superV2 = 4;
constexpr std::uint32_t revokeBlock = 5;
// The 12-byte block header plus a 4-byte count of the bytes the revoke block uses.
constexpr std::size_t revokeHeader = 16;

constexpr std::uint32_t incompatRevoke = 0x1;
constexpr std::uint32_t incompat64Bit = 0x2;
constexpr std::uint32_t incompatAsyncCommit = 0x4;
constexpr std::uint32_t incompatCsumV2 = 0x8;
constexpr std::uint32_t incompatCsumV3 = 0x10;
// Any incompatible feature outside this set makes open refuse the journal.
constexpr std::uint32_t knownIncompat = incompatRevoke | incompat64Bit | incompatAsyncCommit | incompatCsumV2 | incompatCsumV3;
constexpr std::uint8_t crc32cType = 4;

// Tag flags, set per copy in a descriptor.
constexpr std::uint32_t tagEscaped = 0x1;
constexpr std::uint32_t tagSameUuid = 0x2;
constexpr std::uint32_t tagLast = 0x8;

// Where the superblock's fields lie.
constexpr std::size_t sbBlockSize = 0x0C, sbLength = 0x10, sbFirst = 0x14, sbSequence = 0x18, sbStart = 0x1C,
                      sbErrno = 0x20, sbCompat = 0x24, sbIncompat = 0x28, sbRoCompat = 0x2C, sbUuid = 0x30,
                      sbUsers = 0x40, sbChecksumType = 0x50, sbChecksum = 0xFC, sbSize = 0x400;

// A journal no longer than this is believed; mkfs makes at most 2^18 blocks.
constexpr std::uint64_t longestJournal = 1U << 22;

// Fields are big-endian, so the first byte is the most significant.
std::uint32_t get32(const unsigned char *at) { return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3]; }

void put32(unsigned char *at, std::uint32_t value)
{
    at[0] = std::uint8_t(value >> 24);
    at[1] = std::uint8_t(value >> 16);
    at[2] = std::uint8_t(value >> 8);
    at[3] = std::uint8_t(value);
}

void put64(unsigned char *at, std::uint64_t value)
{
    put32(at, std::uint32_t(value >> 32));
    put32(at + 4, std::uint32_t(value));
}

void putHeader(unsigned char *block, std::uint32_t type, std::uint32_t sequence)
{
    put32(block, magic);
    put32(block + 4, type);
    put32(block + 8, sequence);
}

// The kernel's jbd2 refuses a journal whose log is shorter.
constexpr std::uint64_t shortestJournal = 1024;

// Context for the block iterator. `where` receives the volume block for each journal index.
// firstBlock and volumeBlocks bound the block numbers accepted, and `bad` is set when any mapping
// falls outside them.
struct Mapping {
    std::vector<std::uint64_t> *where;
    std::uint64_t firstBlock;
    std::uint64_t volumeBlocks;
    bool bad = false;
};

// A negative (metadata) index, a zero block or one outside the volume's data blocks stops the
// walk. The vector grows with zeros, so indexes never visited read as 0, which open refuses as a
// hole.
int mapJournalBlock(ext2_filsys, blk64_t *block, e2_blkcnt_t index, blk64_t, int, void *data)
{
    auto &mapping = *static_cast<Mapping *>(data);
    if (index < 0 || std::uint64_t(index) >= longestJournal || *block == 0 || *block < mapping.firstBlock ||
        *block >= mapping.volumeBlocks) {
        mapping.bad = true;
        return BLOCK_ABORT;
    }
    if (mapping.where->size() <= std::uint64_t(index))
        mapping.where->resize(std::size_t(index) + 1, 0);
    (*mapping.where)[std::size_t(index)] = *block;
    return 0;
}

} // namespace

// Every field is input from outside and checked as the kernel's jbd2 checks
// it, in 64 bits: a journal the kernel would refuse is not written either.
std::unique_ptr<Journal> Journal::open(ext2_filsys fs, VolumeBytes &bytes)
{
    // A volume without the journal feature gets no Journal. Every other failure below throws
    // through refuse instead of returning.
    if (!ext2fs_has_feature_journal(fs->super))
        return nullptr;
    const auto refuse = [](const std::string &why) { throw std::runtime_error("the volume's journal " + why); };
    const auto number = [](std::uint64_t value) { return std::to_string(value); };
    if (fs->super->s_journal_inum == 0 || ext2fs_has_feature_journal_dev(fs->super))
        refuse("lies outside the volume, which this server does not handle");
    const ext2_ino_t ino = fs->super->s_journal_inum;
    ext2_inode inode{};
    if (ext2fs_read_inode(fs, ino, &inode) != 0)
        refuse("cannot be read");
    if (!LINUX_S_ISREG(inode.i_mode) || inode.i_links_count == 0)
        refuse("is not a file in use");
    std::unique_ptr<Journal> journal(new Journal(bytes, fs->blocksize));
    Mapping mapping{&journal->m_where, fs->super->s_first_data_block, ext2fs_blocks_count(fs->super)};
    // The walk is read-only and covers data blocks only. Journal block 0 is the journal's
    // superblock and must be mapped.
    if (ext2fs_block_iterate3(fs, ino, BLOCK_FLAG_READ_ONLY | BLOCK_FLAG_DATA_ONLY, nullptr, mapJournalBlock, &mapping) ||
        mapping.bad || journal->m_where.empty() || journal->m_where[0] == 0)
        refuse("cannot be read");

    std::vector<unsigned char> &super = journal->m_super;
    const unsigned char *plain = nullptr;
    const long got = bytes.read(journal->m_where[0] * fs->blocksize, fs->blocksize, &plain);
    if (got != long(fs->blocksize))
        refuse("cannot be read");
    super.assign(plain, plain + fs->blocksize);
    if (get32(&super[0]) != magic || get32(&super[4]) != superV2)
        refuse("is not one this server can write (jbd2 version 2 is)");
    if (get32(&super[sbBlockSize]) != fs->blocksize)
        refuse("has a block size other than the volume's");
    const std::uint32_t incompatible = get32(&super[sbIncompat]);
    if ((incompatible & ~knownIncompat) != 0 || get32(&super[sbRoCompat]) != 0)
        refuse("uses features this server does not handle");
    if ((incompatible & incompatCsumV2) && (incompatible & incompatCsumV3))
        refuse("claims two kinds of checksums at once");
    if (incompatible & (incompatCsumV2 | incompatCsumV3)) {
        if (super[sbChecksumType] != crc32cType)
            refuse("has checksums of an unknown kind");
        // The checksum is the crc32c of the first sbSize bytes with the checksum field zeroed,
        // seeded with ~0.
        std::vector<unsigned char> zeroed(super.begin(), super.begin() + sbSize);
        put32(&zeroed[sbChecksum], 0);
        if (get32(&super[sbChecksum]) != ext2fs_crc32c_le(~0U, zeroed.data(), sbSize))
            refuse("has a superblock whose checksum is wrong");
    }
    if (get32(&super[sbUsers]) > 1)
        refuse("is shared with other volumes, which this server does not handle");
    // The journal's file holds at least as many blocks as the journal
    // claims, every one of them mapped; its log has the room jbd2 needs.
    const std::uint64_t length = get32(&super[sbLength]);
    const std::uint64_t first = get32(&super[sbFirst]);
    const std::uint64_t sized = EXT2_I_SIZE(&inode) / fs->blocksize;
    if (length > sized)
        refuse("claims " + number(length) + " blocks, more than its file's size holds (" + number(sized) + ")");
    if (length > journal->m_where.size())
        refuse("claims " + number(length) + " blocks, more than its file has (" + number(journal->m_where.size()) + ")");
    for (std::uint64_t k = 0; k < length; ++k) {
        if (journal->m_where[k] == 0)
            refuse("has holes");
    }
    // Block 0 is the superblock, so the log must start at block 1 or later and before the end.
    // Example: length 1024 with first 1 gives 1024 - 1 + 1 = 1024 and is accepted; first 2 gives
    // 1023 and is refused.
    if (first < 1 || first >= length || length - first + 1 < shortestJournal)
        refuse("keeps its log from block " + number(first) + " of its " + number(length) + ", where jbd2 wants " +
               number(shortestJournal) + " blocks at least inside it");
    // Blocks of the file past the claimed length are not used.
    journal->m_where.resize(length);
    journal->m_length = std::uint32_t(length);
    journal->m_first = std::uint32_t(first);
    journal->m_next = std::uint32_t(first);
    journal->m_sequence = get32(&super[sbSequence]);
    // jbd2 keeps it negated; anything else is an error of no known kind.
    const std::int32_t recorded = std::int32_t(get32(&super[sbErrno]));
    // Example: a stored -5 becomes 5; 0 stays 0; a positive value, or one at or below -4096,
    // becomes EIO.
    journal->m_recordedError = recorded == 0 ? 0 : recorded < 0 && recorded > -4096 ? -recorded : EIO;
    // The features the kernel's ext4 sets when it mounts this volume.
    journal->m_checksums = ext2fs_has_feature_metadata_csum(fs->super);
    journal->m_wide = ext2fs_has_feature_64bit(fs->super);
    // The compat field is cleared, and incompat becomes revoke plus checksums v3 and 64-bit as the
    // volume has them, so async commit and checksums v2 are dropped. These changes reach the disk
    // only through writeSuper.
    std::uint32_t incompat = incompatRevoke;
    if (journal->m_checksums)
        incompat |= incompatCsumV3;
    if (journal->m_wide)
        incompat |= incompat64Bit;
    put32(&super[sbCompat], 0);
    put32(&super[sbIncompat], incompat);
    super[sbChecksumType] = journal->m_checksums ? crc32cType : 0;
    // Every block and tag checksum starts from the crc32c of the journal's 16-byte UUID.
    if (journal->m_checksums)
        journal->m_seed = ext2fs_crc32c_le(~0U, &super[sbUuid], 16);
    return journal;
}

std::uint32_t Journal::checksum(std::uint32_t seed, const unsigned char *data, std::size_t length) const
{
    return ext2fs_crc32c_le(seed, data, length);
}

// A checksummed tag holds the low block number, the flags, the high block number and a checksum.
// Without checksums, a tag is 12 bytes with a 64-bit block number or 8 bytes without one.
std::size_t Journal::tagSize() const
{
    if (m_checksums)
        return 16;
    return m_wide ? 12 : 8;
}

std::size_t Journal::tagsPerDescriptor() const
{
    const std::size_t tail = m_checksums ? 4 : 0;
    // This leaves room for the 12-byte header, the 16-byte UUID after the first tag and the 4-byte
    // tail. Example: 4096-byte blocks with checksums give (4096 - 32) / 16 = 254 tags.
    return (m_blockSize - 12 - 16 - tail) / tagSize();
}

std::size_t Journal::capacity() const
{
    const std::size_t room = m_length - m_first;
    // Descriptors and the commit block take their share.
    const std::size_t perDescriptor = tagsPerDescriptor();
    // This is the most copies one transaction can carry into an empty log. Example: length 1024,
    // first 1 and 254 tags per descriptor give room 1023, and 1023 - 1 - 1277/255 - 1 = 1016.
    return room - 1 - (room + perDescriptor) / (perDescriptor + 1) - 1;
}

int Journal::writeBlock(std::uint32_t position, const unsigned char *data)
{
    // `position` counts from the journal's start and is mapped through m_where. A short write
    // becomes EIO.
    const long wrote = m_bytes.write(m_where[position] * m_blockSize, data, m_blockSize);
    if (wrote < 0)
        return int(-wrote);
    return wrote == long(m_blockSize) ? 0 : EIO;
}

// A start of 0 marks the log as empty. The error field is cleared, so an error recorded earlier is
// not written back. The checksum covers sbSize bytes, with its own field zeroed first.
int Journal::writeSuper(std::uint32_t start)
{
    put32(&m_super[sbStart], start);
    put32(&m_super[sbSequence], m_sequence);
    put32(&m_super[sbErrno], 0);
    if (m_checksums) {
        put32(&m_super[sbChecksum], 0);
        put32(&m_super[sbChecksum], checksum(~0U, m_super.data(), sbSize));
    }
    return writeBlock(0, m_super.data());
}

void Journal::putTail(std::vector<unsigned char> &block) const
{
    // The checksum covers the whole block while its last 4 bytes are still zero, because callers
    // zero-fill the block first.
    if (m_checksums)
        put32(&block[m_blockSize - 4], checksum(m_seed, block.data(), m_blockSize));
}

std::size_t Journal::revokesPerBlock() const
{
    // Example: 4096-byte blocks, with checksums and 64-bit numbers, give (4096 - 16 - 4) / 8 = 509
    // revokes per block.
    return (m_blockSize - revokeHeader - (m_checksums ? 4 : 0)) / (m_wide ? 8 : 4);
}

std::size_t Journal::spanOf(std::size_t blocks, std::size_t revoked) const
{
    const std::size_t perDescriptor = tagsPerDescriptor();
    const std::size_t perRevoke = revokesPerBlock();
    // The total of descriptors, copies, revoke blocks and the commit block. Example: 300 blocks,
    // none revoked, 254 tags each: 2 + 300 + 0 + 1 = 303.
    return (blocks + perDescriptor - 1) / perDescriptor + blocks + (revoked + perRevoke - 1) / perRevoke + 1;
}

int Journal::markEmpty()
{
    // This is called only once nothing in the log needs replay, so m_carried is emptied. The
    // superblock write is synced; a negative sync result is negated.
    m_logged = false;
    m_carried.clear();
    if (const int error = writeSuper(0))
        return error;
    const int synced = m_bytes.sync();
    return synced < 0 ? -synced : synced;
}

// 1. Revoked: the blocks the log carries, this transaction included, that
// are free now. 2. Where the transaction goes: after the last, or, when it
// does not fit before the journal's end, at its start, once the caller's
// checkpoint is done and the journal emptied (nothing is revoked then).
// 3. Descriptors with the copies, the revoke records and, for a log that
// starts anew, the journal's superblock naming it; synced. 4. The commit
// block; synced.
int Journal::commit(const std::map<std::uint64_t, std::vector<unsigned char>> &blocks,
                    const std::map<std::uint64_t, std::uint64_t> &freed, const std::function<int()> &checkpoint)
{
    // An empty transaction writes nothing. One larger than capacity could never fit, even in an
    // empty log.
    if (blocks.empty())
        return 0;
    if (blocks.size() > capacity())
        return EFBIG;
    // 1.
    const auto isFreed = [&](std::uint64_t block) {
        // `freed` maps a first block to a count. The last range starting at or before `block`
        // covers it if block < start + count. Example: {100: 10} covers 105 but not 110.
        const auto after = freed.upper_bound(block);
        return after != freed.begin() && block < std::prev(after)->first + std::prev(after)->second;
    };
    std::vector<std::uint64_t> revoked;
    if (!freed.empty()) {
        // Revoking a block stops replay from writing its logged copies over the block, which is
        // now free. This transaction's own freed blocks are added unless they are already carried,
        // so none is listed twice.
        for (const std::uint64_t block : m_carried) {
            if (isFreed(block))
                revoked.push_back(block);
        }
        for (const auto &[block, bytes] : blocks) {
            if (!m_carried.count(block) && isFreed(block))
                revoked.push_back(block);
        }
    }
    // 2.
    if (m_logged && m_next + spanOf(blocks.size(), revoked.size()) > m_length) {
        if (checkpoint) {
            if (const int error = checkpoint())
                return error;
        }
        if (const int error = markEmpty())
            return error;
        revoked.clear();
    }
    // A transaction into an empty log starts at m_first, and the superblock is rewritten to name
    // it.
    const bool anew = !m_logged;
    const std::uint32_t start = anew ? m_first : m_next;

    // 3.
    const std::uint32_t sequence = m_sequence;
    std::uint32_t sequenceBytes = 0;
    // The sequence in big-endian bytes, which the tag checksum covers before the copy.
    put32(reinterpret_cast<unsigned char *>(&sequenceBytes), sequence);
    const std::size_t perDescriptor = tagsPerDescriptor();
    const std::size_t descriptors = (blocks.size() + perDescriptor - 1) / perDescriptor;
    std::vector<unsigned char> descriptor(m_blockSize);
    std::vector<unsigned char> copy(m_blockSize);
    std::uint32_t at = start;
    auto next = blocks.begin();
    for (std::size_t d = 0; d < descriptors; ++d) {
        std::fill(descriptor.begin(), descriptor.end(), 0);
        putHeader(descriptor.data(), descriptorBlock, sequence);
        // The descriptor's slot is taken first and written after its copies, once all its tags are
        // filled in.
        const std::uint32_t descriptorAt = at++;
        std::size_t offset = 12;
        for (std::size_t k = 0; k < perDescriptor && next != blocks.end(); ++k, ++next) {
            const auto &[block, bytes] = *next;
            copy.assign(bytes.begin(), bytes.end());
            // Only the first tag of each descriptor is followed by the UUID; the tags after it say
            // they share it.
            std::uint32_t flags = k == 0 ? 0 : tagSameUuid;
            // A copy that starts as a journal block would be read as one.
            if (get32(copy.data()) == magic) {
                put32(copy.data(), 0);
                flags |= tagEscaped;
            }
            // The flag marks the final tag of this descriptor, whether it ends the transaction or
            // the descriptor is full.
            if (std::next(next) == blocks.end() || k + 1 == perDescriptor)
                flags |= tagLast;
            unsigned char *tag = &descriptor[offset];
            put32(tag, std::uint32_t(block));
            if (m_checksums) {
                put32(tag + 4, flags);
                put32(tag + 8, std::uint32_t(block >> 32));
                const std::uint32_t sum = checksum(checksum(m_seed, reinterpret_cast<unsigned char *>(&sequenceBytes), 4),
                                                   copy.data(), m_blockSize);
                put32(tag + 12, sum);
            } else {
                // Without checksums, flags occupy the tag's last 16 bits after the block number,
                // and bytes 4 and 5 stay zero.
                tag[6] = std::uint8_t(flags >> 8);
                tag[7] = std::uint8_t(flags);
                if (m_wide)
                    put32(tag + 8, std::uint32_t(block >> 32));
            }
            offset += tagSize();
            if (k == 0) {
                std::memcpy(&descriptor[offset], &m_super[sbUuid], 16);
                offset += 16;
            }
            if (const int error = writeBlock(at++, copy.data()))
                return error;
        }
        putTail(descriptor);
        if (const int error = writeBlock(descriptorAt, descriptor.data()))
            return error;
    }
    for (std::size_t done = 0; done < revoked.size();) {
        std::fill(descriptor.begin(), descriptor.end(), 0);
        putHeader(descriptor.data(), revokeBlock, sequence);
        std::size_t offset = revokeHeader;
        for (std::size_t k = 0; k < revokesPerBlock() && done < revoked.size(); ++k, ++done) {
            if (m_wide) {
                put64(&descriptor[offset], revoked[done]);
                offset += 8;
            } else {
                put32(&descriptor[offset], std::uint32_t(revoked[done]));
                offset += 4;
            }
        }
        // Example: three 64-bit revokes fill 16 + 24 = 40 bytes, and 40 goes in the count.
        put32(&descriptor[12], std::uint32_t(offset));
        putTail(descriptor);
        if (const int error = writeBlock(at++, descriptor.data()))
            return error;
    }
    if (anew) {
        if (const int error = writeSuper(start))
            return error;
    }
    // The sync keeps the commit block from reaching the disk before the blocks it covers.
    if (const int synced = m_bytes.sync())
        return synced < 0 ? -synced : synced;

    // 4.
    std::vector<unsigned char> &commit = descriptor;
    std::fill(commit.begin(), commit.end(), 0);
    putHeader(commit.data(), commitBlock, sequence);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The commit time goes at bytes 48 and 56; with checksums, the checksum at byte 16 covers the
    // block while that field is still zero.
    put64(&commit[48], std::uint64_t(now.tv_sec));
    put32(&commit[56], std::uint32_t(now.tv_nsec));
    if (m_checksums)
        put32(&commit[16], checksum(m_seed, commit.data(), m_blockSize));
    if (const int error = writeBlock(at++, commit.data()))
        return error;
    if (const int synced = m_bytes.sync())
        return synced < 0 ? -synced : synced;
    // A failure before this point leaves m_next and m_sequence as they were.
    m_logged = true;
    m_next = at;
    ++m_sequence;
    for (const auto &[block, bytes] : blocks)
        m_carried.insert(block);
    // Blocks revoked here are not carried any more, so later commits do not revoke them again.
    for (const std::uint64_t block : revoked)
        m_carried.erase(block);
    return 0;
}
