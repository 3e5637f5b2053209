#pragma once

#include <QString>

#include <functional>
#include <optional>

// Where the storage figures come from, so that tests can give a volume of
// any size. Each call reads afresh; nothing is cached. Called on worker
// threads only: a stalled volume must not stall the window.
struct StorageProbe {
    struct VolumeSpace {
        qint64 total = 0;
        qint64 available = 0;
        bool operator==(const VolumeSpace &) const = default;
    };

    // The capacity of the volume mounted at a folder; none when it cannot be
    // read or does not fit a signed 64-bit count of bytes.
    std::function<std::optional<VolumeSpace>(const QString &folder)> volumeSpace = systemVolumeSpace;
    // The bytes a file takes on its disk; none when it cannot be examined.
    std::function<std::optional<qint64>(const QString &file)> allocatedSize = systemAllocatedSize;

    // statvfs: the fragment size times the block counts, the available count
    // being what an unprivileged user may still use.
    static std::optional<VolumeSpace> systemVolumeSpace(const QString &folder);
    // stat: the allocated blocks of 512 bytes.
    static std::optional<qint64> systemAllocatedSize(const QString &file);
};
