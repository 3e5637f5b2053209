#pragma once

// Include only from tests that link vault_platform.
#include "platform/Clock.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <cstdint>
#include <vector>

// A clock that stands still until the test moves it. advance() runs every
// delayed call that falls due, in order of due time (then of scheduling), each
// at its own due time, including calls scheduled by the calls it runs.
class ManualClock final : public Clock
{
public:
    Duration now() const override { return m_now; }

    void callAfter(Duration delay, QObject *context, std::function<void()> callback) override
    {
        m_pending.push_back({m_now + std::max(delay, Duration::zero()), m_sequence++, context,
                             context != nullptr, std::move(callback)});
    }

    void advance(Duration by)
    {
        const Duration target = m_now + by;
        for (;;) {
            auto next = std::min_element(m_pending.begin(), m_pending.end(), [](const Call &a, const Call &b) {
                return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
            });
            if (next == m_pending.end() || next->due > target)
                break;
            Call call = std::move(*next);
            m_pending.erase(next);
            m_now = call.due;
            if (!call.hasContext || call.context)
                call.callback();
        }
        m_now = target;
    }

    // Delayed calls not yet run.
    int pendingCount() const { return int(m_pending.size()); }

private:
    struct Call {
        Duration due;
        std::uint64_t sequence;
        QPointer<QObject> context;
        bool hasContext;
        std::function<void()> callback;
    };

    Duration m_now{std::chrono::hours(1)};
    std::uint64_t m_sequence = 0;
    std::vector<Call> m_pending;
};
