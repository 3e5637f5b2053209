#include "KeychainData.h"

#include <algorithm>
#include <new>
#include <string.h>

KeychainData::KeychainData(std::span<const std::uint8_t> bytes)
    : m_bytes(bytes.empty() ? nullptr : static_cast<std::uint8_t *>(::operator new(bytes.size())))
    , m_size(bytes.size())
{
    std::copy(bytes.begin(), bytes.end(), m_bytes);
}

KeychainData::~KeychainData()
{
    wipe();
}

void KeychainData::wipe()
{
    if (m_bytes) {
        explicit_bzero(m_bytes, m_size);
        // Sized, so the buffer's length reaches the heap (and a test's
        // replacement of the sized operator delete, which looks at it).
        ::operator delete(m_bytes, m_size);
    }
    m_bytes = nullptr;
    m_size = 0;
}
