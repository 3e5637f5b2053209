#include "OperationProgress.h"

OperationProgress::OperationProgress(qint64 totalUnitCount, std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent)
    , m_total(totalUnitCount)
{
    m_throttle.setInterval(interval);
    m_throttle.setSingleShot(true);
    connect(&m_throttle, &QTimer::timeout, this, [this] {
        // Changes that came in while the window was closed are told now.
        if (m_dirty.load())
            emitNow();
    });
}

OperationProgress::~OperationProgress() = default;

double OperationProgress::fractionCompleted() const
{
    const qint64 total = m_total.load();
    return total > 0 ? double(m_completed.load()) / double(total) : 0.0;
}

void OperationProgress::setTotalUnitCount(qint64 total)
{
    m_total.store(total);
    markDirty();
}

void OperationProgress::setCompletedUnitCount(qint64 completed)
{
    m_completed.store(completed);
    markDirty();
    advanced(completed);
}

void OperationProgress::addCompletedUnitCount(qint64 units)
{
    const qint64 completed = m_completed.fetch_add(units) + units;
    markDirty();
    advanced(completed);
}

void OperationProgress::cancel()
{
    if (m_cancelled.exchange(true))
        return;
    markDirty();
}

void OperationProgress::markDirty()
{
    // Only the first change after a delivery posts anything, so a worker
    // advancing per chunk never floods the main thread's event queue.
    if (m_dirty.exchange(true))
        return;
    QMetaObject::invokeMethod(this, &OperationProgress::deliver, Qt::QueuedConnection);
}

void OperationProgress::deliver()
{
    if (!m_throttle.isActive())
        emitNow();
}

void OperationProgress::emitNow()
{
    m_dirty.store(false);
    m_throttle.start();
    Q_EMIT changed();
}
