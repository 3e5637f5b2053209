// vault-blockd: the decrypted payload of a LUKS1 image as one regular file,
// "volume", in a FUSE mount of its own, for e2fsprogs to make, check and grow
// the volume in it.
//
//   vault-blockd IMAGE FOLDER      (the passphrase on descriptor 3)
//
// Runs in the foreground until its mount goes (or SIGTERM, SIGINT, SIGHUP).
// Start-up failures are one "Error: ..." line on standard error and a non-zero
// status: 2 for an incorrect passphrase, 1 for everything else.

#define FUSE_USE_VERSION 314

#include "DaemonStart.h"
#include "DecryptedVolume.h"
#include "VolumeKey.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr fuse_ino_t volumeInode = 2;
constexpr const char *volumeName = "volume";
constexpr unsigned requestBytes = 1 << 20;
// Only this daemon changes what it shows.
constexpr double attributeSeconds = 86400;

struct Daemon {
    DecryptedVolume *volume = nullptr;
    timespec started{};
};

Daemon &daemonOf(fuse_req_t request) { return *static_cast<Daemon *>(fuse_req_userdata(request)); }

struct stat attributesOf(const Daemon &daemon, fuse_ino_t inode)
{
    struct stat info{};
    info.st_ino = inode;
    info.st_uid = ::getuid();
    info.st_gid = ::getgid();
    info.st_atim = info.st_mtim = info.st_ctim = daemon.started;
    if (inode == FUSE_ROOT_ID) {
        info.st_mode = S_IFDIR | 0700;
        info.st_nlink = 2;
    } else {
        info.st_mode = S_IFREG | 0600;
        info.st_nlink = 1;
        info.st_size = off_t(daemon.volume->size());
        info.st_blksize = 4096;
        info.st_blocks = info.st_size / 512;
    }
    return info;
}

void onInit(void *, fuse_conn_info *connection)
{
    if (connection->capable & FUSE_CAP_WRITEBACK_CACHE)
        connection->want |= FUSE_CAP_WRITEBACK_CACHE;
    connection->max_write = requestBytes;
    connection->max_readahead = requestBytes;
    connection->max_background = 64;
    connection->congestion_threshold = 48;
}

void onLookup(fuse_req_t request, fuse_ino_t parent, const char *name)
{
    if (parent != FUSE_ROOT_ID || std::strcmp(name, volumeName) != 0) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = volumeInode;
    entry.attr = attributesOf(daemonOf(request), volumeInode);
    entry.attr_timeout = attributeSeconds;
    entry.entry_timeout = attributeSeconds;
    fuse_reply_entry(request, &entry);
}

void onGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info *)
{
    if (inode != FUSE_ROOT_ID && inode != volumeInode) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    const struct stat info = attributesOf(daemonOf(request), inode);
    fuse_reply_attr(request, &info, attributeSeconds);
}

// The size is the image's; times and modes are not kept.
void onSetattr(fuse_req_t request, fuse_ino_t inode, struct stat *wanted, int fields, fuse_file_info *)
{
    const struct stat info = attributesOf(daemonOf(request), inode);
    if ((fields & FUSE_SET_ATTR_SIZE) && wanted->st_size != info.st_size) {
        fuse_reply_err(request, EPERM);
        return;
    }
    fuse_reply_attr(request, &info, attributeSeconds);
}

void onReaddir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info *)
{
    if (inode != FUSE_ROOT_ID) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    char buffer[512];
    std::size_t used = 0;
    const struct {
        const char *name;
        fuse_ino_t inode;
        mode_t mode;
    } entries[] = {{".", FUSE_ROOT_ID, S_IFDIR}, {"..", FUSE_ROOT_ID, S_IFDIR}, {volumeName, volumeInode, S_IFREG}};
    for (off_t index = offset; index < off_t(std::size(entries)); ++index) {
        struct stat info{};
        info.st_ino = entries[index].inode;
        info.st_mode = entries[index].mode;
        const std::size_t needed = fuse_add_direntry(request, buffer + used, std::min(size, sizeof buffer) - used,
                                                     entries[index].name, &info, index + 1);
        if (needed > std::min(size, sizeof buffer) - used)
            break;
        used += needed;
    }
    fuse_reply_buf(request, buffer, used);
}

void onOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info *file)
{
    if (inode != volumeInode) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    // Only we change the bytes: what the page cache holds stays true.
    file->keep_cache = 1;
    // O_DIRECT readers and writers (e2fsprogs may be one) get exactly their
    // ranges, as from a disk.
    file->direct_io = (file->flags & O_DIRECT) ? 1 : 0;
    fuse_reply_open(request, file);
}

void onRead(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info *)
{
    const unsigned char *data = nullptr;
    const long got = daemonOf(request).volume->read(std::uint64_t(offset), size, &data);
    if (got < 0)
        fuse_reply_err(request, int(-got));
    else
        fuse_reply_buf(request, reinterpret_cast<const char *>(data), std::size_t(got));
}

void onWrite(fuse_req_t request, fuse_ino_t, const char *data, size_t size, off_t offset, fuse_file_info *file)
{
    long wrote = daemonOf(request).volume->write(std::uint64_t(offset), reinterpret_cast<const unsigned char *>(data), size);
    // The kernel drops the rest of a short write from its page cache without
    // a word, and the fsync that waits for it would succeed: past the end of
    // the volume, only an error reaches the writer.
    if (file->writepage && wrote >= 0 && std::size_t(wrote) < size)
        wrote = -ENOSPC;
    if (wrote < 0)
        fuse_reply_err(request, int(-wrote));
    else
        fuse_reply_write(request, std::size_t(wrote));
}

// An fsync in the vault reaches the disk through both layers.
void onFsync(fuse_req_t request, fuse_ino_t, int, fuse_file_info *)
{
    fuse_reply_err(request, -daemonOf(request).volume->sync());
}

void onFlush(fuse_req_t request, fuse_ino_t, fuse_file_info *) { fuse_reply_err(request, 0); }

void onRelease(fuse_req_t request, fuse_ino_t, fuse_file_info *) { fuse_reply_err(request, 0); }

} // namespace

int run(int argc, char **argv);

int main(int argc, char **argv)
{
    return runDaemon(run, argc, argv);
}

int run(int argc, char **argv)
{
    if (argc != 3)
        failStart("usage: vault-blockd IMAGE FOLDER (the passphrase on descriptor 3)");
    const std::string image = argv[1];
    const std::string folder = argv[2];

    std::optional<VolumeKey> key;
    unlockWithPassphrase(image, key);

    const int imageFd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    struct stat imageInfo;
    if (imageFd < 0 || ::fstat(imageFd, &imageInfo) != 0)
        failStart("cannot open " + image + ": " + std::strerror(errno));
    if (std::uint64_t(imageInfo.st_size) <= key->payloadOffset())
        failStart(image + " holds no volume");
    DecryptedVolume volume(imageFd, *key, std::uint64_t(imageInfo.st_size) - key->payloadOffset());

    Daemon daemon;
    daemon.volume = &volume;
    ::clock_gettime(CLOCK_REALTIME, &daemon.started);

    fuse_lowlevel_ops operations{};
    operations.init = onInit;
    operations.lookup = onLookup;
    operations.getattr = onGetattr;
    operations.setattr = onSetattr;
    operations.readdir = onReaddir;
    operations.open = onOpen;
    operations.read = onRead;
    operations.write = onWrite;
    operations.flush = onFlush;
    operations.release = onRelease;
    operations.fsync = onFsync;

    // auto_unmount: the mount goes with this process, however it ends.
    const std::string options = "auto_unmount,fsname=vault-blockd,subtype=vault-blockd";
    char *arguments[] = {argv[0], const_cast<char *>("-o"), const_cast<char *>(options.c_str()), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    fuse_session *session = fuse_session_new(&args, &operations, sizeof operations, &daemon);
    if (!session)
        failStart("the block view could not be set up");
    if (fuse_set_signal_handlers(session) != 0)
        failStart("the block view could not handle signals");
    if (fuse_session_mount(session, folder.c_str()) != 0)
        failStart("the block view could not be mounted at " + folder);

    fuse_loop_config *loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, std::max(4U, std::min(8U, std::thread::hardware_concurrency())));
    fuse_loop_cfg_set_idle_threads(loop, 4);
    const int result = fuse_session_loop_mt(session, loop);
    fuse_loop_cfg_destroy(loop);

    fuse_session_unmount(session);
    // Synced while a request to stop still only ends the loop.
    volume.sync();
    ::close(imageFd);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return result < 0 ? 1 : 0;
}
