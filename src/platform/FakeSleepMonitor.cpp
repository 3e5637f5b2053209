/*
 * Fake sleep monitor: start keeps only the first callback, and setDelayingSleep logs real changes
 * only, so repeats leave delayChanges untouched.
 */
#include "FakeSleepMonitor.h"

void FakeSleepMonitor::start(Callback callback)
{
    ++m_starts;
    if (!m_callback)
        m_callback = std::move(callback);
}

void FakeSleepMonitor::setDelayingSleep(bool delaying)
{
    if (delaying == m_delaying)
        return;
    m_delaying = delaying;
    m_changes << delaying;
}

void FakeSleepMonitor::send(bool goingToSleep)
{
    // Before start there is no callback and the event is dropped.
    if (m_callback)
        m_callback(goingToSleep);
}
