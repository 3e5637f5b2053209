#include "KeychainData.h"

#include <algorithm>
#include <string.h>

KeychainData::KeychainData(std::span<const std::uint8_t> bytes)
    : m_bytes(bytes.empty() ? nullptr : new std::uint8_t[bytes.size()])
    , m_size(bytes.size())
{
    std::copy(bytes.begin(), bytes.end(), m_bytes.get());
}

KeychainData::~KeychainData()
{
    wipe();
}

void KeychainData::wipe()
{
    if (m_bytes)
        explicit_bzero(m_bytes.get(), m_size);
    m_bytes.reset();
    m_size = 0;
}
