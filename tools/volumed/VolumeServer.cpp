// The FUSE low-level interface over an ExtVolume: each request answered from
// the volume, and the session that carries them.

#define FUSE_USE_VERSION 314

#include "VolumeServer.h"

#include "FolderListing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only this daemon changes the volume: what the kernel was told stays true.
constexpr double cacheSeconds = 86400;
constexpr unsigned requestBytes = 1 << 20;

VolumeServer &serverOf(fuse_req_t request) { return *static_cast<VolumeServer *>(fuse_req_userdata(request)); }
ExtVolume &volumeOf(fuse_req_t request) { return serverOf(request).volume(); }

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

// Whether the caller may keep set-ID bits on what it changes: it holds
// CAP_FSETID, as the kernel asks. Where its capabilities cannot be read, root
// is taken to hold it.
bool mayKeepSetIds(fuse_req_t request)
{
    const fuse_ctx *caller = fuse_req_ctx(request);
    constexpr int capabilityFsetid = 4;
    const std::string path = "/proc/" + std::to_string(caller->pid) + "/status";
    std::FILE *status = caller->pid > 0 ? std::fopen(path.c_str(), "re") : nullptr;
    if (!status)
        return caller->uid == 0;
    char line[256];
    bool held = caller->uid == 0;
    while (std::fgets(line, sizeof line, status)) {
        unsigned long long capabilities = 0;
        if (std::sscanf(line, "CapEff: %llx", &capabilities) == 1) {
            held = (capabilities >> capabilityFsetid) & 1;
            break;
        }
    }
    std::fclose(status);
    return held;
}

void onOpen(fuse_req_t request, fuse_ino_t ino, fuse_file_info *file)
{
    // The kernel leaves O_TRUNC to us (FUSE_CAP_ATOMIC_O_TRUNC), and with it
    // the set-ID bits it clears for the unprivileged.
    const bool truncate = file->flags & O_TRUNC;
    bool accessDue = false;
    if (const int error = volumeOf(request).open(toExt(ino), false, truncate, &accessDue, !truncate || mayKeepSetIds(request))) {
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

void onWrite(fuse_req_t request, fuse_ino_t ino, const char *data, size_t size, off_t offset, fuse_file_info *file)
{
    // A direct write goes to the device in its sectors: ext4 refuses one
    // that does not start and end on a sector's edge. Write-back of cached
    // pages is never direct, whatever the flags of the file it came by.
    constexpr off_t sector = 512;
    const bool direct = (file->flags & O_DIRECT) && !file->writepage;
    if (direct && (offset % sector != 0 || off_t(size) % sector != 0)) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    // The kernel answers a short direct write with EIO: such a write is
    // whole, or ENOSPC as ext4 answers it.
    VolumeServer &server = serverOf(request);
    const long wrote = server.volume().write(toExt(ino), std::uint64_t(offset), data, size, direct);
    if (wrote >= 0) {
        fuse_reply_write(request, std::size_t(wrote));
        return;
    }
    fuse_reply_err(request, int(-wrote));
    // Pages of a shared mapping the volume could not store: as on every
    // FUSE file system they are lost, but reads must not go on showing them.
    if (file->writepage)
        server.forgetCachedLater(ino);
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
        fuse_lowlevel_notify_inval_inode(serverOf(request).session(), ino, -1, 0);
    fuse_reply_err(request, error);
}

void onCopyFileRange(fuse_req_t request, fuse_ino_t from, off_t fromOffset, fuse_file_info *, fuse_ino_t to, off_t toOffset,
                     fuse_file_info *, size_t length, int flags)
{
    if (flags != 0 || fromOffset < 0 || toOffset < 0) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    const long copied = volumeOf(request).copyRange(toExt(from), std::uint64_t(fromOffset), toExt(to), std::uint64_t(toOffset), length);
    if (copied < 0)
        fuse_reply_err(request, int(-copied));
    else
        fuse_reply_write(request, std::size_t(copied));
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

fuse_lowlevel_ops operations()
{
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
    operations.copy_file_range = onCopyFileRange;
    return operations;
}

} // namespace

VolumeServer::VolumeServer(ExtVolume &volume, std::chrono::milliseconds commitEvery)
    : m_volume(volume), m_commitEvery(commitEvery)
{
}

void VolumeServer::forgetCachedLater(fuse_ino_t ino)
{
    {
        const std::lock_guard lock(m_commitMutex);
        m_forget.push_back(ino);
    }
    m_forgetWake.notify_all();
}

VolumeServer::~VolumeServer()
{
    if (!m_session)
        return;
    unmount();
    if (m_signals)
        fuse_remove_signal_handlers(m_session);
    fuse_session_destroy(m_session);
}

bool VolumeServer::open(const std::string &options)
{
    static const fuse_lowlevel_ops answers = operations();
    std::string program = "vault-volumed";
    char *arguments[] = {program.data(), const_cast<char *>("-o"), const_cast<char *>(options.c_str()), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    m_session = fuse_session_new(&args, &answers, sizeof answers, this);
    return m_session != nullptr;
}

bool VolumeServer::handleSignals()
{
    m_signals = fuse_set_signal_handlers(m_session) == 0;
    return m_signals;
}

bool VolumeServer::mount(const std::string &mountPoint)
{
    m_mounted = fuse_session_mount(m_session, mountPoint.c_str()) == 0;
    return m_mounted;
}

void VolumeServer::unmount()
{
    if (m_mounted)
        fuse_session_unmount(m_session);
    m_mounted = false;
}

int VolumeServer::serve()
{
    fuse_loop_config *loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, std::max(4U, std::min(8U, std::thread::hardware_concurrency())));
    // Workers stay when idle: starting one per burst of lookups costs more
    // than the lookups.
    fuse_loop_cfg_set_idle_threads(loop, 8);
    // A device descriptor per thread: requests do not queue on one.
    fuse_loop_cfg_set_clone_fd(loop, 1);
    {
        const std::lock_guard lock(m_commitMutex);
        m_serving = true;
    }
    std::thread committer([this] {
        std::unique_lock lock(m_commitMutex);
        while (!m_commitWake.wait_for(lock, m_commitEvery, [this] { return !m_serving; }))
            m_volume.commit(); // a failure stays with the volume, for the next fsync to answer
    });
    // Apart from the request threads: the kernel may wait on a request
    // while it invalidates.
    std::thread forgetter([this] {
        std::unique_lock lock(m_commitMutex);
        for (;;) {
            m_forgetWake.wait(lock, [this] { return !m_serving || !m_forget.empty(); });
            if (!m_serving)
                return;
            const std::vector<fuse_ino_t> inodes = std::exchange(m_forget, {});
            lock.unlock();
            for (const fuse_ino_t ino : inodes)
                fuse_lowlevel_notify_inval_inode(m_session, ino, 0, 0);
            lock.lock();
        }
    });
    const int result = fuse_session_loop_mt(m_session, loop);
    {
        const std::lock_guard lock(m_commitMutex);
        m_serving = false;
    }
    m_commitWake.notify_all();
    m_forgetWake.notify_all();
    committer.join();
    forgetter.join();
    fuse_loop_cfg_destroy(loop);
    return result;
}
