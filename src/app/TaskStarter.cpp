#include "TaskStarter.h"

#include "ErrorText.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(appTasks, "vault.app.tasks")

namespace {
QCoro::Task<> guarded(QCoro::Task<> task, const char *what)
{
    try {
        co_await std::move(task);
    } catch (...) {
        qCWarning(appTasks, "%s failed: %s", what, qPrintable(ErrorText::of(std::current_exception())));
    }
}
} // namespace

void TaskStarter::start(QCoro::Task<> task, const char *what)
{
    // Eager: runs up to its first suspension now, the rest on the event loop.
    guarded(std::move(task), what);
}
