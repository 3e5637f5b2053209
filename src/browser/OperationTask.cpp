/*
 * Backs every copy of a task handle with one State: a stop source for cancellation and a promise,
 * started on construction, whose future waiters hold until finish() completes it.
 */
#include "OperationTask.h"

#include <QPromise>

#include <atomic>

struct OperationTask::State {
    State() { promise.start(); }

    std::stop_source stop;
    QPromise<void> promise;
    QFuture<void> future = promise.future();
    std::atomic<bool> finished = false;
};

OperationTask::OperationTask()
    : d(std::make_shared<State>())
{
}

void OperationTask::cancel() const
{
    d->stop.request_stop();
}

bool OperationTask::isCancelled() const
{
    return d->stop.stop_requested();
}

std::stop_token OperationTask::stopToken() const
{
    return d->stop.get_token();
}

void OperationTask::finish() const
{
    // The exchange lets exactly one caller finish the promise, even when several race.
    if (!d->finished.exchange(true))
        d->promise.finish();
}

bool OperationTask::isFinished() const
{
    return d->finished.load();
}

QFuture<void> OperationTask::finished() const
{
    return d->future;
}
