#pragma once

// The processor time this process has used, in ms: a bound on the work of a
// call made in the test's own process, which a loaded machine does not
// stretch as it stretches the time on the clock.

#include <QtGlobal>

#include <ctime>

inline qint64 processorMilliseconds()
{
    timespec used{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return qint64(used.tv_sec) * 1000 + used.tv_nsec / 1000000;
}
