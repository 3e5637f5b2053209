#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// A mutex taken in the order it was asked for. A large change lets go of
// the volume between its steps; with a plain mutex it would take it back at
// once, before a call that waits is even woken, and keep other files' calls
// waiting for all of it.
class FairMutex
{
public:
    void lock()
    {
        std::unique_lock guard(m_inner);
        const std::uint64_t ticket = m_next++;
        m_turn.wait(guard, [&] { return m_serving == ticket; });
    }

    void unlock()
    {
        {
            const std::lock_guard guard(m_inner);
            ++m_serving;
        }
        m_turn.notify_all();
    }

private:
    std::mutex m_inner;
    std::condition_variable m_turn;
    std::uint64_t m_next = 0;
    std::uint64_t m_serving = 0;
};
