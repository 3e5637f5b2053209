/*
 * Hashes the storage figures from all four fields with the caller's seed; an absent figure adds 0,
 * a present one its hash mixed with a constant.
 */
#include "StorageInfo.h"

#include <QHashFunctions>

namespace {
size_t hashOptional(const std::optional<qint64> &value)
{
    return value ? qHash(*value) ^ 0x9e3779b9u : 0;
}
} // namespace

size_t qHash(const StorageInfo &info, size_t seed)
{
    return qHashMulti(seed, info.virtualCapacity, hashOptional(info.usedBytes), hashOptional(info.availableBytes),
                      hashOptional(info.physicalBytes));
}
