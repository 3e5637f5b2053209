#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <ext2fs/ext2fs.h>

class VolumeBytes;

// libext2fs's view of a volume's bytes (a vault image's sectors, decrypted
// and encrypted as dm-crypt lays them out, or memory in a test). Every
// write goes straight to the image (a killed daemon loses only what
// libext2fs holds in memory: bitmaps and counters that e2fsck recomputes);
// blocks read are kept, decrypted, in a bounded cache of recent blocks.
class ImageChannel
{
public:
    // The manager opens `volume` whatever name it is given; one volume per
    // process.
    static io_manager manager(VolumeBytes &volume);

    // Blocks kept at most.
    static constexpr std::size_t cacheBlocks = 32768;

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
    static errcode_t writeBytes(io_channel channel, unsigned long offset, int count, const void *data);
    static errcode_t flush(io_channel channel);
    static errcode_t setOption(io_channel channel, const char *option, const char *argument);
    static errcode_t discard(io_channel channel, unsigned long long block, unsigned long long count);
    static errcode_t zeroOut(io_channel channel, unsigned long long block, unsigned long long count);

    errcode_t read(std::uint64_t offset, std::size_t length, void *data);
    errcode_t write(std::uint64_t offset, std::size_t length, const void *data);
    void forget(std::uint64_t offset, std::size_t length);

    VolumeBytes &m_volume;
    std::size_t m_blockSize = 1024;
    std::mutex m_mutex;
    std::list<Entry> m_recent; // most recent first
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> m_cached;
};
