#pragma once

#include "platform/Clock.h"

// Reads CLOCK_BOOTTIME, which, unlike CLOCK_MONOTONIC, goes on through a
// suspend. Delayed calls use Qt's precise timers, which run on
// CLOCK_MONOTONIC: a wait that spans a suspend ends late, so callers that must
// respect a deadline compare against now() after each wait.
class SystemClock final : public Clock
{
public:
    Duration now() const override;
    void callAfter(Duration delay, QObject *context, std::function<void()> callback) override;
};
