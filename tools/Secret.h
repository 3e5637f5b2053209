#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

// A password read from standard input, held in locked memory that is kept out
// of core dumps and wiped when the holder goes. Never copied.
class Secret
{
public:
    // Room for two long passwords and their separator.
    static constexpr std::size_t capacity = 16384;

    Secret();
    ~Secret();
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    Secret(Secret &&other) noexcept;
    Secret &operator=(Secret &&other) noexcept;

    // Everything up to end of file, unchanged; a longer input throws ToolError.
    static Secret readAll(int fd);

    std::string_view view() const { return {m_bytes, m_size}; }
    bool empty() const { return m_size == 0; }

    // The two halves around the first line feed (old and new password of a
    // change); the second is empty when there is no line feed.
    std::pair<std::string_view, std::string_view> splitAtLineFeed(bool *found) const;

private:
    void release() noexcept;

    char *m_bytes = nullptr;
    std::size_t m_size = 0;
};
