#pragma once

// QCoro 0.8's waitFor() runs its event loop for ever when the task throws (the
// helper coroutine that would quit the loop never gets there). This waits for a
// task and rethrows its exception instead.

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <utility>

namespace detail {

template <typename T>
struct Settled {
    std::optional<T> value;
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<Settled<T>> settle(QCoro::Task<T> task)
{
    Settled<T> settled;
    try {
        settled.value.emplace(co_await std::move(task));
    } catch (...) {
        settled.error = std::current_exception();
    }
    co_return settled;
}

// A task cannot return a bare exception_ptr (QCoro keeps its own in a variant).
struct SettledVoid {
    std::exception_ptr error;
};

inline QCoro::Task<SettledVoid> settleVoid(QCoro::Task<void> task)
{
    SettledVoid settled;
    try {
        co_await std::move(task);
    } catch (...) {
        settled.error = std::current_exception();
    }
    co_return settled;
}

} // namespace detail

template <typename T>
T awaitTask(QCoro::Task<T> task)
{
    detail::Settled<T> settled = QCoro::waitFor(detail::settle(std::move(task)));
    if (settled.error)
        std::rethrow_exception(settled.error);
    return std::move(*settled.value);
}

inline void awaitTask(QCoro::Task<void> task)
{
    if (const std::exception_ptr error = QCoro::waitFor(detail::settleVoid(std::move(task))).error)
        std::rethrow_exception(error);
}
