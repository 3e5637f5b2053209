#pragma once

#include "ApplicationActivity.h"

#include <utility>
#include <vector>

// The application's state for tests: the test sends each moment by hand.
class FakeApplicationActivity final : public ApplicationActivity
{
public:
    void onLeft(Callback callback) override { m_onLeft.push_back(std::move(callback)); }
    void onBecameActive(Callback callback) override { m_onBecameActive.push_back(std::move(callback)); }
    void start() override { ++m_starts; }

    // Deliver to every listener when started; do nothing otherwise.
    void sendLeft() const { deliver(m_onLeft); }
    void sendBecameActive() const { deliver(m_onBecameActive); }

    int startCount() const { return m_starts; }

private:
    void deliver(const std::vector<Callback> &listeners) const
    {
        if (m_starts == 0)
            return;
        for (const Callback &listener : listeners) {
            if (listener)
                listener();
        }
    }

    std::vector<Callback> m_onLeft;
    std::vector<Callback> m_onBecameActive;
    int m_starts = 0;
};
