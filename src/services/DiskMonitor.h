#pragma once

#include "platform/DiskEventSource.h"

#include <QThread>

#include <chrono>
#include <functional>
#include <memory>

class QTimer;

// Tells its owner, through one handler, that the machine's disks changed: a
// disk appeared or disappeared, or a volume was mounted, unmounted or moved.
// Bursts are coalesced: the handler runs once, `settleDelay` after the last
// change of a burst. The event source and the handler run on the monitor's own
// thread, never on the main thread; the handler must hop to the main thread
// itself before it touches the model.
class DiskMonitor
{
public:
    using Handler = std::function<void()>;

    static constexpr std::chrono::milliseconds settleDelay{400};

    // Watches the mount table.
    explicit DiskMonitor(Handler handler);
    // Watches `source`; a missing or unavailable source means the monitor
    // reports nothing.
    DiskMonitor(Handler handler, std::unique_ptr<DiskEventSource> source);
    // Stops watching. A handler call still pending runs at once, on the
    // monitor's thread, before the monitor goes.
    ~DiskMonitor();

    DiskMonitor(const DiskMonitor &) = delete;
    DiskMonitor &operator=(const DiskMonitor &) = delete;

    // Starts watching; a second call, or a monitor without a source, does
    // nothing. Called on the main thread; changes made after it returns are seen.
    void start();

    bool isStarted() const { return m_started; }
    // The thread that runs the event source and the handler.
    const QThread *queueThread() const { return &m_queue; }

private:
    void scheduleHandler();
    // Runs `work` on the queue thread and waits for it.
    void runOnQueue(const std::function<void()> &work);

    std::unique_ptr<DiskEventSource> m_session; // never starts when unavailable
    QThread m_queue;
    std::unique_ptr<QObject> m_queueContext;
    Handler m_handler;
    QTimer *m_pending = nullptr; // lives on the queue thread
    bool m_started = false;
};
