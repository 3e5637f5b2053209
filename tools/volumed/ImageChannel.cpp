/*
 * Implements a libext2fs I/O manager whose channel reads and writes a VolumeBytes. What libext2fs
 * writes through write_blk or write_blk64 is never sent to the image: it is kept per block in
 * m_held. Reads lay those held blocks over the image's bytes, and the image's bytes come through a
 * least-recently-used cache, where m_recent orders the entries and m_cached indexes them.
 * writeData, writeHeld, writeInPlace and writeOut do reach the image, and each refreshes or
 * forgets the cached copies to match what was written. Savepoints keep each held block's earlier
 * state in m_before, so m_held can be restored. One mutex guards all of this state.
 */
#include "ImageChannel.h"

#include "VolumeBytes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// open attaches each new channel to this volume, and only manager sets it, so manager must run
// before libext2fs opens the channel.
VolumeBytes *openedVolume = nullptr;

// Each channel's ImageChannel is kept in its private_data slot; returning a reference lets open
// store the pointer there and the other callbacks read it back.
ImageChannel *&stateOf(io_channel channel) { return reinterpret_cast<ImageChannel *&>(channel->private_data); }

// A positive count is blocks, a negative one bytes.
std::size_t bytesOf(io_channel channel, int count)
{
    // A negative count is negated in 64 bits, so even the most negative int converts. Example:
    // with block_size 4096, a count of 3 gives 12288 bytes and a count of -1024 gives 1024 bytes.
    return count < 0 ? std::size_t(-std::int64_t(count)) : std::size_t(count) * std::size_t(channel->block_size);
}

} // namespace

// Every call points openedVolume at `volume` again, but the table is a function-local static: it
// is built once and the same pointer is returned each time.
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
        // None: libext2fs then writes the superblock whole, in one write,
        // rather than field by field.
        m.write_byte = nullptr;
        m.set_option = &ImageChannel::setOption;
        m.read_blk64 = &ImageChannel::read64;
        m.write_blk64 = &ImageChannel::write64;
        m.discard = &ImageChannel::discard;
        m.zeroout = &ImageChannel::zeroOut;
        return m;
    }();
    return &manager;
}

ImageChannel &ImageChannel::of(io_channel channel) { return *stateOf(channel); }

// The name and flags are not used, except that the name is copied. The block size starts at 1024,
// the size libext2fs reads the superblock in. A refcount of 1 pairs with close, which frees the
// channel when the count reaches zero.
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

// libext2fs may share a channel by raising its refcount. Only the last close deletes the
// ImageChannel and frees the calloc'd struct and its strdup'd name.
errcode_t ImageChannel::close(io_channel channel)
{
    if (--channel->refcount > 0)
        return 0;
    delete stateOf(channel);
    std::free(channel->name);
    std::free(channel);
    return 0;
}

// libext2fs reads the superblock in 1024-byte blocks, then uses the
// volume's; it also writes the superblock as one 1024-byte block later. The
// channel keeps the larger size, which every such write falls within.
errcode_t ImageChannel::setBlockSize(io_channel channel, int size)
{
    // Cached and held blocks are vectors of m_blockSize bytes. Growing the size therefore empties
    // the cache, and growing is refused while any block is held. A smaller size only changes
    // channel->block_size, which sets byte offsets. Example: on a 4096-byte volume, libext2fs sets
    // 1024 and writes block 1; that is offset 1024, length 1024, which lands in bytes 1024 to 2047
    // of internal block 0.
    ImageChannel &self = *stateOf(channel);
    const std::lock_guard lock(self.m_mutex);
    if (std::size_t(size) > self.m_blockSize) {
        if (!self.m_held.empty())
            return EXT2_ET_INVALID_ARGUMENT;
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
    // The block number is scaled by the block size libext2fs set last, so read and hold work in
    // bytes and do not depend on that size.
    return stateOf(channel)->read(block * std::uint64_t(channel->block_size), bytesOf(channel, count), data);
}

errcode_t ImageChannel::write64(io_channel channel, unsigned long long block, int count, const void *data)
{
    // A libext2fs write becomes a held change; nothing reaches the image here.
    return stateOf(channel)->hold(block * std::uint64_t(channel->block_size), bytesOf(channel, count), data);
}

// Held blocks reach the image only through writeHeld, writeInPlace or writeOut, so there is
// nothing to flush here.
errcode_t ImageChannel::flush(io_channel) { return 0; }

errcode_t ImageChannel::setOption(io_channel, const char *, const char *) { return EXT2_ET_INVALID_ARGUMENT; }

// Nothing may rely on freed blocks reading as zeros: they read as noise.
errcode_t ImageChannel::discard(io_channel, unsigned long long, unsigned long long) { return EXT2_ET_UNIMPLEMENTED; }

// The zeros go straight to the image through writeData, never held, in runs of up to 256 blocks
// taken from one buffer. Example: count 600 is written as 256, 256 and 88 blocks. The first error
// stops the loop, and runs already written stay written.
errcode_t ImageChannel::zeroOut(io_channel channel, unsigned long long block, unsigned long long count)
{
    const std::size_t size = std::size_t(channel->block_size);
    const std::vector<unsigned char> zeros(size * 256, 0);
    for (unsigned long long done = 0; done < count;) {
        const unsigned long long now = std::min<unsigned long long>(256, count - done);
        if (const errcode_t error = stateOf(channel)->writeData((block + done) * size, std::size_t(now) * size, zeros.data()))
            return error;
        done += now;
    }
    return 0;
}

// The caller holds the mutex. A block already cached has its bytes replaced and moves to the
// front. Otherwise, when the cache is full, the entry at the back (the least recently used) is
// evicted first. m_blockSize bytes are copied from `bytes`.
void ImageChannel::cacheBlock(std::uint64_t block, const unsigned char *bytes)
{
    if (const auto found = m_cached.find(block); found != m_cached.end()) {
        std::memcpy(found->second->bytes.data(), bytes, m_blockSize);
        m_recent.splice(m_recent.begin(), m_recent, found->second);
        return;
    }
    if (m_cached.size() >= cacheBlocks) {
        m_cached.erase(m_recent.back().block);
        m_recent.pop_back();
    }
    m_recent.push_front(Entry{block, std::vector<unsigned char>(bytes, bytes + m_blockSize)});
    m_cached.emplace(block, m_recent.begin());
}

// Used where the image's content of a block is no longer known, so the next read goes to the
// image.
void ImageChannel::forget(std::uint64_t block)
{
    if (const auto found = m_cached.find(block); found != m_cached.end()) {
        m_recent.erase(found->second);
        m_cached.erase(found);
    }
}

// m_held is never consulted here. A cache hit moves the entry to the front. A miss reads one whole
// block, returns a negative result negated as the error, and caches the block.
errcode_t ImageChannel::imageBlock(std::uint64_t block, std::vector<unsigned char> &bytes)
{
    if (const auto found = m_cached.find(block); found != m_cached.end()) {
        m_recent.splice(m_recent.begin(), m_recent, found->second);
        bytes = found->second->bytes;
        return 0;
    }
    const unsigned char *plain = nullptr;
    const long got = m_volume.read(block * m_blockSize, m_blockSize, &plain);
    if (got < 0)
        return errcode_t(-got);
    if (std::size_t(got) < m_blockSize)
        return EXT2_ET_SHORT_READ;
    bytes.assign(plain, plain + m_blockSize);
    cacheBlock(block, bytes.data());
    return 0;
}

// Held blocks first, then cached ones, then the image.
errcode_t ImageChannel::read(std::uint64_t offset, std::size_t length, void *data)
{
    auto *into = static_cast<unsigned char *>(data);
    const std::lock_guard lock(m_mutex);
    if (length == 0)
        return 0;
    // The request covers the blocks from first to last. Example: with 4096-byte blocks, offset
    // 1024 and length 1024 give first = last = 0.
    const std::uint64_t first = offset / m_blockSize;
    const std::uint64_t last = (offset + length - 1) / m_blockSize;
    // Copies only the part of `block` that overlaps the request. Example: offset 5000, length
    // 6000, block 1 (start 4096): bytes 5000 to 8192 go to into[0] through into[3191].
    const auto copyOut = [&](std::uint64_t block, const unsigned char *bytes) {
        const std::uint64_t start = block * m_blockSize;
        const std::uint64_t from = std::max(offset, start);
        const std::uint64_t to = std::min(offset + length, start + m_blockSize);
        std::memcpy(into + (from - offset), bytes + (from - start), std::size_t(to - from));
    };
    // The per-block path is taken only when the span is under 16 blocks and each block is held or
    // cached. Any other request is served by one bulk read of the image.
    bool known = last - first < 16;
    for (std::uint64_t block = first; block <= last && known; ++block)
        known = m_held.count(block) || m_cached.count(block);
    if (!known) {
        const unsigned char *plain = nullptr;
        const long got = m_volume.read(offset, length, &plain);
        if (got < 0)
            return errcode_t(-got);
        if (std::size_t(got) < length)
            return EXT2_ET_SHORT_READ;
        std::memcpy(into, plain, length);
        // Held blocks are copied over the bulk read, so libext2fs sees its own unwritten records.
        // Only block-aligned reads of fewer than 16 blocks are cached, since only then does
        // `plain` hold whole blocks.
        const bool aligned = offset % m_blockSize == 0 && length % m_blockSize == 0;
        for (std::uint64_t block = first; block <= last; ++block) {
            if (const auto held = m_held.find(block); held != m_held.end())
                copyOut(block, held->second.data());
            else if (aligned && last - first < 16)
                cacheBlock(block, plain + (block - first) * m_blockSize);
        }
        return 0;
    }
    std::vector<unsigned char> bytes;
    // Each block comes from m_held if it is held, otherwise from the image through the cache.
    for (std::uint64_t block = first; block <= last; ++block) {
        if (const auto held = m_held.find(block); held != m_held.end()) {
            copyOut(block, held->second.data());
            continue;
        }
        if (const errcode_t error = imageBlock(block, bytes))
            return error;
        copyOut(block, bytes.data());
    }
    return 0;
}

// A block that reads as the image holds it is not held.
errcode_t ImageChannel::hold(std::uint64_t offset, std::size_t length, const void *data)
{
    const auto *from = static_cast<const unsigned char *>(data);
    const std::lock_guard lock(m_mutex);
    if (length == 0)
        return 0;
    std::vector<unsigned char> image;
    std::vector<unsigned char> bytes;
    for (std::uint64_t block = offset / m_blockSize; block <= (offset + length - 1) / m_blockSize; ++block) {
        const std::uint64_t start = block * m_blockSize;
        const std::uint64_t begin = std::max(offset, start);
        const std::uint64_t end = std::min(offset + length, start + m_blockSize);
        // A held block is changed in place. During a savepoint, try_emplace keeps only the first
        // earlier state saved for the block.
        if (const auto held = m_held.find(block); held != m_held.end()) {
            if (m_saving)
                m_before.try_emplace(block, held->second);
            std::memcpy(held->second.data() + (begin - start), from + (begin - offset), std::size_t(end - begin));
            continue;
        }
        // The write is applied to a copy of the image's block, and the block is held only if the
        // result differs. A rewrite of unchanged bytes therefore adds nothing to m_held.
        if (const errcode_t error = imageBlock(block, image))
            return error;
        bytes = image;
        std::memcpy(bytes.data() + (begin - start), from + (begin - offset), std::size_t(end - begin));
        if (bytes != image) {
            // nullopt records that the block was not held, so a roll-back erases it.
            if (m_saving)
                m_before.try_emplace(block, std::nullopt);
            m_held.emplace(block, std::move(bytes));
        }
    }
    return 0;
}

errcode_t ImageChannel::writeData(std::uint64_t offset, std::size_t length, const void *data)
{
    const auto *from = static_cast<const unsigned char *>(data);
    const std::lock_guard lock(m_mutex);
    if (length == 0)
        return 0;
    // The image is written first, then every touched block is reconciled, before any error is
    // returned.
    const long wrote = m_volume.write(offset, from, length);
    const std::uint64_t first = offset / m_blockSize;
    const std::uint64_t last = (offset + length - 1) / m_blockSize;
    for (std::uint64_t block = first; block <= last; ++block) {
        const std::uint64_t start = block * m_blockSize;
        const std::uint64_t begin = std::max(offset, start);
        const std::uint64_t end = std::min(offset + length, start + m_blockSize);
        // The held copy takes the new bytes, so a later writeHeld does not put older ones back.
        if (const auto held = m_held.find(block); held != m_held.end())
            std::memcpy(held->second.data() + (begin - start), from + (begin - offset), std::size_t(end - begin));
        // The cached copy is refreshed only when the whole write succeeded, the block was fully
        // covered and the block was already cached. In every other case it is forgotten, since a
        // partly covered block's copy would be stale.
        if (wrote == long(length) && begin == start && end == start + m_blockSize && m_cached.count(block))
            cacheBlock(block, from + (begin - offset));
        else
            forget(block);
    }
    if (wrote < 0)
        return errcode_t(-wrote);
    // A short write is reported as ENOSPC.
    return std::size_t(wrote) < length ? errcode_t(ENOSPC) : 0;
}

errcode_t ImageChannel::writeHeld(std::uint64_t kept)
{
    const std::lock_guard lock(m_mutex);
    errcode_t result = 0;
    std::vector<unsigned char> keep;
    // `kept` is taken out before the loop and put back after the clear, so it is never written.
    if (const auto found = m_held.find(kept); found != m_held.end()) {
        keep = std::move(found->second);
        m_held.erase(found);
    }
    for (auto at = m_held.begin(); at != m_held.end();) {
        // Neighbouring blocks go in one write.
        auto end = std::next(at);
        std::size_t count = 1;
        // m_held is ordered, so consecutive block numbers sit next to each other. Example: held
        // blocks 10, 11, 12 and 20 are written as 10 to 12 in one call, then 20.
        while (end != m_held.end() && end->first == at->first + count && count < 256) {
            ++end;
            ++count;
        }
        std::vector<unsigned char> run;
        run.reserve(count * m_blockSize);
        for (auto block = at; block != end; ++block)
            run.insert(run.end(), block->second.begin(), block->second.end());
        const long wrote = m_volume.write(at->first * m_blockSize, run.data(), run.size());
        for (auto block = at; block != end; ++block) {
            if (wrote == long(run.size()))
                cacheBlock(block->first, block->second.data());
            else
                forget(block->first);
        }
        // Only the first error is kept. The loop goes on, and m_held is cleared whether or not a
        // write failed; the blocks of a failed run are forgotten from the cache.
        if (wrote != long(run.size()) && !result)
            result = wrote < 0 ? errcode_t(-wrote) : errcode_t(EIO);
        at = end;
    }
    m_held.clear();
    if (!keep.empty())
        m_held.emplace(kept, std::move(keep));
    return result;
}

errcode_t ImageChannel::writeInPlace(std::uint64_t block, const std::vector<unsigned char> &bytes)
{
    const std::lock_guard lock(m_mutex);
    // m_held is not touched. The cache takes `bytes`, because the image now holds them. `bytes`
    // must hold at least m_blockSize bytes.
    const long wrote = m_volume.write(block * m_blockSize, bytes.data(), m_blockSize);
    if (wrote != long(m_blockSize)) {
        forget(block);
        return wrote < 0 ? errcode_t(-wrote) : errcode_t(EIO);
    }
    cacheBlock(block, bytes.data());
    return 0;
}

void ImageChannel::drop(std::uint64_t block)
{
    const std::lock_guard lock(m_mutex);
    // The cache reflects the image, not held blocks, so it needs no change here.
    m_held.erase(block);
}

errcode_t ImageChannel::writeOut(std::uint64_t block)
{
    const std::lock_guard lock(m_mutex);
    const auto held = m_held.find(block);
    if (held == m_held.end())
        return 0;
    const long wrote = m_volume.write(block * m_blockSize, held->second.data(), m_blockSize);
    // If the write fails, the block stays held and only its cached copy is forgotten.
    if (wrote != long(m_blockSize)) {
        forget(block);
        return wrote < 0 ? errcode_t(-wrote) : errcode_t(EIO);
    }
    cacheBlock(block, held->second.data());
    m_held.erase(held);
    return 0;
}

void ImageChannel::setSavepoint()
{
    const std::lock_guard lock(m_mutex);
    m_saving = true;
    // Clearing m_before moves the restore point to now.
    m_before.clear();
}

void ImageChannel::rollBackToSavepoint()
{
    const std::lock_guard lock(m_mutex);
    // Each block touched since the savepoint gets its saved bytes back, or is erased if it was not
    // held then. m_saving stays on, so recording starts again from here.
    for (auto &[block, bytes] : m_before) {
        if (bytes)
            m_held[block] = std::move(*bytes);
        else
            m_held.erase(block);
    }
    m_before.clear();
}

void ImageChannel::clearSavepoint()
{
    const std::lock_guard lock(m_mutex);
    // Stops recording, so later changes cannot be rolled back.
    m_saving = false;
    m_before.clear();
}
