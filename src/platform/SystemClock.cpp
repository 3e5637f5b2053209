#include "platform/SystemClock.h"

#include <QCoreApplication>
#include <QTimer>

#include <time.h>

Clock::Duration SystemClock::now() const
{
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void SystemClock::callAfter(Duration delay, QObject *context, std::function<void()> callback)
{
    // Round up, so that a caller that compares now() with its deadline after
    // the call never finds the deadline still ahead by a fraction.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
    if (ms.count() < 0)
        ms = std::chrono::milliseconds(0);
    QObject *receiver = context ? context : QCoreApplication::instance();
    QTimer::singleShot(ms, Qt::PreciseTimer, receiver, std::move(callback));
}

Clock &Clock::system()
{
    static SystemClock instance;
    return instance;
}
