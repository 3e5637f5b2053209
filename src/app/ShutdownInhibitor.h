#pragma once

#include <functional>

// Tells when the system is about to shut down or reboot, and can hold the
// shutdown back for a short while so that the open vaults are locked first.
class ShutdownInhibitor
{
public:
    using Callback = std::function<void()>;

    virtual ~ShutdownInhibitor() = default;

    // Begins telling `shuttingDown` of a coming shutdown. A second call does nothing.
    virtual void start(Callback shuttingDown) = 0;
    // While on, the system waits for it to be turned off (up to its own
    // limit) before it shuts down.
    virtual void setHolding(bool holding) = 0;
    virtual bool isHolding() const = 0;
};
