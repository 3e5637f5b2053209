#pragma once

#include <QFuture>

#include <memory>
#include <stop_token>

// The handle of the task that runs one file operation. Copies share one
// state, so they compare equal: `cancel` asks the work to stop through its
// stop token, and `finished` lets another task wait for the end.
class OperationTask
{
public:
    OperationTask();

    void cancel() const;
    bool isCancelled() const;
    // Handed to the work (the file service reads it before each item and chunk).
    std::stop_token stopToken() const;

    // Called once by the running task when it ends; later calls do nothing.
    void finish() const;
    bool isFinished() const;
    QFuture<void> finished() const;

    bool operator==(const OperationTask &other) const { return d == other.d; }

private:
    struct State;
    std::shared_ptr<State> d;
};
