#pragma once

#include <QCoro/QCoroTask>

// Starts a task that nobody awaits. Such a task would drop what it throws
// without a trace: this logs it instead.
namespace TaskStarter {
void start(QCoro::Task<> task, const char *what);
}
