#include "platform/ClockWait.h"

#include <QCoreApplication>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace {
// Whichever comes first, the clock or the stop request, resumes the waiter;
// the other finds it resumed and does nothing.
struct WaitState {
    std::coroutine_handle<> waiter;
    bool resumed = false;
};

// Named function objects rather than lambdas: the state is shared by plain
// copies, with no capture inside the coroutine's own body.
struct Wake {
    std::shared_ptr<WaitState> state;
    void operator()() const
    {
        if (state->resumed || !state->waiter)
            return;
        state->resumed = true;
        state->waiter.resume();
    }
};

// A stop request comes from whoever cancels, in the middle of their own
// work: the waiter resumes from the event loop, not inside that call.
struct WakeLater {
    std::shared_ptr<WaitState> state;
    void operator()() const { QTimer::singleShot(0, QCoreApplication::instance(), Wake{state}); }
};

class WaitAwaiter
{
public:
    WaitAwaiter(Clock *clock, Clock::Duration duration, std::stop_token stop)
        : m_clock(clock)
        , m_duration(duration)
        , m_stop(std::move(stop))
    {
    }

    bool await_ready() const noexcept { return m_stop.stop_requested(); }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        m_state->waiter = waiter;
        // The application object as context: the wait must end even when the
        // objects of whoever waits have gone.
        m_clock->callAfter(m_duration, QCoreApplication::instance(), Wake{m_state});
        m_onStop = std::make_unique<std::stop_callback<WakeLater>>(m_stop, WakeLater{m_state});
    }
    void await_resume() noexcept { m_onStop.reset(); }

private:
    Clock *m_clock;
    Clock::Duration m_duration;
    std::stop_token m_stop;
    std::shared_ptr<WaitState> m_state = std::make_shared<WaitState>();
    std::unique_ptr<std::stop_callback<WakeLater>> m_onStop;
};
} // namespace

QCoro::Task<> waitOnClock(Clock *clock, Clock::Duration duration, std::stop_token stop)
{
    co_await WaitAwaiter(clock, duration, std::move(stop));
}
