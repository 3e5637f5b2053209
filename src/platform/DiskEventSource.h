#pragma once

#include <functional>

// Where disk events come from: disks appearing and disappearing, and volumes
// being mounted, unmounted or moved. A source reports that something changed,
// never what, and delivers on the thread that started it.
class DiskEventSource
{
public:
    enum class Change { diskAppeared, diskDisappeared, volumePathChanged };
    using Callback = std::function<void(Change)>;

    virtual ~DiskEventSource() = default;

    // False when the system refused to let us watch; such a source never starts.
    virtual bool isAvailable() const = 0;

    // Begins delivering changes to `callback` on the calling thread, which must
    // run an event loop. Called at most once.
    virtual void start(Callback callback) = 0;

    // Stops delivering; called on the thread that started the source.
    virtual void stop() = 0;
};
