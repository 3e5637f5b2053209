/*
 * Unwraps the volume key of a LUKS1 image with libcryptsetup into one page from SecretPages, and
 * records where the payload starts. unlock checks the header's cipher and key size before it asks
 * for the key, so only an aes xts-plain64 key of VolumeKey::size bytes is ever written into the
 * page. Device frees its crypt_device on every way out of unlock, throws included.
 */
#include "VolumeKey.h"

#include "platform/SecretPages.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <libcryptsetup.h>
#include <unistd.h>

namespace {

constexpr std::size_t pageBytes = 4096;

class Device
{
public:
    explicit Device(const std::string &image)
    {
        const int result = crypt_init(&m_cd, image.c_str());
        if (result < 0)
            throw VolumeKey::Failure{"cannot open " + image + ": " + std::strerror(-result)};
    }
    ~Device() { crypt_free(m_cd); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    crypt_device *get() const { return m_cd; }

private:
    crypt_device *m_cd = nullptr;
};

} // namespace

VolumeKey::VolumeKey()
{
    m_bytes = static_cast<unsigned char *>(SecretPages::map(pageBytes));
    if (!m_bytes)
        throw Failure{"out of memory for the volume key"};
}

// The pointer is taken and other is left with null, so only one destructor unmaps the page.
VolumeKey::VolumeKey(VolumeKey &&other) noexcept
    : m_bytes(std::exchange(other.m_bytes, nullptr)), m_payloadOffset(other.m_payloadOffset)
{
}

VolumeKey::~VolumeKey()
{
    if (!m_bytes)
        return;
    SecretPages::unmap(m_bytes, pageBytes);
}

VolumeKey VolumeKey::unlock(const std::string &image, std::string_view passphrase)
{
    Device device(image);
    if (const int loaded = crypt_load(device.get(), CRYPT_LUKS1, nullptr); loaded < 0)
        throw Failure{image + " is not a LUKS1 image: " + std::strerror(-loaded)};
    const std::string cipher = crypt_get_cipher(device.get()) ? crypt_get_cipher(device.get()) : "";
    const std::string mode = crypt_get_cipher_mode(device.get()) ? crypt_get_cipher_mode(device.get()) : "";
    // The key must be size (64) bytes, which XTS splits into two 256-bit AES keys.
    if (cipher != "aes" || mode != "xts-plain64" || crypt_get_volume_key_size(device.get()) != int(size))
        throw Failure{"unsupported cipher " + cipher + "-" + mode + " (only aes-xts-plain64 with a 512-bit key)"};

    VolumeKey key;
    std::size_t length = size;
    const int slot = crypt_volume_key_get(device.get(), CRYPT_ANY_SLOT, reinterpret_cast<char *>(key.m_bytes),
                                          &length, passphrase.data(), passphrase.size());
    // Only -EPERM and -ENOENT are reported as an incorrect passphrase, which the caller words
    // itself; any other negative result goes out with its errno text.
    if (slot == -EPERM || slot == -ENOENT)
        throw Failure{"incorrect passphrase", true};
    if (slot < 0)
        throw Failure{std::string("the volume key could not be read: ") + std::strerror(-slot)};
    if (length != size)
        throw Failure{"unexpected volume key size"};
    // The data offset is taken in 512-byte sectors: an offset of 4096 sectors puts the payload at
    // byte 2097152.
    key.m_payloadOffset = crypt_get_data_offset(device.get()) * 512;
    return key;
}
