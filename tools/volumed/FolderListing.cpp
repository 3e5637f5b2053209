/*
 * Lists a folder in a fixed order: "." at position 1, ".." at 2, then each name at a position
 * taken from a keyed hash of it, sorted by position. after() maps a position back to the index of
 * the next item. The key is drawn once per process, so a name keeps its position across every
 * listing made in that run.
 */
#include "FolderListing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <random>

#include <dirent.h>

namespace {

std::array<std::uint64_t, 2> drawKey()
{
    std::random_device device;
    std::array<std::uint64_t, 2> key{};
    for (std::uint64_t &half : key)
        half = (std::uint64_t(device()) << 32) | device();
    return key;
}

// SipHash-2-4 of `text` under `key`.
std::uint64_t sipHash(const std::array<std::uint64_t, 2> &key, const std::string &text)
{
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0], v1 = 0x646f72616e646f6dULL ^ key[1];
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0], v3 = 0x7465646279746573ULL ^ key[1];
    const auto round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13) ^ v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16) ^ v2;
        v0 += v3;
        v3 = std::rotl(v3, 21) ^ v0;
        v2 += v1;
        v1 = std::rotl(v1, 17) ^ v2;
        v2 = std::rotl(v2, 32);
    };
    const auto absorb = [&](std::uint64_t word) {
        v3 ^= word;
        round();
        round();
        v0 ^= word;
    };
    const std::size_t whole = text.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, 8);
        absorb(word);
    }
    // The top byte holds the length mod 256 and the rest the leftover bytes, lowest first; an
    // 11-byte name absorbs one whole word, then a word with 3 bytes and 11 on top.
    std::uint64_t last = std::uint64_t(text.size() & 0xff) << 56;
    for (std::size_t at = whole; at < text.size(); ++at)
        last |= std::uint64_t(static_cast<unsigned char>(text[at])) << (8 * (at - whole));
    absorb(last);
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace

FolderListing::FolderListing(ExtVolume::Ino self, ExtVolume::Ino parent, const std::vector<ExtVolume::Entry> &entries)
{
    static const std::array<std::uint64_t, 2> key = drawKey();
    constexpr off_t last = std::numeric_limits<off_t>::max();
    m_items.reserve(entries.size() + 2);
    m_items.push_back(Item{".", self, DT_DIR, 1});
    m_items.push_back(Item{"..", parent, DT_DIR, 2});
    for (const ExtVolume::Entry &entry : entries) {
        // Shifting out one bit keeps the position non-negative in a 64-bit off_t; max keeps names
        // at firstName or later.
        const off_t position = off_t(sipHash(key, entry.name) >> 1);
        m_items.push_back(Item{entry.name, entry.ino, entry.type, std::max(position, firstName)});
    }
    // Ties sort by name, so the order does not depend on the order of `entries`.
    std::sort(m_items.begin() + 2, m_items.end(), [](const Item &one, const Item &other) {
        return one.position != other.position ? one.position < other.position : one.name < other.name;
    });
    // Two names of one position (a chance of one in 2^63) take the next free
    // ones, so that no name is skipped or given twice.
    for (std::size_t k = 3; k < m_items.size(); ++k) {
        // Positions 5, 5, 5 become 5, 6, 7; `last` caps the climb.
        if (m_items[k].position <= m_items[k - 1].position)
            m_items[k].position = std::min(m_items[k - 1].position + 1, last);
    }
}

std::size_t FolderListing::after(off_t position) const
{
    // Index of the first item past `position`: after(2) is 2, the first name; past all items it is
    // the item count.
    const auto found = std::upper_bound(m_items.begin(), m_items.end(), position,
                                        [](off_t wanted, const Item &item) { return wanted < item.position; });
    return std::size_t(found - m_items.begin());
}
