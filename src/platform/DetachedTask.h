#pragma once

#include "ErrorLog.h"

#include <QCoro/QCoroTask>

namespace detachedTask {
template <typename T>
QCoro::Task<> awaitLogging(QCoro::Task<T> task, const QLoggingCategory *category, const char *context)
{
    try {
        co_await std::move(task);
    } catch (...) {
        logDroppedError(*category, context);
    }
}
} // namespace detachedTask

// Lets a task that nobody awaits run to its end (QCoro tasks start at once)
// and logs what it throws, which an unawaited task would drop silently.
// `context` must outlive the task: a string literal.
template <typename T>
void startDetached(QCoro::Task<T> task, const QLoggingCategory &category, const char *context)
{
    detachedTask::awaitLogging(std::move(task), &category, context);
}
