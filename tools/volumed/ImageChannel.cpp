#include "ImageChannel.h"

#include "VolumeBytes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

VolumeBytes *openedVolume = nullptr;

ImageChannel *&stateOf(io_channel channel) { return reinterpret_cast<ImageChannel *&>(channel->private_data); }

// A positive count is blocks, a negative one bytes.
std::size_t bytesOf(io_channel channel, int count)
{
    return count < 0 ? std::size_t(-std::int64_t(count)) : std::size_t(count) * std::size_t(channel->block_size);
}

} // namespace

io_manager ImageChannel::manager(VolumeBytes &volume)
{
    openedVolume = &volume;
    static struct_io_manager manager = [] {
        struct_io_manager m{};
        m.magic = EXT2_ET_MAGIC_IO_MANAGER;
        m.name = "vault image";
        m.open = &ImageChannel::open;
        m.close = &ImageChannel::close;
        m.set_blksize = &ImageChannel::setBlockSize;
        m.read_blk = &ImageChannel::read32;
        m.write_blk = &ImageChannel::write32;
        m.flush = &ImageChannel::flush;
        m.write_byte = &ImageChannel::writeBytes;
        m.set_option = &ImageChannel::setOption;
        m.read_blk64 = &ImageChannel::read64;
        m.write_blk64 = &ImageChannel::write64;
        m.discard = &ImageChannel::discard;
        m.zeroout = &ImageChannel::zeroOut;
        return m;
    }();
    return &manager;
}

errcode_t ImageChannel::open(const char *name, int, io_channel *channel)
{
    if (!openedVolume)
        return EXT2_ET_BAD_DEVICE_NAME;
    auto *made = static_cast<io_channel>(std::calloc(1, sizeof(struct_io_channel)));
    if (!made)
        return EXT2_ET_NO_MEMORY;
    made->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    made->manager = manager(*openedVolume);
    made->name = ::strdup(name ? name : "volume");
    made->block_size = 1024;
    made->refcount = 1;
    made->flags = CHANNEL_FLAGS_WRITETHROUGH;
    stateOf(made) = new ImageChannel(*openedVolume);
    *channel = made;
    return 0;
}

errcode_t ImageChannel::close(io_channel channel)
{
    if (--channel->refcount > 0)
        return 0;
    delete stateOf(channel);
    std::free(channel->name);
    std::free(channel);
    return 0;
}

errcode_t ImageChannel::setBlockSize(io_channel channel, int size)
{
    ImageChannel &self = *stateOf(channel);
    const std::lock_guard lock(self.m_mutex);
    if (std::size_t(size) != self.m_blockSize) {
        self.m_recent.clear();
        self.m_cached.clear();
        self.m_blockSize = std::size_t(size);
    }
    channel->block_size = size;
    return 0;
}

errcode_t ImageChannel::read32(io_channel channel, unsigned long block, int count, void *data)
{
    return read64(channel, block, count, data);
}

errcode_t ImageChannel::write32(io_channel channel, unsigned long block, int count, const void *data)
{
    return write64(channel, block, count, data);
}

errcode_t ImageChannel::read64(io_channel channel, unsigned long long block, int count, void *data)
{
    return stateOf(channel)->read(block * std::uint64_t(channel->block_size), bytesOf(channel, count), data);
}

errcode_t ImageChannel::write64(io_channel channel, unsigned long long block, int count, const void *data)
{
    return stateOf(channel)->write(block * std::uint64_t(channel->block_size), bytesOf(channel, count), data);
}

errcode_t ImageChannel::writeBytes(io_channel channel, unsigned long offset, int count, const void *data)
{
    return stateOf(channel)->write(offset, std::size_t(count), data);
}

errcode_t ImageChannel::flush(io_channel) { return 0; }

errcode_t ImageChannel::setOption(io_channel, const char *, const char *) { return EXT2_ET_INVALID_ARGUMENT; }

// Nothing may rely on freed blocks reading as zeros: they read as noise.
errcode_t ImageChannel::discard(io_channel, unsigned long long, unsigned long long) { return EXT2_ET_UNIMPLEMENTED; }

errcode_t ImageChannel::zeroOut(io_channel channel, unsigned long long block, unsigned long long count)
{
    const std::size_t size = std::size_t(channel->block_size);
    const std::vector<unsigned char> zeros(size * 256, 0);
    for (unsigned long long done = 0; done < count;) {
        const unsigned long long now = std::min<unsigned long long>(256, count - done);
        if (const errcode_t error = stateOf(channel)->write((block + done) * size, std::size_t(now) * size, zeros.data()))
            return error;
        done += now;
    }
    return 0;
}

errcode_t ImageChannel::read(std::uint64_t offset, std::size_t length, void *data)
{
    auto *into = static_cast<unsigned char *>(data);
    const std::lock_guard lock(m_mutex);
    const bool cacheable = offset % m_blockSize == 0 && length % m_blockSize == 0 && length <= 16 * m_blockSize;
    if (cacheable) {
        bool all = true;
        for (std::size_t at = 0; at < length && all; at += m_blockSize) {
            const auto found = m_cached.find((offset + at) / m_blockSize);
            all = found != m_cached.end();
        }
        if (all) {
            for (std::size_t at = 0; at < length; at += m_blockSize) {
                const auto found = m_cached.find((offset + at) / m_blockSize);
                m_recent.splice(m_recent.begin(), m_recent, found->second);
                std::memcpy(into + at, found->second->bytes.data(), m_blockSize);
            }
            return 0;
        }
    }
    const unsigned char *plain = nullptr;
    const long got = m_volume.read(offset, length, &plain);
    if (got < 0)
        return errcode_t(-got);
    if (std::size_t(got) < length)
        return EXT2_ET_SHORT_READ;
    std::memcpy(into, plain, length);
    if (cacheable) {
        for (std::size_t at = 0; at < length; at += m_blockSize) {
            const std::uint64_t block = (offset + at) / m_blockSize;
            if (const auto found = m_cached.find(block); found != m_cached.end()) {
                m_recent.splice(m_recent.begin(), m_recent, found->second);
                continue;
            }
            if (m_cached.size() >= cacheBlocks) {
                m_cached.erase(m_recent.back().block);
                m_recent.pop_back();
            }
            m_recent.push_front(Entry{block, std::vector<unsigned char>(into + at, into + at + m_blockSize)});
            m_cached.emplace(block, m_recent.begin());
        }
    }
    return 0;
}

errcode_t ImageChannel::write(std::uint64_t offset, std::size_t length, const void *data)
{
    const auto *from = static_cast<const unsigned char *>(data);
    const std::lock_guard lock(m_mutex);
    const long wrote = m_volume.write(offset, from, length);
    if (wrote < 0) {
        forget(offset, length);
        return errcode_t(-wrote);
    }
    if (std::size_t(wrote) < length) {
        forget(offset, length);
        return ENOSPC;
    }
    // Cached blocks the write covers whole take its bytes; the others go.
    const std::uint64_t first = offset / m_blockSize;
    const std::uint64_t last = (offset + length - 1) / m_blockSize;
    for (std::uint64_t block = first; block <= last; ++block) {
        const auto found = m_cached.find(block);
        if (found == m_cached.end())
            continue;
        const std::uint64_t start = block * m_blockSize;
        if (start >= offset && start + m_blockSize <= offset + length) {
            std::memcpy(found->second->bytes.data(), from + (start - offset), m_blockSize);
        } else {
            m_recent.erase(found->second);
            m_cached.erase(found);
        }
    }
    return 0;
}

void ImageChannel::forget(std::uint64_t offset, std::size_t length)
{
    if (length == 0)
        return;
    for (std::uint64_t block = offset / m_blockSize; block <= (offset + length - 1) / m_blockSize; ++block) {
        if (const auto found = m_cached.find(block); found != m_cached.end()) {
            m_recent.erase(found->second);
            m_cached.erase(found);
        }
    }
}
