/*
 * A Guard blocks until no held range overlaps its own half-open [begin, end), then records it;
 * destruction erases that record and wakes every waiter to check again.
 */
#include "RangeLock.h"

#include <algorithm>

RangeLock::Guard::Guard(RangeLock &lock, std::uint64_t begin, std::uint64_t end) : m_lock(lock), m_begin(begin), m_end(end)
{
    std::unique_lock held(m_lock.m_mutex);
    m_lock.m_released.wait(held, [&] {
        return std::none_of(m_lock.m_held.begin(), m_lock.m_held.end(),
                            [&](const Range &other) { return other.begin < end && begin < other.end; });
    });
    m_lock.m_held.push_back({begin, end});
}

RangeLock::Guard::~Guard()
{
    {
        std::lock_guard held(m_lock.m_mutex);
        const auto it = std::find_if(m_lock.m_held.begin(), m_lock.m_held.end(),
                                     [&](const Range &range) { return range.begin == m_begin && range.end == m_end; });
        m_lock.m_held.erase(it);
    }
    m_lock.m_released.notify_all();
}
