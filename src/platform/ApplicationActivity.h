#pragma once

#include <functional>

// Tells when the user switched away from this application. Delivers on the
// thread that started it (the main thread).
class ApplicationActivity
{
public:
    using Callback = std::function<void()>;

    virtual ~ApplicationActivity() = default;

    // Begins delivering to `callback`. A second call does nothing.
    virtual void start(Callback callback) = 0;
};
