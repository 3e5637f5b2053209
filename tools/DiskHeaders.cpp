/*
 * Parses the leading fields of a LUKS header and of an ext4 superblock from raw bytes, and reads
 * those bytes from a file or device. Each type's read fetches a fixed block through readAt and
 * hands it to parse. Both return nullopt when the bytes are short, unreadable or lack the format's
 * magic. LUKS numbers are big-endian and ext4's little-endian, hence the separate helpers.
 * ext4Label cuts a volume name to the 16 bytes that a superblock label holds.
 */
#include "DiskHeaders.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::uint32_t bigEndian32(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

std::uint32_t littleEndian32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t littleEndian16(const unsigned char *p) { return std::uint16_t(p[0] | p[1] << 8); }

// The text of a fixed-size field runs up to its first NUL, or over all `size` bytes when it has
// none.
std::string fixedText(const unsigned char *p, std::size_t size)
{
    const auto *begin = reinterpret_cast<const char *>(p);
    return std::string(begin, strnlen(begin, size));
}

// Opens and closes the file on every call. Returns true only when all `size` bytes were read; an
// error or the end of the file before then gives false.
bool readAt(const std::string &path, off_t offset, unsigned char *buffer, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return done == size;
}

} // namespace

int LuksHeader::keyBits() const
{
    const int bits = static_cast<int>(keyBytes) * 8;
    // XTS splits the key into two halves, so half the bits are reported: 64 key bytes in mode
    // xts-plain64 give 512 / 2 = 256.
    return cipherMode.rfind("xts", 0) == 0 ? bits / 2 : bits;
}

std::optional<LuksHeader> LuksHeader::parse(const unsigned char *bytes, std::size_t size)
{
    static const unsigned char magic[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
    // 208 bytes reach the end of the UUID field (168 + 40), the furthest field read.
    if (size < 208 || std::memcmp(bytes, magic, sizeof magic) != 0)
        return std::nullopt;
    LuksHeader header;
    header.version = bytes[6] << 8 | bytes[7];
    // The UUID lies at the same place in both versions.
    header.uuid = fixedText(bytes + 168, 40);
    // For version 2 only the version and UUID are filled in; cipher, hash, payload and key size
    // keep the LuksHeader defaults.
    if (header.version == 1) {
        header.cipherName = fixedText(bytes + 8, 32);
        header.cipherMode = fixedText(bytes + 40, 32);
        header.hashSpec = fixedText(bytes + 72, 32);
        header.payloadSectors = bigEndian32(bytes + 104);
        header.keyBytes = bigEndian32(bytes + 108);
    } else if (header.version != 2) {
        return std::nullopt;
    }
    return header;
}

std::optional<LuksHeader> LuksHeader::read(const std::string &path)
{
    unsigned char bytes[208];
    if (!readAt(path, 0, bytes, sizeof bytes))
        return std::nullopt;
    return parse(bytes, sizeof bytes);
}

std::optional<Ext4Superblock> Ext4Superblock::parse(const unsigned char *bytes, std::size_t size)
{
    if (size < 1024 || littleEndian16(bytes + 0x38) != 0xEF53)
        return std::nullopt;
    Ext4Superblock block;
    const std::uint16_t state = littleEndian16(bytes + 0x3A);
    const std::uint32_t incompatible = littleEndian32(bytes + 0x60);
    constexpr std::uint16_t validFs = 1, errorFs = 2;
    constexpr std::uint32_t needsRecovery = 0x4, is64bit = 0x80;
    // Clean only when the valid bit is set, the error bit is clear and no recovery is pending.
    block.clean = (state & validFs) && !(state & errorFs) && !(incompatible & needsRecovery);
    // The field is the log of the block size in units of 1024, so 2 gives 4096. The shift is
    // capped at 16, so a damaged field cannot shift past 32 bits.
    block.blockSize = 1024u << std::min<std::uint32_t>(littleEndian32(bytes + 0x18), 16);
    block.blockCount = littleEndian32(bytes + 0x4);
    // On volumes with the 64-bit feature, the high 32 bits of the block count come from a second
    // field.
    if (incompatible & is64bit)
        block.blockCount |= std::uint64_t(littleEndian32(bytes + 0x150)) << 32;
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form in upper-case hex.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            block.uuid.push_back('-');
        block.uuid.push_back(digits[bytes[0x68 + i] >> 4]);
        block.uuid.push_back(digits[bytes[0x68 + i] & 0xF]);
    }
    block.label = fixedText(bytes + 0x78, 16);
    return block;
}

std::optional<Ext4Superblock> Ext4Superblock::read(const std::string &devicePath)
{
    unsigned char bytes[1024];
    if (!readAt(devicePath, 1024, bytes, sizeof bytes))
        return std::nullopt;
    return parse(bytes, sizeof bytes);
}

std::string ext4Label(const std::string &volumeName)
{
    constexpr std::size_t limit = 16;
    if (volumeName.size() <= limit)
        return volumeName;
    // The loop never splits a UTF-8 character. A 17-byte name whose last two bytes form one
    // character has a continuation byte at index 16, so end steps back to 15 and 15 bytes are
    // kept. Names of 16 bytes or fewer are returned whole.
    std::size_t end = limit;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(volumeName[end]) & 0xC0) == 0x80)
        --end;
    return volumeName.substr(0, end);
}
