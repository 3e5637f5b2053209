#pragma once

#include <functional>

// Tells when this application became the active one again. Delivers on the
// thread that started it (the main thread).
class ApplicationActivation
{
public:
    using Callback = std::function<void()>;

    virtual ~ApplicationActivation() = default;

    // Begins delivering to `callback`. A second call does nothing.
    virtual void start(Callback callback) = 0;
};
