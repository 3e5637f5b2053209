#pragma once

#include <QHashFunctions>
#include <QString>
#include <QVariantMap>

#include <optional>

// One attached disk image as the tools report it. A snapshot: nothing updates
// it. `mountPoint` is absent when the image is attached without a mounted
// volume; `volumeUUID` and `repaired` are filled only by an attach.
struct MountedImage {
    QString imagePath;
    QString wholeDisk;
    std::optional<QString> volumeDevice;
    std::optional<QString> mountPoint;
    bool encrypted = false;
    std::optional<QString> volumeUUID;
    // Set only by an attach: the volume had been left damaged by a daemon
    // that died mid-write and a full check repaired it. Files written last
    // before that may be missing or in lost+found.
    bool repaired = false;

    // One entry of the "images" list of `hdiutil info -plist`; nothing when the
    // entry names no image path or no device.
    static std::optional<MountedImage> fromHdiutilImage(const QVariantMap &image);

    bool operator==(const MountedImage &) const = default;
};

size_t qHash(const MountedImage &image, size_t seed = 0);
