#pragma once

#include <functional>

// Tells when the user switched away from this application and when it became
// the active one again. Delivers on the thread that started it (the main
// thread). One instance may serve several users: each registers what it wants
// to hear and starts it.
class ApplicationActivity
{
public:
    using Callback = std::function<void()>;

    virtual ~ApplicationActivity() = default;

    // Adds a listener, kept for the object's life; may come before or after start().
    virtual void onLeft(Callback callback) = 0;
    virtual void onBecameActive(Callback callback) = 0;

    // Begins delivering to every listener. A second call does nothing.
    virtual void start() = 0;
};
