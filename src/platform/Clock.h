#pragma once

#include <chrono>
#include <functional>

class QObject;

// A monotonic clock that keeps counting while the machine sleeps, with delayed
// calls on the event loop. Waits such as a search delay or a grace period go
// through it, so tests can move time on by hand.
class Clock
{
public:
    using Duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;

    // Time since an arbitrary fixed start.
    virtual Duration now() const = 0;

    // Runs `callback` on the event loop of the calling thread once `delay` has
    // passed; never when `context` is gone by then. A negative delay counts as 0.
    virtual void callAfter(Duration delay, QObject *context, std::function<void()> callback) = 0;

    // The process-wide clock on CLOCK_BOOTTIME with Qt's precise timers.
    static Clock &system();
};
