#pragma once

#include <cstddef>
#include <cstdint>

// A volume's plain bytes, however they are kept: decrypted from a vault
// image, or in memory for a test.
class VolumeBytes
{
public:
    virtual ~VolumeBytes() = default;

    virtual std::uint64_t size() const = 0;
    // Both return the byte count done (short only at the end of the volume)
    // or -errno. `read` leaves the bytes in a buffer of the volume's, valid
    // for the calling thread until its next call.
    virtual long read(std::uint64_t offset, std::size_t length, const unsigned char **data) = 0;
    virtual long write(std::uint64_t offset, const unsigned char *data, std::size_t length) = 0;
    // Everything written so far is on the disk.
    virtual int sync() = 0;
};
