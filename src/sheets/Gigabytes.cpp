#include "Gigabytes.h"

#include <cmath>

namespace Gigabytes {

std::optional<qint64> toBytes(double gigabytes)
{
    if (!std::isfinite(gigabytes))
        return std::nullopt;
    const double tenths = std::round(gigabytes * 10.0);
    // Both bounds are exact doubles well inside the 64-bit range, so the
    // conversion below never overflows.
    if (tenths > double(maximumTenths) || tenths < -double(maximumTenths))
        return std::nullopt;
    return qint64(tenths) * bytesPerTenth;
}

double proposal(qint64 capacityBytes)
{
    return std::round(double(capacityBytes) / double(bytesPerGigabyte) * 2.0);
}

} // namespace Gigabytes
