#pragma once

#include "model/VaultRecord.h"
#include "vaults/StorageInfo.h"

#include <QString>

#include <optional>

// The four storage figures of a vault as the settings sheet writes them: the
// figures the manager read, else what the record knows ("Unlock to see" for
// what only a mounted volume tells, "—" for an image not measured yet).
struct StorageFigures {
    QString maximumSize;
    QString used;
    QString available;
    QString imageSize;

    static StorageFigures of(const VaultRecord &record, const std::optional<StorageInfo> &storage);

    bool operator==(const StorageFigures &) const = default;
};
