/*
 * Test double whose start makes a context object on the calling thread and keeps the callback;
 * send queues the callback onto that object, so it runs on the starting thread's event loop. stop
 * drops both, after which send does nothing.
 */
#include "FakeDiskEventSource.h"

#include <QObject>

FakeDiskEventSource::FakeDiskEventSource(bool available)
    : m_available(available)
{
}

FakeDiskEventSource::~FakeDiskEventSource() = default;

bool FakeDiskEventSource::isAvailable() const
{
    return m_available;
}

void FakeDiskEventSource::start(Callback callback)
{
    ++m_starts;
    // Counters are atomic and updated outside the lock; the lock guards context and callback
    // against a send from another thread.
    std::lock_guard guard(m_lock);
    // The new object belongs to the calling thread, which is where the queued calls will run.
    m_context = std::make_unique<QObject>();
    m_callback = std::make_shared<Callback>(std::move(callback));
}

void FakeDiskEventSource::stop()
{
    ++m_stops;
    std::lock_guard guard(m_lock);
    m_context.reset();
    m_callback.reset();
}

void FakeDiskEventSource::send(Change change)
{
    std::lock_guard guard(m_lock);
    if (!m_context)
        return;
    // The shared callback is copied into the call, so a later stop or restart cannot destroy it
    // under a call still queued.
    QMetaObject::invokeMethod(m_context.get(), [callback = m_callback, change] { (*callback)(change); }, Qt::QueuedConnection);
}
