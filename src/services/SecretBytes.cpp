/*
 * Holds secret bytes behind a lock, built either from text encoded here as UTF-8 or from raw
 * bytes. Readers reach the bytes through withBytes as a span, never as a copy the holder gives
 * away. joining builds a new holder from several parts with newlines between them. Wiping zeroes
 * the buffer and frees it, and destruction wipes the same way.
 */
#include "SecretBytes.h"

#include <string.h>

namespace {
// Picks one to four bytes by the scalar's range; U+00E9, for example, gives 0xC0|3 = 0xC3, then
// 0x80|0x29 = 0xA9.
void appendUtf8(SecretBytes::Storage &out, char32_t scalar)
{
    if (scalar < 0x80) {
        out.push_back(std::uint8_t(scalar));
    } else if (scalar < 0x800) {
        out.push_back(std::uint8_t(0xC0 | (scalar >> 6)));
        out.push_back(std::uint8_t(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(std::uint8_t(0xE0 | (scalar >> 12)));
        out.push_back(std::uint8_t(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(std::uint8_t(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(std::uint8_t(0xF0 | (scalar >> 18)));
        out.push_back(std::uint8_t(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(std::uint8_t(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(std::uint8_t(0x80 | (scalar & 0x3F)));
    }
}
} // namespace

SecretBytes::SecretBytes(const QString &text)
{
    // Reserve the worst case first so the buffer never moves while filling.
    m_storage.reserve(std::size_t(text.size()) * 3);
    const QChar *units = text.constData();
    const qsizetype count = text.size();
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t unit = units[i].unicode();
        // A high surrogate followed by a low one forms one scalar above U+FFFF; the second unit is
        // consumed by the extra increment.
        if (QChar::isHighSurrogate(unit) && i + 1 < count && QChar::isLowSurrogate(units[i + 1].unicode())) {
            // Two units give four bytes here, within the six the reserve allowed for them.
            appendUtf8(m_storage, QChar::surrogateToUcs4(unit, units[i + 1].unicode()));
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            // A lone surrogate of either kind becomes U+FFFD, so the output stays valid UTF-8.
            appendUtf8(m_storage, 0xFFFD);
        } else {
            appendUtf8(m_storage, unit);
        }
    }
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes)
    : m_storage(bytes.begin(), bytes.end())
{
}

SecretBytes::~SecretBytes()
{
    wipe();
}

std::shared_ptr<SecretBytes> SecretBytes::joining(const std::vector<std::shared_ptr<SecretBytes>> &parts)
{
    auto joined = std::make_shared<SecretBytes>();
    bool first = true;
    for (const auto &part : parts) {
        // The separator comes before every part but the first, null parts included: three null
        // parts still yield two newlines.
        if (!first)
            joined->m_storage.push_back(0x0A);
        first = false;
        if (!part)
            continue;
        // Each part's lock is taken alone, so joining a holder with itself is safe.
        part->withBytes([&](std::span<const std::uint8_t> bytes) {
            joined->m_storage.insert(joined->m_storage.end(), bytes.begin(), bytes.end());
        });
    }
    return joined;
}

void SecretBytes::wipe()
{
    std::lock_guard guard(m_lock);
    if (!m_storage.empty())
        explicit_bzero(m_storage.data(), m_storage.size());
    // Swapping with an empty vector frees the buffer through the zeroing allocator.
    Storage().swap(m_storage);
}

std::size_t SecretBytes::size() const
{
    std::lock_guard guard(m_lock);
    // Taken under the lock, so it never sees a wipe half done.
    return m_storage.size();
}
