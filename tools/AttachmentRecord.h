#pragma once

#include "DaemonRef.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the tool remembers of one attached image, one small JSON file each.
// It holds paths, process ids and the volume's identity; never a password.
struct AttachmentRecord {
    enum class Stage { attaching, attached };

    int disk = 0;
    Stage stage = Stage::attaching;
    std::string image; // canonical path at attach time
    std::uint64_t imageDevice = 0;
    std::uint64_t imageInode = 0;
    std::string mountPoint; // canonical
    // The mount folder as the attach found it, given back when the volume
    // goes; an inode of 0 when unknown (a record of an older tool).
    std::uint32_t mountFolderMode = 0;
    std::uint64_t mountFolderDevice = 0;
    std::uint64_t mountFolderInode = 0;
    std::string blockDir;   // where the decrypted block view is mounted
    std::string volumeUUID;
    std::string volumeName;
    DaemonRef blockDaemon;  // the volume's server (vault-blockd before it)
    DaemonRef volumeDaemon; // vault-volumed (fuse2fs before it)

    std::string wholeDisk() const { return "disk" + std::to_string(disk); }
    std::string volumeDevice() const { return wholeDisk() + "s1"; }
    std::string blockDevice() const { return blockDir + "/volume"; }

    std::string toJson() const;
    static std::optional<AttachmentRecord> fromJson(std::string_view text);

    bool operator==(const AttachmentRecord &) const = default;
};
