// libFuzzer target: a small volume, mutated, opened by the volume server's
// code, worked on as programs do (VolumeExplorer.h) with its commits, its
// journal's log taken round its end, and closed. scripts/fuzz-volume runs it with clang's libFuzzer; every build
// runs its seeds once (fuzz_replay.cpp). Both under AddressSanitizer and
// UndefinedBehaviorSanitizer.

#include "VolumeFuzzing.h"

#include "ImageChannel.h"
#include "VolumeBytes.h"
#include "VolumeExplorer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t largestVolume = 16 << 20;
// The journal walk's rounds, and the links each round makes. Taking the log
// round the journal's end (1024 blocks at least, as jbd2 wants) takes tens
// of rounds: only volumes of 1 KiB blocks, whose rounds cost least, go on
// until it has, so that the rest keep the fuzzer fast.
constexpr int journalRounds = 8;
constexpr int roundsToTheEnd = 80;
constexpr int linksPerRound = 8;

// A volume of `size` bytes that starts as `bytes` and reads as zeros past
// them until written there: a volume as large as its superblock claims,
// kept in pages, without the cost of its zeros. One thread uses it. Counts
// the journal's commit blocks as they are written, and the times one lands
// before the last: the log went round the journal's end.
class FuzzedBytes : public VolumeBytes
{
public:
    FuzzedBytes(const std::uint8_t *bytes, std::size_t length, std::uint64_t size) : m_size(size)
    {
        through(0, length, [&](Page &page, std::size_t inside, std::size_t done, std::uint64_t at) {
            std::memcpy(page.data() + inside, bytes + at, done);
        });
    }

    std::uint64_t size() const override { return m_size; }

    long read(std::uint64_t offset, std::size_t length, const unsigned char **data) override
    {
        if (offset >= m_size)
            return 0;
        const std::size_t done = std::size_t(std::min<std::uint64_t>(length, m_size - offset));
        m_read.assign(done, 0);
        for (std::uint64_t at = offset; at < offset + done;) {
            const std::size_t inside = std::size_t(at % pageSize);
            const std::size_t part = std::size_t(std::min<std::uint64_t>(pageSize - inside, offset + done - at));
            if (const auto page = m_pages.find(at / pageSize); page != m_pages.end())
                std::memcpy(m_read.data() + (at - offset), page->second.data() + inside, part);
            at += part;
        }
        *data = m_read.data();
        return long(done);
    }

    long write(std::uint64_t offset, const unsigned char *data, std::size_t length) override
    {
        if (offset >= m_size)
            return 0;
        const std::size_t done = std::size_t(std::min<std::uint64_t>(length, m_size - offset));
        through(offset, done, [&](Page &page, std::size_t inside, std::size_t part, std::uint64_t at) {
            std::memcpy(page.data() + inside, data + (at - offset), part);
        });
        // jbd2's magic, then the commit block's type, big-endian.
        static constexpr unsigned char commitHeader[] = {0xC0, 0x3B, 0x39, 0x98, 0, 0, 0, 2};
        if (done >= sizeof commitHeader && std::memcmp(data, commitHeader, sizeof commitHeader) == 0) {
            wraps += commits > 0 && offset < m_lastCommit;
            m_lastCommit = offset;
            ++commits;
        }
        return long(done);
    }

    int sync() override { return 0; }

    std::size_t commits = 0;
    std::size_t wraps = 0;

private:
    static constexpr std::size_t pageSize = 4096;
    using Page = std::array<unsigned char, pageSize>;

    // `work(page, offset inside it, length, volume offset)` for each page
    // that `length` bytes from `offset` touch; a new page starts as zeros.
    template <typename Work>
    void through(std::uint64_t offset, std::size_t length, const Work &work)
    {
        for (std::uint64_t at = offset; at < offset + length;) {
            const std::size_t inside = std::size_t(at % pageSize);
            const std::size_t part = std::size_t(std::min<std::uint64_t>(pageSize - inside, offset + length - at));
            work(m_pages[at / pageSize], inside, part, at);
            at += part;
        }
    }

    const std::uint64_t m_size;
    std::uint64_t m_lastCommit = 0;
    std::unordered_map<std::uint64_t, Page> m_pages;
    std::vector<unsigned char> m_read;
};

// The bytes the superblock says the volume has, or 0 when that is more than
// a fuzzed volume may have.
std::uint64_t claimedSize(const std::uint8_t *data)
{
    ext2_super_block super{};
    std::memcpy(&super, data + SUPERBLOCK_OFFSET, sizeof super);
    if (super.s_log_block_size > EXT2_MAX_BLOCK_LOG_SIZE - EXT2_MIN_BLOCK_LOG_SIZE)
        return 0;
    const std::uint64_t blocks = ext2fs_blocks_count(&super);
    const std::uint64_t blockSize = std::uint64_t(EXT2_MIN_BLOCK_SIZE) << super.s_log_block_size;
    return blocks <= largestVolume / blockSize ? blocks * blockSize : 0;
}

// Whether the superblock says the volume has blocks of 1 KiB.
bool smallBlocks(const std::uint8_t *data)
{
    ext2_super_block super{};
    std::memcpy(&super, data + SUPERBLOCK_OFFSET, sizeof super);
    return super.s_log_block_size == 0;
}

// Transactions one after another, until the log goes round the journal's
// end where it may: each round's symbolic links, whose targets take a
// block each and start as a journal block does (so that their copies, where
// the log carries them, are escaped), then their removal, which frees blocks
// the log carries (so that they are revoked).
void walkJournal(ExtVolume &volume, const FuzzedBytes &bytes, int rounds)
{
    const std::string lookalike = std::string("\xC0\x3B\x39\x98\x01\x01\x01\x07") + std::string(100, 'j');
    for (int round = 0; round < rounds && bytes.wraps == 0; ++round) {
        const std::size_t before = bytes.commits;
        for (int link = 0; link < linksPerRound; ++link) {
            struct stat made {};
            if (volume.makeSymlink(EXT2_ROOT_INO, "link-" + std::to_string(link), lookalike, 0, 0, made) == 0)
                volume.forget(ExtVolume::Ino(made.st_ino), 1);
        }
        volume.commit();
        for (int link = 0; link < linksPerRound; ++link)
            volume.unlink(EXT2_ROOT_INO, "link-" + std::to_string(link));
        volume.commit();
        // A volume that takes no transaction never will.
        if (bytes.commits == before)
            return;
    }
}

} // namespace

FuzzOutcome fuzzVolume(const std::uint8_t *data, std::size_t size)
{
    FuzzOutcome outcome;
    if (size < SUPERBLOCK_OFFSET + SUPERBLOCK_SIZE || size > largestVolume)
        return outcome;
    // An input is the start of the volume, in whole 1 KiB sectors; the rest
    // of the volume its superblock claims reads as zeros. Seeds leave out
    // the zeros they end with, so that mutations fall on what is read.
    FuzzedBytes volume(data, size, std::max<std::uint64_t>((size + 1023) / 1024 * 1024, claimedSize(data)));
    try {
        ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
        outcome.opened = true;
        explore(opened);
        walkJournal(opened, volume, smallBlocks(data) ? roundsToTheEnd : journalRounds);
        outcome.closed = opened.close();
    } catch (const std::exception &) {
        // Refused: what a volume that does not open should meet.
    }
    outcome.commits = volume.commits;
    outcome.wraps = volume.wraps;
    return outcome;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzzVolume(data, size);
    return 0;
}
