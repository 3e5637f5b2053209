#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The public header of a LUKS container (LUKS1 fully; LUKS2 only its version
// and UUID). Nothing here needs the password.
struct LuksHeader {
    int version = 0;
    std::string cipherName;
    std::string cipherMode;
    std::string hashSpec;
    std::uint32_t payloadSectors = 0;
    std::uint32_t keyBytes = 0;
    std::string uuid; // as stored, lower case for cryptsetup's images

    // The cipher's strength in bits: XTS splits its key in two halves.
    int keyBits() const;

    static std::optional<LuksHeader> read(const std::string &path);
    static std::optional<LuksHeader> parse(const unsigned char *bytes, std::size_t size);
};

// The few fields of an ext2/3/4 superblock the tool looks at.
struct Ext4Superblock {
    bool clean = false; // valid state, no errors, no journal to replay
    std::string uuid;   // upper case, hyphenated
    std::string label;
    std::uint64_t blockCount = 0;
    std::uint32_t blockSize = 0;

    // Reads the superblock of the file system on `devicePath`; nothing when it
    // holds no ext file system.
    static std::optional<Ext4Superblock> read(const std::string &devicePath);
    static std::optional<Ext4Superblock> parse(const unsigned char *bytes, std::size_t size);
};

// The longest prefix of a volume name that fits ext4's 16-byte label without
// splitting a UTF-8 character.
std::string ext4Label(const std::string &volumeName);
