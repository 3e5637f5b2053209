#pragma once

#include "DaemonRef.h"
#include "DiskHeaders.h"

#include <optional>
#include <string>
#include <string_view>

// The ext4 volume of an image, served at the caller's folder by vault-volumed
// (installed beside this tool), which unwraps the key with the password it
// reads from an inherited pipe and decrypts the image itself.
class VolumeMount
{
public:
    struct Served {
        DaemonRef daemon;
        Ext4Superblock superblock; // as found before the mount
    };
    // Starts the server and waits until the mount is there; the mount table
    // names it `source`. Nothing when the volume must be checked first (it
    // was not closed cleanly, or has damage), and then `why` learns the
    // server's words; fails with "incorrect passphrase" for a wrong password
    // and with the server's message otherwise.
    static std::optional<Served> serve(const std::string &image, const std::string &source,
                                       const std::string &mountPoint, std::string_view password,
                                       std::string *why = nullptr);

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
