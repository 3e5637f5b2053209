#include "DialogAnswer.h"

#include <QCoro/QCoroFuture>
#include <QDialog>
#include <QPromise>

#include <memory>

namespace {
struct Answer {
    QPromise<int> promise;
    bool ended = false;
    void end(std::optional<int> result)
    {
        if (ended)
            return;
        ended = true;
        if (result)
            promise.addResult(*result);
        promise.finish();
    }
};
} // namespace

QCoro::Task<std::optional<int>> dialogAnswer(QDialog *dialog)
{
    auto answer = std::make_shared<Answer>();
    answer->promise.start();
    QObject::connect(dialog, &QDialog::finished, [answer](int result) { answer->end(result); });
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer->end(std::nullopt); });
    QFuture<int> future = answer->promise.future();
    co_await future;
    if (future.resultCount() == 0)
        co_return std::nullopt;
    co_return future.result();
}
