#pragma once

#include "ScreenLockMonitor.h"
#include "SessionActivityMonitor.h"

#include <utility>

// An event source for tests, for any of the interfaces that only deliver
// "it happened": the test sends the event by hand.
template <typename Interface>
class FakeEventSignal final : public Interface
{
public:
    void start(typename Interface::Callback callback) override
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
    typename Interface::Callback m_callback;
    int m_starts = 0;
};

using FakeScreenLockMonitor = FakeEventSignal<ScreenLockMonitor>;
using FakeSessionActivityMonitor = FakeEventSignal<SessionActivityMonitor>;
