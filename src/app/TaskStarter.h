#pragma once

#include <QCoro/QCoroTask>

// Starts a task that nobody awaits, in the application's log: what it throws
// is logged, never dropped. `what` must be a string literal.
namespace TaskStarter {
void start(QCoro::Task<> task, const char *what);
}
