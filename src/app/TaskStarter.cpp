/*
 * Passes the task to startDetached with the application's log category and label.
 */
#include "TaskStarter.h"

#include "AppLogging.h"

void TaskStarter::start(QCoro::Task<> task, const char *what)
{
    startDetached(std::move(task), appLog(), what);
}
