#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

// A passphrase read to its end from an inherited descriptor, held in locked
// memory kept out of core files and wiped when it goes.
class Passphrase
{
public:
    static constexpr std::size_t capacity = 16384;

    // Throws std::runtime_error when the descriptor cannot be read or holds
    // too much; closes the descriptor.
    explicit Passphrase(int fd);
    ~Passphrase();
    Passphrase(const Passphrase &) = delete;
    Passphrase &operator=(const Passphrase &) = delete;

    std::string_view view() const { return {m_bytes, m_size}; }

private:
    void wipe();

    char *m_bytes = nullptr;
    std::size_t m_size = 0;
};
