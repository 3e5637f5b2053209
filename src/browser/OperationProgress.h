#pragma once

#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>

// The progress of one file operation: a total and a completed count and a
// cancelled flag, advanced and read by the file service from its worker
// threads while the main thread shows it and may cancel it. Every accessor is
// thread-safe. `changed` is emitted on the object's own thread, at most once
// per interval however fast the counts move, and always once after the last
// change.
class OperationProgress : public QObject
{
    Q_OBJECT
    Q_PROPERTY(qint64 totalUnitCount READ totalUnitCount NOTIFY changed)
    Q_PROPERTY(qint64 completedUnitCount READ completedUnitCount NOTIFY changed)
    Q_PROPERTY(bool cancelled READ isCancelled NOTIFY changed)

public:
    static constexpr std::chrono::milliseconds defaultInterval{50};

    explicit OperationProgress(qint64 totalUnitCount = 1, std::chrono::milliseconds interval = defaultInterval,
                               QObject *parent = nullptr);
    ~OperationProgress() override;

    // A shared progress object whose last owner may be a worker thread: it is
    // then deleted on its own thread.
    template<class T = OperationProgress, class... Args>
    static std::shared_ptr<T> create(Args &&...args)
    {
        return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T *progress) {
            if (progress->thread() == QThread::currentThread())
                delete progress;
            else
                progress->deleteLater();
        });
    }

    qint64 totalUnitCount() const { return m_total.load(); }
    qint64 completedUnitCount() const { return m_completed.load(); }
    // completed / total, 0 when the total is not above 0.
    double fractionCompleted() const;
    bool isCancelled() const { return m_cancelled.load(); }

    void setTotalUnitCount(qint64 total);
    void setCompletedUnitCount(qint64 completed);
    void addCompletedUnitCount(qint64 units);
    // Asks the work to stop; it notices at its next test.
    void cancel();

Q_SIGNALS:
    void changed();

protected:
    // Called on the advancing thread after each advance.
    virtual void advanced(qint64 completed) { Q_UNUSED(completed); }

private:
    void markDirty();
    void deliver();
    void emitNow();

    std::atomic<qint64> m_total;
    std::atomic<qint64> m_completed = 0;
    std::atomic<bool> m_cancelled = false;
    std::atomic<bool> m_dirty = false;
    QTimer m_throttle;
};
