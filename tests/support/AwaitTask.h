#pragma once

// Waits for a task and rethrows what it threw: QCoro 0.8's waitFor() never
// returns when the awaited task throws.

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace settle_detail {

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct Outcome<void> {
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<Outcome<T>> settle(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            outcome.value.emplace(co_await std::move(task));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

} // namespace settle_detail

template <typename T>
T awaitTask(QCoro::Task<T> task)
{
    auto outcome = QCoro::waitFor(settle_detail::settle(std::move(task)));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}
