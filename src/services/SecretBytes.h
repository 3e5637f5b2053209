#pragma once

#include "ZeroingAllocator.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

// The one container of a password. Its bytes are only ever touched under its
// own lock; a wipe zeroes the single buffer in place, and a holder that is
// released without a wipe wipes itself. Shared by std::shared_ptr, never copied.
class SecretBytes
{
public:
    using Storage = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

    SecretBytes() = default;
    // The UTF-8 bytes of the text, encoded straight into our own buffer.
    explicit SecretBytes(const QString &text);
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    ~SecretBytes();

    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    static std::shared_ptr<SecretBytes> make(const QString &text) { return std::make_shared<SecretBytes>(text); }
    // The parts' bytes in order, one line feed between neighbours. The parts
    // are left as they are; joining a holder with itself is safe.
    static std::shared_ptr<SecretBytes> joining(const std::vector<std::shared_ptr<SecretBytes>> &parts);

    void wipe();

    // Runs `reader` with the bytes while the lock is held; the reader must copy
    // or scan them and keep no reference once it returns.
    template <typename Reader>
    decltype(auto) withBytes(Reader &&reader) const
    {
        std::lock_guard guard(m_lock);
        return reader(std::span<const std::uint8_t>(m_storage.data(), m_storage.size()));
    }

    std::size_t size() const;
    bool isEmpty() const { return size() == 0; }

private:
    mutable std::mutex m_lock;
    Storage m_storage;
};

using SecretPtr = std::shared_ptr<SecretBytes>;

// Wipes a password when the scope that consumes it ends, on every path,
// including a coroutine destroyed while it is suspended.
class SecretWipeGuard
{
public:
    explicit SecretWipeGuard(SecretPtr secret) : m_secrets{std::move(secret)} {}
    SecretWipeGuard(std::initializer_list<SecretPtr> secrets) : m_secrets(secrets) {}
    ~SecretWipeGuard()
    {
        for (const auto &secret : m_secrets)
            if (secret)
                secret->wipe();
    }
    SecretWipeGuard(const SecretWipeGuard &) = delete;
    SecretWipeGuard &operator=(const SecretWipeGuard &) = delete;

private:
    std::vector<SecretPtr> m_secrets;
};
