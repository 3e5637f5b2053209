/*
 * Blocks SIGTERM, SIGINT and SIGHUP, and on destruction takes any that are pending with
 * zero-timeout waits before restoring the previous mask.
 */
#include "HeldSignals.h"

#include <ctime>

HeldSignals::HeldSignals()
{
    sigemptyset(&m_held);
    sigaddset(&m_held, SIGTERM);
    sigaddset(&m_held, SIGINT);
    sigaddset(&m_held, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &m_held, &m_previous);
}

HeldSignals::~HeldSignals()
{
    const timespec now{0, 0};
    while (::sigtimedwait(&m_held, nullptr, &now) > 0) {
    }
    ::sigprocmask(SIG_SETMASK, &m_previous, nullptr);
}
