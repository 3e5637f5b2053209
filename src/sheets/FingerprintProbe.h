#pragma once

#include <QCoro/QCoroTask>

#include <functional>

class Biometry;

// Asks whether a fingerprint reader can unlock vaults. It may block (a D-Bus
// call to fprintd), so it is only ever run off the main thread.
using FingerprintProbe = std::function<bool()>;

namespace Fingerprint {
// The probe of the machine's reader.
FingerprintProbe probe(const Biometry &biometry);
// Runs the probe on the thread pool; false when there is none.
QCoro::Task<bool> isAvailable(FingerprintProbe probe);
} // namespace Fingerprint
