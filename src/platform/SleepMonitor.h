#pragma once

#include <functional>

// Tells when the machine is about to sleep and when it woke up, and can hold
// the machine back from sleeping for a short while, so that work that must
// happen before sleep (locking vaults) can finish. Delivers on the thread that
// started it.
class SleepMonitor
{
public:
    // True just before the machine sleeps, false after it woke (or after a
    // sleep that did not happen after all).
    using Callback = std::function<void(bool goingToSleep)>;

    virtual ~SleepMonitor() = default;

    // Begins delivering to `callback`. A second call does nothing.
    virtual void start(Callback callback) = 0;

    // While on, the machine waits for it to be turned off (up to the system's
    // own limit) before it sleeps. Turning it on again after a sleep is the
    // caller's business.
    virtual void setDelayingSleep(bool delaying) = 0;
    virtual bool isDelayingSleep() const = 0;
};
