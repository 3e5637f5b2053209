// vault-volumed: the ext4 volume of a LUKS1 vault image, served at a folder
// through FUSE, with the image's sectors decrypted and encrypted here.
//
//   vault-volumed IMAGE MOUNTPOINT [SOURCE]   (the passphrase on descriptor 3)
//
// SOURCE is the name the mount table shows for the mount. Runs in the
// foreground until its mount goes (or SIGTERM, SIGINT, SIGHUP), then marks
// the volume clean. Start-up failures are one "Error: ..." line on standard
// error and a non-zero status: 2 for an incorrect passphrase, 3 for a volume
// that needs e2fsck first, 1 otherwise. Just before it mounts, it writes the
// volume's superblock in hexadecimal as a line "Superblock: ..." there.

#define FUSE_USE_VERSION 314

#include "DaemonStart.h"
#include "DecryptedVolume.h"
#include "ExtVolume.h"
#include "FolderListing.h"
#include "ImageChannel.h"
#include "VolumeKey.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only this daemon changes the volume: what the kernel was told stays true.
constexpr double cacheSeconds = 86400;
constexpr unsigned requestBytes = 1 << 20;

// What each request reaches: the volume, and the session to tell the kernel
// of changes it did not ask for.
struct Served {
    ExtVolume *volume = nullptr;
    fuse_session *session = nullptr;
};

Served &servedOf(fuse_req_t request) { return *static_cast<Served *>(fuse_req_userdata(request)); }
ExtVolume &volumeOf(fuse_req_t request) { return *servedOf(request).volume; }

// FUSE's root is 1, ext4's is 2; inode 1 of ext4 is never shown.
ExtVolume::Ino toExt(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? EXT2_ROOT_INO : ExtVolume::Ino(ino); }
fuse_ino_t toFuse(ExtVolume::Ino ino) { return ino == EXT2_ROOT_INO ? FUSE_ROOT_ID : fuse_ino_t(ino); }

void replyEntry(fuse_req_t request, int error, struct stat &attributes)
{
    if (error) {
        fuse_reply_err(request, error);
        return;
    }
    fuse_entry_param entry{};
    attributes.st_ino = toFuse(ExtVolume::Ino(attributes.st_ino));
    entry.ino = attributes.st_ino;
    entry.attr = attributes;
    entry.attr_timeout = cacheSeconds;
    entry.entry_timeout = cacheSeconds;
    fuse_reply_entry(request, &entry);
}

void replyAttributes(fuse_req_t request, int error, struct stat &attributes)
{
    if (error) {
        fuse_reply_err(request, error);
        return;
    }
    attributes.st_ino = toFuse(ExtVolume::Ino(attributes.st_ino));
    fuse_reply_attr(request, &attributes, cacheSeconds);
}

void onInit(void *, fuse_conn_info *connection)
{
    // A listing brings every entry's attributes, always.
    if (connection->capable & FUSE_CAP_READDIRPLUS)
        connection->want |= FUSE_CAP_READDIRPLUS;
    connection->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    connection->max_write = requestBytes;
    connection->max_readahead = requestBytes;
    connection->max_background = 64;
    connection->congestion_threshold = 48;
}

void onLookup(fuse_req_t request, fuse_ino_t parent, const char *name)
{
    struct stat attributes{};
    const int error = volumeOf(request).lookup(toExt(parent), name, attributes);
    if (error == ENOENT) {
        // Remembered by the kernel: the name appears only through us.
        fuse_entry_param none{};
        none.entry_timeout = cacheSeconds;
        fuse_reply_entry(request, &none);
        return;
    }
    replyEntry(request, error, attributes);
}

void onForget(fuse_req_t request, fuse_ino_t ino, uint64_t count)
{
    volumeOf(request).forget(toExt(ino), count);
    fuse_reply_none(request);
}

void onForgetMany(fuse_req_t request, size_t count, fuse_forget_data *forgets)
{
    for (size_t i = 0; i < count; ++i)
        volumeOf(request).forget(toExt(forgets[i].ino), forgets[i].nlookup);
    fuse_reply_none(request);
}

void onGetattr(fuse_req_t request, fuse_ino_t ino, fuse_file_info *)
{
    struct stat attributes{};
    const int error = volumeOf(request).attributes(toExt(ino), attributes);
    replyAttributes(request, error, attributes);
}

void onSetattr(fuse_req_t request, fuse_ino_t ino, struct stat *wanted, int fields, fuse_file_info *)
{
    struct stat attributes{};
    const int error = volumeOf(request).setAttributes(toExt(ino), *wanted, fields, attributes);
    replyAttributes(request, error, attributes);
}

void onReadlink(fuse_req_t request, fuse_ino_t ino)
{
    std::string target;
    if (const int error = volumeOf(request).readLink(toExt(ino), target))
        fuse_reply_err(request, error);
    else
        fuse_reply_readlink(request, target.c_str());
}

void onMknod(fuse_req_t request, fuse_ino_t parent, const char *name, mode_t mode, dev_t device)
{
    const fuse_ctx *caller = fuse_req_ctx(request);
    struct stat attributes{};
    const int error = volumeOf(request).makeNode(toExt(parent), name, mode, device, caller->uid, caller->gid, attributes);
    replyEntry(request, error, attributes);
}

void onMkdir(fuse_req_t request, fuse_ino_t parent, const char *name, mode_t mode)
{
    const fuse_ctx *caller = fuse_req_ctx(request);
    struct stat attributes{};
    const int error = volumeOf(request).makeDirectory(toExt(parent), name, mode, caller->uid, caller->gid, attributes);
    replyEntry(request, error, attributes);
}

void onSymlink(fuse_req_t request, const char *target, fuse_ino_t parent, const char *name)
{
    const fuse_ctx *caller = fuse_req_ctx(request);
    struct stat attributes{};
    const int error = volumeOf(request).makeSymlink(toExt(parent), name, target, caller->uid, caller->gid, attributes);
    replyEntry(request, error, attributes);
}

void onLink(fuse_req_t request, fuse_ino_t ino, fuse_ino_t parent, const char *name)
{
    struct stat attributes{};
    const int error = volumeOf(request).link(toExt(ino), toExt(parent), name, attributes);
    replyEntry(request, error, attributes);
}

void onUnlink(fuse_req_t request, fuse_ino_t parent, const char *name)
{
    fuse_reply_err(request, volumeOf(request).unlink(toExt(parent), name));
}

void onRmdir(fuse_req_t request, fuse_ino_t parent, const char *name)
{
    fuse_reply_err(request, volumeOf(request).removeDirectory(toExt(parent), name));
}

void onRename(fuse_req_t request, fuse_ino_t parent, const char *name, fuse_ino_t newParent, const char *newName,
              unsigned int flags)
{
    const fuse_ctx *caller = fuse_req_ctx(request);
    fuse_reply_err(request, volumeOf(request).rename(toExt(parent), name, toExt(newParent), newName, flags, caller->uid,
                                                     caller->gid));
}

void onOpen(fuse_req_t request, fuse_ino_t ino, fuse_file_info *file)
{
    // The kernel leaves O_TRUNC to us (FUSE_CAP_ATOMIC_O_TRUNC).
    bool accessDue = false;
    if (const int error = volumeOf(request).open(toExt(ino), false, file->flags & O_TRUNC, &accessDue)) {
        fuse_reply_err(request, error);
        return;
    }
    // Cached pages would serve the read that is due to stamp the access
    // time without it reaching us.
    file->keep_cache = !accessDue || (file->flags & O_ACCMODE) == O_WRONLY;
    if (fuse_reply_open(request, file) != 0)
        volumeOf(request).release(toExt(ino));
}

void onCreate(fuse_req_t request, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *file)
{
    const fuse_ctx *caller = fuse_req_ctx(request);
    ExtVolume &volume = volumeOf(request);
    struct stat attributes{};
    int error = volume.makeNode(toExt(parent), name, S_IFREG | (mode & 07777), 0, caller->uid, caller->gid, attributes);
    if (!error)
        error = volume.open(ExtVolume::Ino(attributes.st_ino), false);
    if (error) {
        fuse_reply_err(request, error);
        return;
    }
    const ExtVolume::Ino ino = ExtVolume::Ino(attributes.st_ino);
    fuse_entry_param entry{};
    attributes.st_ino = toFuse(ino);
    entry.ino = attributes.st_ino;
    entry.attr = attributes;
    entry.attr_timeout = cacheSeconds;
    entry.entry_timeout = cacheSeconds;
    file->keep_cache = 1;
    if (fuse_reply_create(request, &entry, file) != 0) {
        volume.release(ino);
        volume.forget(ino, 1);
    }
}

void onRead(fuse_req_t request, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *)
{
    thread_local std::vector<char> buffer;
    buffer.resize(std::max(buffer.size(), size));
    const long got = volumeOf(request).read(toExt(ino), std::uint64_t(offset), size, buffer.data());
    if (got < 0)
        fuse_reply_err(request, int(-got));
    else
        fuse_reply_buf(request, buffer.data(), std::size_t(got));
}

void onWrite(fuse_req_t request, fuse_ino_t ino, const char *data, size_t size, off_t offset, fuse_file_info *)
{
    const long wrote = volumeOf(request).write(toExt(ino), std::uint64_t(offset), data, size);
    if (wrote < 0)
        fuse_reply_err(request, int(-wrote));
    else
        fuse_reply_write(request, std::size_t(wrote));
}

void onRelease(fuse_req_t request, fuse_ino_t ino, fuse_file_info *)
{
    volumeOf(request).release(toExt(ino));
    fuse_reply_err(request, 0);
}

// An fsync of anything makes everything written so far durable.
void onFsync(fuse_req_t request, fuse_ino_t, int, fuse_file_info *)
{
    fuse_reply_err(request, volumeOf(request).sync());
}

// An open folder: its names as last read from the start.
struct Listing {
    ExtVolume::Ino self = 0;
    std::optional<FolderListing> names;
};

void onOpendir(fuse_req_t request, fuse_ino_t ino, fuse_file_info *file)
{
    ExtVolume &volume = volumeOf(request);
    if (const int error = volume.open(toExt(ino), true)) {
        fuse_reply_err(request, error);
        return;
    }
    auto listing = std::make_unique<Listing>();
    listing->self = toExt(ino);
    file->fh = reinterpret_cast<std::uint64_t>(listing.release());
    if (fuse_reply_open(request, file) != 0) {
        delete reinterpret_cast<Listing *>(file->fh);
        volume.release(toExt(ino));
    }
}

void readFolder(fuse_req_t request, size_t size, off_t offset, fuse_file_info *file, bool plus)
{
    ExtVolume &volume = volumeOf(request);
    Listing &listing = *reinterpret_cast<Listing *>(file->fh);
    // From the start the folder is read as it is now (rewinddir).
    if (offset <= 0 || !listing.names) {
        std::vector<ExtVolume::Entry> entries;
        ExtVolume::Ino parent = 0;
        if (const int error = volume.list(listing.self, entries, parent)) {
            fuse_reply_err(request, error);
            return;
        }
        listing.names.emplace(listing.self, parent, entries);
    }
    const std::vector<FolderListing::Item> &items = listing.names->items();
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (std::size_t index = listing.names->after(std::max<off_t>(offset, 0)); index < items.size(); ++index) {
        const FolderListing::Item &item = items[index];
        const bool dots = item.position < FolderListing::firstName;
        std::size_t needed = 0;
        if (!plus) {
            if (!dots && volume.stillListed(listing.self, item.name, item.ino, nullptr) != 0)
                continue; // gone since the folder was read
            struct stat attributes{};
            attributes.st_ino = toFuse(item.ino);
            attributes.st_mode = mode_t(DTTOIF(item.type));
            needed = fuse_add_direntry(request, buffer.data() + used, size - used, item.name.c_str(), &attributes,
                                       item.position);
        } else {
            needed = fuse_add_direntry_plus(request, nullptr, 0, item.name.c_str(), nullptr, 0);
            if (needed > size - used)
                break;
            fuse_entry_param entry{};
            // Each entry sent counts as a lookup, the dots excepted.
            const int error = dots ? volume.attributes(item.ino, entry.attr)
                                   : volume.stillListed(listing.self, item.name, item.ino, &entry.attr);
            if (error)
                continue; // gone since the folder was read
            entry.attr.st_ino = toFuse(item.ino);
            entry.ino = entry.attr.st_ino;
            entry.attr_timeout = cacheSeconds;
            entry.entry_timeout = cacheSeconds;
            needed = fuse_add_direntry_plus(request, buffer.data() + used, size - used, item.name.c_str(), &entry,
                                            item.position);
        }
        if (needed > size - used)
            break;
        used += needed;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void onReaddir(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info *file)
{
    readFolder(request, size, offset, file, false);
}

void onReaddirplus(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info *file)
{
    readFolder(request, size, offset, file, true);
}

void onReleasedir(fuse_req_t request, fuse_ino_t ino, fuse_file_info *file)
{
    delete reinterpret_cast<Listing *>(file->fh);
    volumeOf(request).release(toExt(ino));
    fuse_reply_err(request, 0);
}

void onStatfs(fuse_req_t request, fuse_ino_t)
{
    struct statvfs statistics{};
    if (const int error = volumeOf(request).statistics(statistics))
        fuse_reply_err(request, error);
    else
        fuse_reply_statfs(request, &statistics);
}

void onFallocate(fuse_req_t request, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info *)
{
    if (offset < 0 || length <= 0) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    const int error = volumeOf(request).allocate(toExt(ino), mode, std::uint64_t(offset), std::uint64_t(length));
    // A preallocation cut short by a full volume still grew the file, which
    // the kernel learns only on success.
    if (error == ENOSPC && !(mode & FALLOC_FL_KEEP_SIZE))
        fuse_lowlevel_notify_inval_inode(servedOf(request).session, ino, -1, 0);
    fuse_reply_err(request, error);
}

// Only SEEK_DATA and SEEK_HOLE reach us; the kernel answers the others.
void onLseek(fuse_req_t request, fuse_ino_t ino, off_t offset, int whence, fuse_file_info *)
{
    if (offset < 0 || (whence != SEEK_DATA && whence != SEEK_HOLE)) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    const long long found = volumeOf(request).seekData(toExt(ino), std::uint64_t(offset), whence);
    if (found < 0)
        fuse_reply_err(request, int(-found));
    else
        fuse_reply_lseek(request, off_t(found));
}

// A value or a list of names: its size when asked for none, ERANGE when it
// does not fit what was asked.
void replyXattr(fuse_req_t request, int error, const std::string &bytes, size_t size)
{
    if (error)
        fuse_reply_err(request, error);
    else if (size == 0)
        fuse_reply_xattr(request, bytes.size());
    else if (bytes.size() > size)
        fuse_reply_err(request, ERANGE);
    else
        fuse_reply_buf(request, bytes.data(), bytes.size());
}

void onSetxattr(fuse_req_t request, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags)
{
    fuse_reply_err(request, volumeOf(request).setAttribute(toExt(ino), name, std::string_view(value, size), flags));
}

void onGetxattr(fuse_req_t request, fuse_ino_t ino, const char *name, size_t size)
{
    std::string value;
    const int error = volumeOf(request).getAttribute(toExt(ino), name, value);
    replyXattr(request, error, value, size);
}

void onListxattr(fuse_req_t request, fuse_ino_t ino, size_t size)
{
    std::string names;
    const int error = volumeOf(request).listAttributes(toExt(ino), fuse_req_ctx(request)->uid == 0, names);
    replyXattr(request, error, names, size);
}

void onRemovexattr(fuse_req_t request, fuse_ino_t ino, const char *name)
{
    fuse_reply_err(request, volumeOf(request).removeAttribute(toExt(ino), name));
}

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

    fuse_lowlevel_ops operations{};
    operations.init = onInit;
    operations.lookup = onLookup;
    operations.forget = onForget;
    operations.forget_multi = onForgetMany;
    operations.getattr = onGetattr;
    operations.setattr = onSetattr;
    operations.readlink = onReadlink;
    operations.mknod = onMknod;
    operations.mkdir = onMkdir;
    operations.symlink = onSymlink;
    operations.link = onLink;
    operations.unlink = onUnlink;
    operations.rmdir = onRmdir;
    operations.rename = onRename;
    operations.open = onOpen;
    operations.create = onCreate;
    operations.read = onRead;
    operations.write = onWrite;
    // No flush: writes are done when they are answered, so a close has
    // nothing to report, and the kernel stops asking.
    operations.release = onRelease;
    operations.fsync = onFsync;
    operations.opendir = onOpendir;
    operations.readdir = onReaddir;
    operations.readdirplus = onReaddirplus;
    operations.releasedir = onReleasedir;
    operations.fsyncdir = onFsync;
    operations.statfs = onStatfs;
    operations.setxattr = onSetxattr;
    operations.getxattr = onGetxattr;
    operations.listxattr = onListxattr;
    operations.removexattr = onRemovexattr;
    operations.fallocate = onFallocate;
    operations.lseek = onLseek;

    // auto_unmount: the mount goes with this process, however it ends.
    const std::string options =
        "auto_unmount,default_permissions,subtype=vault-volumed,fsname=" + optionValue(source);
    char *arguments[] = {argv[0], const_cast<char *>("-o"), const_cast<char *>(options.c_str()), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    Served served{&*volume};
    fuse_session *session = fuse_session_new(&args, &operations, sizeof operations, &served);
    if (!session)
        failStart("the volume could not be set up");
    served.session = session;
    if (fuse_set_signal_handlers(session) != 0)
        failStart("the volume could not handle signals");
    std::cerr << "Superblock: " << superblock << std::endl;
    if (fuse_session_mount(session, mountPoint.c_str()) != 0)
        failStart("the volume could not be mounted at " + mountPoint);

    fuse_loop_config *loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, std::max(4U, std::min(8U, std::thread::hardware_concurrency())));
    // Workers stay when idle: starting one per burst of lookups costs more
    // than the lookups.
    fuse_loop_cfg_set_idle_threads(loop, 8);
    // A device descriptor per thread: requests do not queue on one.
    fuse_loop_cfg_set_clone_fd(loop, 1);
    const int result = fuse_session_loop_mt(session, loop);
    fuse_loop_cfg_destroy(loop);

    fuse_session_unmount(session);
    // Closed while a request to stop still only ends the loop: an eject asks
    // just as the loop ends, and that request must not cut the close short.
    const int closed = volume->close();
    volume.reset();
    ::close(imageFd);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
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
