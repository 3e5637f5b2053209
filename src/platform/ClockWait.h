#pragma once

#include "platform/Clock.h"

#include <QCoro/QCoroTask>

#include <stop_token>

// Waits on `clock` for `duration`, resuming on the event loop of the calling
// thread. A stop request on `stop` ends the wait early. The clock must
// outlive the wait.
QCoro::Task<> waitOnClock(Clock *clock, Clock::Duration duration, std::stop_token stop = {});
