#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <ext2fs/ext2fs.h>

class VolumeBytes;

// libext2fs's view of a volume's bytes (a vault image's sectors, decrypted
// and encrypted as dm-crypt lays them out, or memory in a test). What
// libext2fs writes is the file system's own records: those writes are held
// here, block by block, until a commit journals them and writes them in
// place. File data goes straight to the image (`writeData`), before the
// records that point to it. Blocks read are kept, decrypted, in a bounded
// cache of what the image holds.
class ImageChannel
{
public:
    // The manager opens `volume` whatever name it is given; one volume per
    // process.
    static io_manager manager(VolumeBytes &volume);
    static ImageChannel &of(io_channel channel);

    // Blocks kept at most.
    static constexpr std::size_t cacheBlocks = 32768;

    // File data, written through at once; a held copy of its blocks takes
    // the same bytes.
    errcode_t writeData(std::uint64_t offset, std::size_t length, const void *data);
    // The records written since the last `writeHeld`, by block (of the
    // volume's block size), each differing from what the image holds.
    const std::map<std::uint64_t, std::vector<unsigned char>> &held() const { return m_held; }
    std::size_t heldCount() const { return m_held.size(); }
    // The held blocks go in place (not synced) and are held no longer, but
    // `kept`, which stays held and out of place.
    errcode_t writeHeld(std::uint64_t kept = ~0ULL);
    // `bytes` go in place as `block`, which stays held as it is.
    errcode_t writeInPlace(std::uint64_t block, const std::vector<unsigned char> &bytes);
    // `block` is held no longer: the image keeps what it holds.
    void drop(std::uint64_t block);
    // A file's data block that libext2fs wrote as it writes records goes to
    // the image at once, as file data does, and is held no longer.
    errcode_t writeOut(std::uint64_t block);
    // From a savepoint on, the first change to each held block keeps what
    // it held before, so that a change that fails half-way can put every
    // record back as it was. Setting one again moves it to now. No commit
    // (`writeHeld`) may come between a savepoint and its roll-back.
    void setSavepoint();
    void rollBackToSavepoint();
    void clearSavepoint();

private:
    struct Entry {
        std::uint64_t block;
        std::vector<unsigned char> bytes;
    };

    explicit ImageChannel(VolumeBytes &volume) : m_volume(volume) {}

    static errcode_t open(const char *name, int flags, io_channel *channel);
    static errcode_t close(io_channel channel);
    static errcode_t setBlockSize(io_channel channel, int size);
    static errcode_t read32(io_channel channel, unsigned long block, int count, void *data);
    static errcode_t write32(io_channel channel, unsigned long block, int count, const void *data);
    static errcode_t read64(io_channel channel, unsigned long long block, int count, void *data);
    static errcode_t write64(io_channel channel, unsigned long long block, int count, const void *data);
    static errcode_t flush(io_channel channel);
    static errcode_t setOption(io_channel channel, const char *option, const char *argument);
    static errcode_t discard(io_channel channel, unsigned long long block, unsigned long long count);
    static errcode_t zeroOut(io_channel channel, unsigned long long block, unsigned long long count);

    errcode_t read(std::uint64_t offset, std::size_t length, void *data);
    errcode_t hold(std::uint64_t offset, std::size_t length, const void *data);
    // What the image holds of `block`, read through the cache.
    errcode_t imageBlock(std::uint64_t block, std::vector<unsigned char> &bytes);
    void cacheBlock(std::uint64_t block, const unsigned char *bytes);
    void forget(std::uint64_t block);

    VolumeBytes &m_volume;
    // Grows once, from the superblock's 1024 bytes to the volume's blocks.
    std::size_t m_blockSize = 1024;
    std::map<std::uint64_t, std::vector<unsigned char>> m_held;
    // Since the savepoint: each block held then changed, with its bytes
    // then (none: it was not held).
    bool m_saving = false;
    std::map<std::uint64_t, std::optional<std::vector<unsigned char>>> m_before;
    std::mutex m_mutex;
    std::list<Entry> m_recent; // most recent first
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> m_cached;
};
