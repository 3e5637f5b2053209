#include "DialogAnswer.h"

#include <QCoro/QCoroFuture>
#include <QDialog>
#include <QPromise>

#include <memory>

namespace {
// The answer is kept here, not in the future: a future finished without a
// result cannot be read (awaiting it reads the result).
struct Answer {
    QPromise<void> promise;
    std::optional<int> result;
    bool ended = false;
    void end(std::optional<int> answer)
    {
        if (ended)
            return;
        ended = true;
        result = answer;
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
    QFuture<void> future = answer->promise.future();
    co_await future;
    co_return answer->result;
}
