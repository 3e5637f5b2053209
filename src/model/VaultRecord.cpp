#include "VaultRecord.h"

#include <QHashFunctions>

size_t qHash(const VaultRecord &record, size_t seed)
{
    // An absent optional hashes apart from a present empty one, as they are unequal.
    const auto optionalHash = [](const auto &value) -> size_t { return value ? qHash(*value, 1) : 0; };
    return qHashMulti(seed, record.id, record.name, record.symbol, record.color, record.imagePath,
                      optionalHash(record.bookmark), record.capacityBytes, record.createdAt, record.autoLock,
                      record.touchIDEnabled, optionalHash(record.encryptionUUID));
}
