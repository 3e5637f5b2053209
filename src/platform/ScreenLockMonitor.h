#pragma once

#include <functional>

// Tells when the screen was locked. Delivers on the thread that started it.
class ScreenLockMonitor
{
public:
    using Callback = std::function<void()>;

    virtual ~ScreenLockMonitor() = default;

    // Begins delivering to `callback`. A second call does nothing.
    virtual void start(Callback callback) = 0;
};
