#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The volume key of a LUKS1 image, unwrapped with libcryptsetup from the
// image file itself (no device-mapper), held in locked memory kept out of core
// files and wiped when it goes. Only aes-xts-plain64 with a 512-bit key, the
// one cipher our images use, is accepted.
class VolumeKey
{
public:
    static constexpr std::size_t size = 64;

    // Throws VolumeKey::Failure; `incorrectPassphrase` tells the one failure
    // the caller reports in its own words.
    struct Failure {
        std::string message;
        bool incorrectPassphrase = false;
    };
    static VolumeKey unlock(const std::string &image, std::string_view passphrase);

    VolumeKey(VolumeKey &&other) noexcept;
    VolumeKey &operator=(VolumeKey &&) = delete;
    VolumeKey(const VolumeKey &) = delete;
    ~VolumeKey();

    const unsigned char *bytes() const { return m_bytes; }
    // Where the encrypted payload starts in the image, in bytes.
    std::uint64_t payloadOffset() const { return m_payloadOffset; }

private:
    VolumeKey();

    unsigned char *m_bytes = nullptr;
    std::uint64_t m_payloadOffset = 0;
};
