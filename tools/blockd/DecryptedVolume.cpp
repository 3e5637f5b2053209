/*
 * Serves byte ranges of an image's encrypted payload as plain data, using AES-256-XTS per sector
 * with the sector number from the payload start as tweak. Each worker thread keeps its own cipher
 * contexts and buffer in a thread_local ThreadState, rebuilt only when it meets a volume with
 * another serial. read widens a request to whole sectors, decrypts into the thread's buffer and
 * returns a pointer into it. write decrypts partial edge sectors under a range lock, merges the
 * caller's bytes, then encrypts and writes the whole span.
 */
#include "DecryptedVolume.h"

#include "KeyMemory.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <unistd.h>

namespace {

// One encryption and one decryption context and a buffer per worker thread;
// the contexts hold the expanded key: they lie in key memory and are wiped
// when the thread ends.
struct ThreadState {
    EVP_CIPHER_CTX *encrypt = nullptr;
    EVP_CIPHER_CTX *decrypt = nullptr;
    std::uint64_t volume = 0; // whose key the contexts hold
    std::vector<unsigned char> buffer;

    ~ThreadState()
    {
        EVP_CIPHER_CTX_free(encrypt); // cleanses the key schedule
        EVP_CIPHER_CTX_free(decrypt);
    }

    // A volume's key by its serial, not its address: a later key may come to
    // lie where an earlier one was.
    bool prepare(std::uint64_t serial, const unsigned char *volumeKey)
    {
        // The same serial means the contexts already hold this volume's key.
        if (volume == serial)
            return true;
        const KeyMemory::Scope keyMemory;
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
        encrypt = EVP_CIPHER_CTX_new();
        decrypt = EVP_CIPHER_CTX_new();
        if (!encrypt || !decrypt || EVP_EncryptInit_ex(encrypt, EVP_aes_256_xts(), nullptr, volumeKey, nullptr) != 1 ||
            EVP_DecryptInit_ex(decrypt, EVP_aes_256_xts(), nullptr, volumeKey, nullptr) != 1)
            return false;
        volume = serial;
        return true;
    }
};

// thread_local, so requests on different threads never share contexts or buffer.
thread_local ThreadState state;

// Serials start at 1, so a fresh ThreadState with 0 never matches a volume.
std::atomic<std::uint64_t> volumes{0};

// Sector by sector in place; `firstSector` counts from the payload start.
bool crypt(EVP_CIPHER_CTX *context, bool encrypting, unsigned char *bytes, std::size_t length, std::uint64_t firstSector)
{
    // The tweak is the sector number in little-endian order in the first 8 bytes, the rest zero;
    // e.g. sector 258 gives bytes 02 01 00 and so on.
    unsigned char iv[16] = {};
    // length must be a multiple of sectorSize; both callers pass whole-sector spans.
    for (std::size_t done = 0; done < length; done += DecryptedVolume::sectorSize) {
        const std::uint64_t sector = firstSector + done / DecryptedVolume::sectorSize;
        for (int i = 0; i < 8; ++i)
            iv[i] = static_cast<unsigned char>(sector >> (8 * i));
        int produced = 0;
        // Init with no cipher or key keeps the loaded key and only sets the new tweak.
        const bool ok = encrypting
                            ? EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, iv) == 1 &&
                                  EVP_EncryptUpdate(context, bytes + done, &produced, bytes + done, int(DecryptedVolume::sectorSize)) == 1
                            : EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, iv) == 1 &&
                                  EVP_DecryptUpdate(context, bytes + done, &produced, bytes + done, int(DecryptedVolume::sectorSize)) == 1;
        if (!ok || produced != int(DecryptedVolume::sectorSize))
            return false;
    }
    return true;
}

long readAll(int fd, unsigned char *into, std::size_t length, std::uint64_t at)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, into + done, length - done, off_t(at + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // Reading past the end of the image file fills the rest with zeros and still reports the
        // full length.
        if (got == 0) { // a sparse image cut short reads as zeros
            std::memset(into + done, 0, length - done);
            break;
        }
        done += std::size_t(got);
    }
    return long(length);
}

long writeAll(int fd, const unsigned char *from, std::size_t length, std::uint64_t at)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t wrote = ::pwrite(fd, from + done, length - done, off_t(at + done));
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        done += std::size_t(wrote);
    }
    return long(length);
}

} // namespace

// The size is cut down to whole sectors, so a trailing partial sector is never served.
DecryptedVolume::DecryptedVolume(int imageFd, const VolumeKey &key, std::uint64_t size)
    : m_fd(imageFd), m_key(key), m_size(size - size % sectorSize), m_serial(++volumes)
{
}

long DecryptedVolume::read(std::uint64_t offset, std::size_t length, const unsigned char **data)
{
    // At or past the end, or for an empty request, the result is 0 bytes and no data.
    if (offset >= m_size || length == 0) {
        *data = nullptr;
        return 0;
    }
    length = std::size_t(std::min<std::uint64_t>(length, m_size - offset));
    const std::uint64_t begin = offset - offset % sectorSize;
    // Widened to whole sectors: with offset 1.5 sectors and length 1 sector, begin is sector 1 and
    // end is sector 3, so two sectors are read and decrypted.
    const std::uint64_t end = (offset + length + sectorSize - 1) / sectorSize * sectorSize;
    if (!state.prepare(m_serial, m_key.bytes()))
        return -EIO;
    state.buffer.resize(std::size_t(end - begin));
    const long got = readAll(m_fd, state.buffer.data(), state.buffer.size(), m_key.payloadOffset() + begin);
    if (got < 0)
        return got;
    if (!crypt(state.decrypt, false, state.buffer.data(), state.buffer.size(), begin / sectorSize))
        return -EIO;
    *data = state.buffer.data() + (offset - begin);
    return long(length);
}

long DecryptedVolume::write(std::uint64_t offset, const unsigned char *data, std::size_t length)
{
    if (length == 0)
        return 0;
    // A write starting at or past the end fails; one crossing the end is shortened and reports
    // only the bytes that fit.
    if (offset >= m_size)
        return -ENOSPC;
    length = std::size_t(std::min<std::uint64_t>(length, m_size - offset));
    const std::uint64_t begin = offset - offset % sectorSize;
    const std::uint64_t end = (offset + length + sectorSize - 1) / sectorSize * sectorSize;
    if (!state.prepare(m_serial, m_key.bytes()))
        return -EIO;
    state.buffer.resize(std::size_t(end - begin));
    unsigned char *buffer = state.buffer.data();

    // Overlapping writes are serialised over the widened span, so two writes sharing an edge
    // sector cannot both load it and lose each other's bytes.
    RangeLock::Guard guard(m_writes, begin, end);
    // The sectors the request covers only in part keep their other bytes.
    const bool partialFirst = offset != begin;
    const bool partialLast = offset + length != end;
    const auto loadSector = [&](std::uint64_t sectorStart) -> long {
        unsigned char *into = buffer + (sectorStart - begin);
        const long got = readAll(m_fd, into, sectorSize, m_key.payloadOffset() + sectorStart);
        if (got < 0)
            return got;
        return crypt(state.decrypt, false, into, sectorSize, sectorStart / sectorSize) ? 0 : -EIO;
    };
    if (partialFirst) {
        if (const long result = loadSector(begin); result < 0)
            return result;
    }
    // When the request lies within one sector that was already loaded as the first, it is not
    // loaded again.
    if (partialLast && !(partialFirst && end - begin == sectorSize)) {
        if (const long result = loadSector(end - sectorSize); result < 0)
            return result;
    }
    // The caller's bytes go over the decrypted edges, then the whole span is encrypted and written
    // back.
    std::memcpy(buffer + (offset - begin), data, length);
    if (!crypt(state.encrypt, true, buffer, std::size_t(end - begin), begin / sectorSize))
        return -EIO;
    const long wrote = writeAll(m_fd, buffer, std::size_t(end - begin), m_key.payloadOffset() + begin);
    // Success reports the clamped request length, not the widened span.
    return wrote < 0 ? wrote : long(length);
}

// Only data is flushed, through fdatasync; errors come back as negative errno like the other
// calls.
int DecryptedVolume::sync() { return ::fdatasync(m_fd) == 0 ? 0 : -errno; }
