#pragma once

#include <functional>

// Tells when the user's login session stopped being the active one, as when
// another user takes over the seat. Delivers on the thread that started it.
class SessionActivityMonitor
{
public:
    using Callback = std::function<void()>;

    virtual ~SessionActivityMonitor() = default;

    // Begins delivering to `callback`. A second call does nothing.
    virtual void start(Callback callback) = 0;
};
