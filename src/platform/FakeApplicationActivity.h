#pragma once

#include "ApplicationActivity.h"

// Application activity for tests: the test leaves the application by hand.
class FakeApplicationActivity final : public ApplicationActivity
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
