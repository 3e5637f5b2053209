/*
 * Reads, changes and writes back the primary ext4 superblock of a volume to flip the valid bit in
 * its state field. Each of settle, clear and set opens the device read-write, reads the 1024-byte
 * block whole, checks the ext4 magic, and returns without writing when there is nothing to change.
 * Otherwise writeSuperblock stores a fresh checksum when the checksum feature is on, writes the
 * block in one pwrite and syncs. Every multi-byte field is read and written little-endian, byte by
 * byte, whatever the host's byte order.
 */
#include "CleanMark.h"

#include "DiskToolInternals.h"

#include "platform/UniqueFd.h"

#include <array>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

using namespace disktool;

namespace {

// The primary superblock starts 1024 bytes into the volume and is 1024 bytes long; the offsets
// below count from its start.
constexpr off_t superblockOffset = 1024;
constexpr std::size_t superblockSize = 1024;
constexpr std::size_t magicAt = 0x38;
constexpr std::size_t stateAt = 0x3A;
constexpr std::size_t readOnlyFeaturesAt = 0x64;
// The checksum is the last four bytes (1020 to 1023) and covers the 1020 bytes before it.
constexpr std::size_t checksumAt = 0x3FC;
constexpr std::uint16_t ext4Magic = 0xEF53;
constexpr std::uint16_t validState = 1;
// A bit of the word at readOnlyFeaturesAt; without it the superblock has no checksum to keep, so
// writeSuperblock leaves those bytes alone.
constexpr std::uint32_t metadataChecksums = 0x400;

using Superblock = std::array<unsigned char, superblockSize>;

std::uint32_t little32(const Superblock &bytes, std::size_t at)
{
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

std::uint16_t little16(const Superblock &bytes, std::size_t at)
{
    return std::uint16_t(bytes[at] | bytes[at + 1] << 8);
}

// CRC-32C as ext4 keeps it: seeded with all ones, not inverted at the end.
std::uint32_t ext4Checksum(const unsigned char *bytes, std::size_t size)
{
    // The 256-entry table is built on the first call and reused by every later one.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit)
                value = (value & 1) ? (value >> 1) ^ 0x82F63B78U : value >> 1;
            entries[i] = value;
        }
        return entries;
    }();
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

bool hasChecksum(const Superblock &bytes) { return little32(bytes, readOnlyFeaturesAt) & metadataChecksums; }

bool checksumMatches(const Superblock &bytes)
{
    // A superblock without the checksum feature always counts as matching, so settle never
    // rewrites one.
    return !hasChecksum(bytes) || ext4Checksum(bytes.data(), checksumAt) == little32(bytes, checksumAt);
}

UniqueFd openVolume(const std::string &device)
{
    UniqueFd volume(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!volume.isValid())
        fail("the volume could not be opened: " + systemText(errno));
    return volume;
}

void sync(const UniqueFd &volume)
{
    if (::fsync(volume.get()) != 0)
        fail("the volume could not be written: " + systemText(errno));
}

Superblock readSuperblock(const UniqueFd &volume)
{
    Superblock bytes{};
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pread at an absolute offset leaves the file position untouched; after a short read the
        // loop resumes at `done`.
        const ssize_t got = ::pread(volume.get(), bytes.data() + done, bytes.size() - done, superblockOffset + off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        // A read of zero bytes means the device ends before byte 2048 (1024 + 1024), too small to
        // hold the superblock.
        if (got <= 0)
            fail("the volume could not be read: " + (got < 0 ? systemText(errno) : std::string("it is too short")));
        done += std::size_t(got);
    }
    return bytes;
}

// In one write, with its checksum, and synced.
void writeSuperblock(const UniqueFd &volume, Superblock bytes)
{
    if (hasChecksum(bytes)) {
        const std::uint32_t checksum = ext4Checksum(bytes.data(), checksumAt);
        // The checksum is stored little-endian: byte i holds bits 8i to 8i+7.
        for (int i = 0; i < 4; ++i)
            bytes[checksumAt + std::size_t(i)] = static_cast<unsigned char>(checksum >> (8 * i));
    }
    const ssize_t wrote = ::pwrite(volume.get(), bytes.data(), bytes.size(), superblockOffset);
    // A partial write counts as a failure; there is no second attempt for the rest.
    if (wrote != ssize_t(bytes.size()))
        fail("the volume could not be written: " + (wrote < 0 ? systemText(errno) : std::string("a short write")));
    sync(volume);
}

// Writes all 16 bits back; callers pass the old state with only the valid bit changed, so the
// other state bits are kept.
void setState(Superblock &bytes, std::uint16_t state)
{
    bytes[stateAt] = static_cast<unsigned char>(state);
    bytes[stateAt + 1] = static_cast<unsigned char>(state >> 8);
}

} // namespace

bool CleanMark::settle() const
{
    const UniqueFd volume = openVolume(m_device);
    Superblock bytes = readSuperblock(volume);
    // Torn here means the checksum does not match. Clearing the valid bit and writing through
    // writeSuperblock recomputes the checksum over the bytes as read, however mixed they are.
    if (little16(bytes, magicAt) != ext4Magic || checksumMatches(bytes))
        return false;
    setState(bytes, little16(bytes, stateAt) & ~validState);
    writeSuperblock(volume, bytes);
    return true;
}

void CleanMark::clear() const
{
    const UniqueFd volume = openVolume(m_device);
    Superblock bytes = readSuperblock(volume);
    const std::uint16_t state = little16(bytes, stateAt);
    // Reading first means a mark that is already clear costs no write and no sync.
    if (little16(bytes, magicAt) != ext4Magic || !(state & validState))
        return;
    setState(bytes, state & ~validState);
    writeSuperblock(volume, bytes);
}

void CleanMark::set() const
{
    const UniqueFd volume = openVolume(m_device);
    // Whatever was written before is on the disk before the mark says so.
    sync(volume);
    Superblock bytes = readSuperblock(volume);
    const std::uint16_t state = little16(bytes, stateAt);
    // When the mark is set already nothing is written, but the sync above has still run.
    if (little16(bytes, magicAt) != ext4Magic || (state & validState))
        return;
    setState(bytes, state | validState);
    writeSuperblock(volume, bytes);
}
