#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// Excludes overlapping byte ranges from each other and nothing else: writes
// that read-modify-write an edge sector must not interleave with another write
// of that sector, while writes elsewhere go on in parallel.
class RangeLock
{
public:
    class Guard
    {
    public:
        Guard(RangeLock &lock, std::uint64_t begin, std::uint64_t end);
        ~Guard();
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        RangeLock &m_lock;
        std::uint64_t m_begin;
        std::uint64_t m_end;
    };

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    struct Range {
        std::uint64_t begin;
        std::uint64_t end;
    };
    std::vector<Range> m_held;
};
