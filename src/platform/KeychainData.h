#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// The bytes of a keychain item while they pass between the keychain service
// and the keychain layer. The buffer has a fixed size, so no growth leaves a
// copy behind, and it is zeroed by a wipe and on destruction.
class KeychainData
{
public:
    KeychainData() = default;
    explicit KeychainData(std::span<const std::uint8_t> bytes);
    ~KeychainData();

    KeychainData(const KeychainData &) = delete;
    KeychainData &operator=(const KeychainData &) = delete;

    // Valid until the next wipe; copy or scan, keep no reference.
    std::span<const std::uint8_t> bytes() const { return {m_bytes, m_size}; }
    std::size_t size() const { return m_size; }

    // Zeroes the bytes and leaves the holder empty.
    void wipe();

private:
    std::uint8_t *m_bytes = nullptr;
    std::size_t m_size = 0;
};

using KeychainDataPtr = std::shared_ptr<KeychainData>;
