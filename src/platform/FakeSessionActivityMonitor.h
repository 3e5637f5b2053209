#pragma once

#include "SessionActivityMonitor.h"

// A session activity monitor for tests: the test switches users by hand.
class FakeSessionActivityMonitor final : public SessionActivityMonitor
{
public:
    void start(Callback callback) override
    {
        ++m_starts;
        if (!m_callback)
            m_callback = std::move(callback);
    }

    // Delivers to the callback when started; does nothing otherwise.
    void send()
    {
        if (m_callback)
            m_callback();
    }

    int startCount() const { return m_starts; }

private:
    Callback m_callback;
    int m_starts = 0;
};
