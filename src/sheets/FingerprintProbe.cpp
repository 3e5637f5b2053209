/*
 * Wraps the machine's fingerprint check as a callable and runs it on Qt's thread pool, awaiting
 * the answer from a coroutine.
 */
#include "FingerprintProbe.h"

#include "model/PasswordRules.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent>

namespace Fingerprint {

FingerprintProbe probe(const Biometry &biometry)
{
    // The Biometry is captured by reference, so it must outlive every copy of the probe.
    return [&biometry] { return isTouchIDAvailable(biometry); };
}

QCoro::Task<bool> isAvailable(FingerprintProbe probe)
{
    if (!probe)
        co_return false;
    QFuture<bool> answer = QtConcurrent::run(std::move(probe));
    co_return co_await answer;
}

} // namespace Fingerprint
