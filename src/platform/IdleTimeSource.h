#pragma once

namespace QCoro {
template<typename T>
class Task;
}

// How long the whole login session has been without keyboard, mouse or other
// input, in any application.
class IdleTimeSource
{
public:
    virtual ~IdleTimeSource() = default;

    // Seconds since the last input; NaN when nobody can tell, which must never
    // count as idle. Never throws.
    virtual QCoro::Task<double> idleSeconds() = 0;
};
