/*
 * Copies share one State; an atomic flag lets only the first delivery through, and the State's
 * destructor delivers cancel-for-all.
 */
#include "ConflictContinuation.h"

#include <QPromise>

#include <atomic>

struct ConflictContinuation::State {
    State() { promise.start(); }
    ~State() { deliver({ConflictResolution::cancel, true}); }

    bool deliver(const ConflictDecision &decision)
    {
        // Test and set happen in one step, so two threads resuming at once cannot both add a
        // result.
        if (resumed.exchange(true))
            return false;
        promise.addResult(decision);
        promise.finish();
        return true;
    }

    QPromise<ConflictDecision> promise;
    QFuture<ConflictDecision> future = promise.future();
    std::atomic<bool> resumed = false;
};

ConflictContinuation::ConflictContinuation()
    : d(std::make_shared<State>())
{
}

bool ConflictContinuation::resume(const ConflictDecision &decision) const
{
    return d->deliver(decision);
}

bool ConflictContinuation::isResumed() const
{
    return d->resumed.load();
}

QFuture<ConflictDecision> ConflictContinuation::future() const
{
    return d->future;
}
