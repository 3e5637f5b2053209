#pragma once

#include <signal.h>

// Holds back SIGTERM, SIGINT and SIGHUP for its lifetime: a run that changes
// an image's header neither dies half-way nor leaves a helper finishing after
// it, so what it reports is what is on disk. A request to stop that arrived
// meanwhile is dropped when the hold ends: the run has finished by then.
class HeldSignals
{
public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

private:
    sigset_t m_held;
    sigset_t m_previous;
};
