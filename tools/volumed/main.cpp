// vault-volumed: the ext4 volume of a LUKS1 vault image, served at a folder
// through FUSE, with the image's sectors decrypted and encrypted here.
//
//   vault-volumed IMAGE MOUNTPOINT [SOURCE]   (the passphrase on descriptor 3)
//
// SOURCE is the name the mount table shows for the mount. Runs in the
// foreground until its mount goes (or SIGTERM, SIGINT, SIGHUP), then marks
// the volume clean; the mount goes with it however it ends. Start-up
// failures are one "Error: ..." line on standard error and a non-zero
// status: 2 for an incorrect passphrase, 3 for a volume that needs e2fsck
// first, 1 otherwise. Just before it mounts, it writes the volume's
// superblock in hexadecimal as a line "Superblock: ..." there.

#include "DaemonStart.h"
#include "DecryptedVolume.h"
#include "ExtVolume.h"
#include "ImageChannel.h"
#include "MountWatcher.h"
#include "VolumeServer.h"
#include "VolumeKey.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A value for -o: its commas and backslashes escaped.
std::string optionValue(const std::string &text)
{
    std::string escaped;
    for (const char c : text) {
        if (c == ',' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

int run(int argc, char **argv)
{
    if (argc != 3 && argc != 4)
        failStart("usage: vault-volumed IMAGE MOUNTPOINT [SOURCE] (the passphrase on descriptor 3)");
    const std::string image = argv[1];
    const std::string mountPoint = argv[2];
    const std::string source = argc == 4 ? argv[3] : image;

    // Served to root, fusermount3's auto_unmount sees a dead mount and takes
    // it; for an ordinary account it does not (MountWatcher.h). Started
    // before the key exists: the watcher is a copy of this process.
    if (::geteuid() != 0 && !MountWatcher::start(mountPoint))
        failStart(std::string("the volume's mount could not be watched: ") + std::strerror(errno));

    std::optional<VolumeKey> key;
    unlockWithPassphrase(image, key);

    const int imageFd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    struct stat imageInfo;
    if (imageFd < 0 || ::fstat(imageFd, &imageInfo) != 0)
        failStart("cannot open " + image + ": " + std::strerror(errno));
    if (std::uint64_t(imageInfo.st_size) <= key->payloadOffset())
        failStart(image + " holds no volume");
    DecryptedVolume data(imageFd, *key, std::uint64_t(imageInfo.st_size) - key->payloadOffset());
    // The superblock as the attach reads it: the volume's name and UUID.
    std::string superblock;
    {
        const unsigned char *bytes = nullptr;
        if (data.read(1024, 1024, &bytes) != 1024)
            failStart("the volume cannot be read");
        static const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 1024; ++i) {
            superblock += digits[bytes[i] >> 4];
            superblock += digits[bytes[i] & 15];
        }
    }
    std::optional<ExtVolume> volume;
    try {
        // Served to one account, every item is that account's, as on
        // removable media that ignore owners: the stored owners of a vault
        // made elsewhere would lock its user out. Served to root, owners
        // are kept as ext4 keeps them.
        ExtVolume::Owners owners;
        if (::geteuid() != 0)
            owners = ExtVolume::Owners{false, ::geteuid(), ::getegid()};
        volume.emplace(ImageChannel::manager(data), data, owners);
    } catch (const ExtVolume::NeedsCheck &failure) {
        failStart(failure.what(), 3);
    } catch (const std::runtime_error &failure) {
        failStart(failure.what());
    }

    // auto_unmount: the mount goes with this process, however it ends (for
    // an ordinary account, through the watcher).
    const std::string options =
        "auto_unmount,default_permissions,subtype=vault-volumed,fsname=" + optionValue(source);
    int result = 0;
    int closed = 0;
    {
        VolumeServer server(*volume);
        if (!server.open(options))
            failStart("the volume could not be set up");
        if (!server.handleSignals())
            failStart("the volume could not handle signals");
        std::cerr << "Superblock: " << superblock << std::endl;
        if (!server.mount(mountPoint))
            failStart("the volume could not be mounted at " + mountPoint);
        result = server.serve();
        server.unmount();
        // Closed while a request to stop still only ends the loop: an eject
        // asks just as the loop ends, and that request must not cut the
        // close short.
        closed = volume->close();
        volume.reset();
    }
    ::close(imageFd);
    if (closed != 0)
        std::cerr << "Error: the volume could not be closed cleanly: " << std::strerror(closed < 0 ? -closed : closed)
                  << std::endl;
    return result < 0 || closed != 0 ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    return runDaemon(run, argc, argv);
}
