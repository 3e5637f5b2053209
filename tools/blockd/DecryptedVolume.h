#pragma once

#include "RangeLock.h"
#include "VolumeBytes.h"
#include "VolumeKey.h"

#include <cstddef>
#include <cstdint>

// The decrypted payload of a LUKS1 image as plain bytes: AES-256-XTS over
// 512-byte sectors with plain64 IVs (the sector number from the payload start,
// little-endian), as dm-crypt and cryptsetup lay it out. Any thread may call
// read and write at once: each thread has its own cipher contexts and buffer,
// a request is one pread or pwrite of the image, and only the sectors a write
// covers partly are read, merged and written back, under a lock of the
// request's own sectors.
class DecryptedVolume : public VolumeBytes
{
public:
    static constexpr std::uint64_t sectorSize = 512;

    // `imageFd` stays ours to close; `size` is the payload's size in bytes.
    DecryptedVolume(int imageFd, const VolumeKey &key, std::uint64_t size);

    std::uint64_t size() const override { return m_size; }

    // Both return the byte count done (short only at the end of the volume)
    // or -errno. `read` leaves the bytes in a buffer of the calling thread,
    // valid until its next call.
    long read(std::uint64_t offset, std::size_t length, const unsigned char **data) override;
    long write(std::uint64_t offset, const unsigned char *data, std::size_t length) override;
    int sync() override;

private:
    int m_fd;
    const VolumeKey &m_key;
    std::uint64_t m_size;
    std::uint64_t m_serial;
    RangeLock m_writes;
};
