#pragma once

#include "platform/Biometry.h"

#include <atomic>

// A biometry layer whose answer the test sets, counting how often it is asked.
class FakeBiometry : public Biometry
{
public:
    FakeBiometry() = default;
    explicit FakeBiometry(Status status) : answer(status) {}

    Status status() const override
    {
        ++queries;
        return answer;
    }

    // The ready answer: Touch ID can be used.
    static Status touchIDReady() { return {true, Kind::touchID, std::nullopt}; }
    // An answer that cannot evaluate biometry for the given reason.
    static Status unavailable(std::optional<Failure> failure) { return {false, Kind::none, failure}; }

    Status answer = unavailable(Failure::notAvailable);
    mutable std::atomic<int> queries = 0;
};
