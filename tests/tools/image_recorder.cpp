// image_recorder: one file passed through a FUSE mount of its own, with every
// write, size change and fsync of it logged in the order they reached it, for
// the power-cut tests to rebuild what a disk could hold after a cut.
//
//   image_recorder BACKING FOLDER LOG NAME
//
// FOLDER shows BACKING as NAME, and beside it a write-only file "markers":
// whatever is written there goes into the log as a marker, in order with the
// image's writes. Requests are served one at a time, so the log's order is
// the order the writes and fsyncs were answered in. Every open is direct:
// each write of a program reaches the log as the program made it, with no
// page cache in between to merge or hold it back. Runs in the foreground
// until its mount goes (or SIGTERM, SIGINT, SIGHUP); the log is complete
// once it has ended.
//
// The log is a sequence of records: a header of three little-endian 64-bit
// words (kind, a, b), then b bytes for a write ('W', a = offset) or a marker
// ('M'). 'I' opens the log (a = the image's size), 'T' is a size change
// (a = the new size), 'S' an fsync (a = 1 for fdatasync).

#define FUSE_USE_VERSION 314

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr fuse_ino_t imageInode = 2;
constexpr fuse_ino_t markersInode = 3;
constexpr const char *markersName = "markers";

struct Recorder {
    int backing = -1;
    FILE *log = nullptr;
    std::string name;
    bool failed = false;

    void record(std::uint64_t kind, std::uint64_t a, const char *data, std::uint64_t length)
    {
        const std::uint64_t header[3] = {kind, a, length};
        if (std::fwrite(header, sizeof header, 1, log) != 1 || (length && std::fwrite(data, length, 1, log) != 1))
            failed = true;
    }
};

Recorder &recorderOf(fuse_req_t request) { return *static_cast<Recorder *>(fuse_req_userdata(request)); }

bool attributesOf(Recorder &recorder, fuse_ino_t inode, struct stat &info)
{
    info = {};
    info.st_ino = inode;
    info.st_uid = ::getuid();
    info.st_gid = ::getgid();
    if (inode == FUSE_ROOT_ID) {
        info.st_mode = S_IFDIR | 0700;
        info.st_nlink = 2;
        return true;
    }
    if (inode == markersInode) {
        info.st_mode = S_IFREG | 0200;
        info.st_nlink = 1;
        return true;
    }
    if (inode != imageInode)
        return false;
    struct stat backing;
    if (::fstat(recorder.backing, &backing) != 0)
        return false;
    info.st_mode = S_IFREG | 0600;
    info.st_nlink = 1;
    info.st_size = backing.st_size;
    info.st_blksize = 4096;
    info.st_blocks = backing.st_blocks;
    info.st_atim = backing.st_atim;
    info.st_mtim = backing.st_mtim;
    info.st_ctim = backing.st_ctim;
    return true;
}

void onInit(void *, fuse_conn_info *connection)
{
    connection->want &= ~unsigned(FUSE_CAP_WRITEBACK_CACHE);
    connection->max_write = 1 << 20;
}

void onLookup(fuse_req_t request, fuse_ino_t parent, const char *name)
{
    Recorder &recorder = recorderOf(request);
    fuse_entry_param entry{};
    if (parent == FUSE_ROOT_ID && recorder.name == name)
        entry.ino = imageInode;
    else if (parent == FUSE_ROOT_ID && std::strcmp(name, markersName) == 0)
        entry.ino = markersInode;
    if (!entry.ino || !attributesOf(recorder, entry.ino, entry.attr)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_reply_entry(request, &entry);
}

void onGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info *)
{
    struct stat info;
    if (!attributesOf(recorderOf(request), inode, info)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_reply_attr(request, &info, 0);
}

// Only the size changes; times and modes are the backing file's own.
void onSetattr(fuse_req_t request, fuse_ino_t inode, struct stat *wanted, int fields, fuse_file_info *)
{
    Recorder &recorder = recorderOf(request);
    if ((fields & FUSE_SET_ATTR_SIZE) && inode == imageInode) {
        if (::ftruncate(recorder.backing, wanted->st_size) != 0) {
            fuse_reply_err(request, errno);
            return;
        }
        recorder.record('T', std::uint64_t(wanted->st_size), nullptr, 0);
    }
    struct stat info;
    if (!attributesOf(recorder, inode, info)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_reply_attr(request, &info, 0);
}

void onReaddir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info *)
{
    if (inode != FUSE_ROOT_ID) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    Recorder &recorder = recorderOf(request);
    const struct {
        const char *name;
        fuse_ino_t inode;
        mode_t mode;
    } entries[] = {{".", FUSE_ROOT_ID, S_IFDIR},
                   {"..", FUSE_ROOT_ID, S_IFDIR},
                   {recorder.name.c_str(), imageInode, S_IFREG},
                   {markersName, markersInode, S_IFREG}};
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (off_t index = offset; index < off_t(std::size(entries)); ++index) {
        struct stat info{};
        info.st_ino = entries[index].inode;
        info.st_mode = entries[index].mode;
        const std::size_t needed =
            fuse_add_direntry(request, buffer.data() + used, size - used, entries[index].name, &info, index + 1);
        if (needed > size - used)
            break;
        used += needed;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void onOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info *file)
{
    if (inode != imageInode && inode != markersInode) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    file->direct_io = 1;
    fuse_reply_open(request, file);
}

void onRead(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info *)
{
    if (inode != imageInode) {
        fuse_reply_buf(request, nullptr, 0);
        return;
    }
    std::vector<char> buffer(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(recorderOf(request).backing, buffer.data() + done, size - done, offset + off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            fuse_reply_err(request, errno);
            return;
        }
        if (got == 0)
            break;
        done += std::size_t(got);
    }
    fuse_reply_buf(request, buffer.data(), done);
}

void onWrite(fuse_req_t request, fuse_ino_t inode, const char *data, size_t size, off_t offset, fuse_file_info *)
{
    Recorder &recorder = recorderOf(request);
    if (inode == markersInode) {
        recorder.record('M', 0, data, size);
        fuse_reply_write(request, size);
        return;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::pwrite(recorder.backing, data + done, size - done, offset + off_t(done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            const int error = wrote < 0 ? errno : EIO;
            if (done)
                recorder.record('W', std::uint64_t(offset), data, done);
            fuse_reply_err(request, error);
            return;
        }
        done += std::size_t(wrote);
    }
    recorder.record('W', std::uint64_t(offset), data, size);
    fuse_reply_write(request, size);
}

// Nothing is synced for real: the log is what a disk would have been told.
void onFsync(fuse_req_t request, fuse_ino_t inode, int datasync, fuse_file_info *)
{
    if (inode == imageInode)
        recorderOf(request).record('S', datasync ? 1 : 0, nullptr, 0);
    fuse_reply_err(request, 0);
}

void onFlush(fuse_req_t request, fuse_ino_t, fuse_file_info *) { fuse_reply_err(request, 0); }

void onRelease(fuse_req_t request, fuse_ino_t, fuse_file_info *) { fuse_reply_err(request, 0); }

void onStatfs(fuse_req_t request, fuse_ino_t)
{
    struct statvfs info;
    if (::fstatvfs(recorderOf(request).backing, &info) != 0) {
        fuse_reply_err(request, errno);
        return;
    }
    fuse_reply_statfs(request, &info);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: image_recorder BACKING FOLDER LOG NAME\n");
        return 1;
    }
    Recorder recorder;
    recorder.backing = ::open(argv[1], O_RDWR | O_CLOEXEC);
    recorder.log = std::fopen(argv[3], "wbe");
    recorder.name = argv[4];
    struct stat backing;
    if (recorder.backing < 0 || !recorder.log || ::fstat(recorder.backing, &backing) != 0) {
        std::fprintf(stderr, "Error: cannot open %s or %s: %s\n", argv[1], argv[3], std::strerror(errno));
        return 1;
    }
    static char logBuffer[1 << 20];
    std::setvbuf(recorder.log, logBuffer, _IOFBF, sizeof logBuffer);
    recorder.record('I', std::uint64_t(backing.st_size), nullptr, 0);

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
    operations.statfs = onStatfs;

    // auto_unmount: the mount goes with this process, however it ends.
    char options[] = "auto_unmount,fsname=image_recorder,subtype=image_recorder";
    char *arguments[] = {argv[0], const_cast<char *>("-o"), options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    fuse_session *session = fuse_session_new(&args, &operations, sizeof operations, &recorder);
    if (!session || fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, argv[2]) != 0) {
        std::fprintf(stderr, "Error: cannot mount at %s\n", argv[2]);
        return 1;
    }
    const int result = fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    const bool written = std::fclose(recorder.log) == 0 && !recorder.failed;
    ::close(recorder.backing);
    if (!written)
        std::fprintf(stderr, "Error: the log could not be written\n");
    return result < 0 || !written ? 1 : 0;
}
