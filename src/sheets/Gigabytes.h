#pragma once

#include <QtGlobal>

#include <limits>

#include <optional>

// Sizes the user types, in gigabytes of 1,000,000,000 bytes with at most one
// fraction digit.
namespace Gigabytes {
inline constexpr qint64 bytesPerGigabyte = 1'000'000'000;
inline constexpr qint64 bytesPerTenth = bytesPerGigabyte / 10;
// The largest size with a byte count: 92,233,720,368 tenths of a gigabyte.
inline constexpr qint64 maximumTenths = std::numeric_limits<qint64>::max() / bytesPerTenth;
inline constexpr double maximum = double(maximumTenths) / 10.0;
// The smallest vault.
inline constexpr qint64 minimumCapacityBytes = 100'000'000;

// The size rounded to a tenth of a gigabyte first, so that 4.1 is
// 4,100,000,000 bytes and not the 4,099,999,999 of its binary product; none
// for a size that is not a number or has no signed 64-bit byte count.
std::optional<qint64> toBytes(double gigabytes);

// A capacity sheet's first offer: twice the size, to whole gigabytes, halves
// away from zero (10 GB offers 20, 0.25 GB offers 1, 0.2 GB offers 0).
double proposal(qint64 capacityBytes);
} // namespace Gigabytes
