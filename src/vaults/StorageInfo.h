#pragma once

#include <QtGlobal>

#include <cstddef>
#include <optional>

// The storage figures of a vault: made only by the vault manager's refresh.
struct StorageInfo {
    // The record's capacity; the volume's total when the record has none and
    // the volume figures could be read.
    qint64 virtualCapacity = 0;
    // Only while the vault is unlocked and its volume figures could be read.
    std::optional<qint64> usedBytes;
    std::optional<qint64> availableBytes;
    // The space the image file takes on its own disk; absent when the file
    // cannot be examined.
    std::optional<qint64> physicalBytes;

    bool operator==(const StorageInfo &) const = default;
};

size_t qHash(const StorageInfo &info, size_t seed = 0);
