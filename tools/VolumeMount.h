#pragma once

#include "DaemonRef.h"

#include <optional>
#include <string>

// The ext4 volume of a block view, mounted by fuse2fs at the caller's folder.
class VolumeMount
{
public:
    // Mounts and waits until the mount is there; fails with fuse2fs's message.
    // fuse2fs runs in the foreground as our own daemon, so its process id is
    // known and its standard error does not outlive the start.
    static DaemonRef mount(const std::string &device, const std::string &mountPoint);

    // Whether `mountPoint` is the mount of `device` and its daemon runs.
    static bool isMounted(const std::string &mountPoint, const std::string &device, const DaemonRef &daemon);
    // A mount of `device` is still listed at `mountPoint` (live or not).
    static bool isListed(const std::string &mountPoint, const std::string &device);

    struct Holder {
        int pid = 0;
        std::string executable;
    };
    // A process other than us with a file, folder or mapping inside the mount.
    static std::optional<Holder> findHolder(const std::string &mountPoint);
};
