#pragma once

#include "ConflictDecision.h"

#include <QFuture>

#include <memory>

// The one-shot resumption of a transfer that waits for the answer to a name
// conflict. Copies share one state; the first resume wins and later ones are
// ignored, from any thread. Should every copy go without an answer, the
// waiting transfer gets `cancel` for all, so it can never wait for ever: the
// waiting side therefore keeps only the future, not a copy of this.
class ConflictContinuation
{
public:
    ConflictContinuation();

    // True when this call delivered the decision.
    bool resume(const ConflictDecision &decision) const;
    bool isResumed() const;
    // Finishes with the decision; the transfer awaits it.
    QFuture<ConflictDecision> future() const;

    bool operator==(const ConflictContinuation &other) const { return d == other.d; }

private:
    struct State;
    std::shared_ptr<State> d;
};
