/*
 * One pool, made on the first call and never deleted, with at least two threads even where the
 * ideal count is one.
 */
#include "browser/FanOutPool.h"

#include <QThread>

#include <algorithm>
#include <QThreadPool>

QThreadPool *fanOutPool()
{
    static QThreadPool *const pool = [] {
        auto *made = new QThreadPool; // lives as long as the process
        made->setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
        return made;
    }();
    return pool;
}
