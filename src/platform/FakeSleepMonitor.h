#pragma once

#include "SleepMonitor.h"

#include <QList>

// A sleep monitor for tests: the test announces sleep and wake by hand and
// reads back how the delay was asked for.
class FakeSleepMonitor final : public SleepMonitor
{
public:
    void start(Callback callback) override;
    void setDelayingSleep(bool delaying) override;
    bool isDelayingSleep() const override { return m_delaying; }

    // Delivers to the callback when started; does nothing otherwise.
    void send(bool goingToSleep);

    int startCount() const { return m_starts; }
    // Every change of the delay, in order (repeats of the same value left out).
    QList<bool> delayChanges() const { return m_changes; }

private:
    Callback m_callback;
    int m_starts = 0;
    bool m_delaying = false;
    QList<bool> m_changes;
};
