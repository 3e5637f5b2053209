// vault-volumed answers as the kernel's ext4 does. One fresh volume is served
// by the server and, decrypted to a plain file, mounted by the kernel through
// a loop device; each case runs in a folder of its own on both, and what each
// call returned (results, errno names, sizes, contents, link counts, whether
// times moved) is compared line by line. After the table the served volume
// checks clean and reads the same after a new attach. Calls the kernel
// refuses before they reach any file system are put to the server's code
// directly.

#include "ServedVolume.h"

#include "ExtVolume.h"
#include "ImageChannel.h"
#include "MemoryVolume.h"
#include "SmallVolume.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The largest file ext4 holds with 4 KiB blocks: 2^32 - 1 blocks.
constexpr off_t ext4Largest = off_t((1ULL << 32) - 1) * 4096;

// What one side saw, a line per observation; paths are relative to the
// case's folder.
class Probe
{
public:
    explicit Probe(QByteArray folder) : m_folder(std::move(folder)) {}

    QStringList seen() const { return m_seen; }
    QByteArray at(const QByteArray &relative) const { return m_folder + "/" + relative; }
    void note(const QString &line) { m_seen << line; }

    // The result of a call and, when it failed, its errno's name.
    long did(const QString &what, long result)
    {
        // errno is saved before the note is built, because formatting QStrings may change it. It
        // is restored afterwards, so a caller reading errno after did() sees the value the call
        // itself left.
        const int error = errno;
        // Only a negative result counts as a failure. A write of four bytes is noted as "write: ok
        // 4"; a refused call is noted by its errno's name. Because an open notes the descriptor
        // number it got, both sides must open and close files in the same order for their lines to
        // match.
        note(what + QStringLiteral(": ") +
             (result < 0 ? QString::fromLatin1(strerrorname_np(error)) : QStringLiteral("ok %1").arg(result)));
        errno = error;
        return result;
    }

    // lstat does not follow a symbolic link, so a link is described as itself. On failure the
    // result is empty and lstat's errno is left for describe() to name.
    std::optional<struct stat> info(const QByteArray &relative)
    {
        struct stat result;
        if (::lstat(at(relative).constData(), &result) != 0)
            return std::nullopt;
        return result;
    }

    // Size, link count, type and permissions, and the contents of a file.
    void describe(const QByteArray &relative)
    {
        const std::optional<struct stat> found = info(relative);
        // A missing name still gives a line, such as "w: ENOENT", so that a name present on one
        // side only shows up in the comparison.
        if (!found) {
            note(QStringLiteral("%1: %2").arg(QString::fromUtf8(relative), QString::fromLatin1(strerrorname_np(errno))));
            return;
        }
        // The mode is written in octal with its type bits. A plain file made with 0644 reads "mode
        // 100644".
        QString line = QStringLiteral("%1: mode %2 size %3 links %4")
                           .arg(QString::fromUtf8(relative))
                           .arg(found->st_mode, 0, 8)
                           .arg(found->st_size)
                           .arg(found->st_nlink);
        // Only regular files under 64 MiB are read for their hash, because fileBytes loads the
        // whole file. A file truncated to ext4Largest is therefore described by size and links
        // alone.
        if (S_ISREG(found->st_mode) && found->st_size < (64 << 20)) {
            const QByteArray bytes = fileBytes(at(relative));
            // The first twelve hex digits of the SHA-1 stand for the contents; they are enough to
            // tell two sides' bytes apart in the table.
            line += QStringLiteral(" sha %1").arg(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(12)));
        }
        // Device numbers are shown so that a whiteout's 0:0 and the numbers given to mknod are
        // compared as each side stores them.
        if (S_ISCHR(found->st_mode) || S_ISBLK(found->st_mode))
            line += QStringLiteral(" device %1:%2").arg(major(found->st_rdev)).arg(minor(found->st_rdev));
        note(line);
    }

    void blocks(const QByteArray &relative)
    {
        const std::optional<struct stat> found = info(relative);
        // st_blocks counts 512-byte units. A missing name gives -1.
        note(QStringLiteral("%1: %2 blocks").arg(QString::fromUtf8(relative)).arg(found ? found->st_blocks : -1));
    }

    // The three stamps of one stat call, kept so that moved() can compare before and after. When
    // the name is missing, times() returns all zeros.
    struct Times {
        timespec access, modify, change;
    };
    Times times(const QByteArray &relative)
    {
        const std::optional<struct stat> found = info(relative);
        return found ? Times{found->st_atim, found->st_mtim, found->st_ctim} : Times{};
    }

    // Which of the three times moved since `before`.
    void moved(const QByteArray &relative, const Times &before, const QString &after)
    {
        const Times now = times(relative);
        // Both seconds and nanoseconds are compared, so a change within the same second still
        // counts as moved.
        const auto differs = [](const timespec &one, const timespec &other) {
            return one.tv_sec != other.tv_sec || one.tv_nsec != other.tv_nsec;
        };
        // The result reads like "f after a rewrite: atime kept, mtime moved, ctime moved". Only
        // whether each time moved is recorded, never its value, since the two sides run at
        // different moments.
        note(QStringLiteral("%1 after %2: atime %3, mtime %4, ctime %5")
                 .arg(QString::fromUtf8(relative), after, differs(before.access, now.access) ? "moved" : "kept",
                      differs(before.modify, now.modify) ? "moved" : "kept", differs(before.change, now.change) ? "moved" : "kept"));
    }

    // Access and change times set far back, so that any change shows.
    void ageTimes(const QByteArray &relative)
    {
        // The first entry is the access time and the second the modification time, both
        // 1,000,000,000 seconds after the epoch. AT_SYMLINK_NOFOLLOW ages a link itself rather
        // than its target. The result is not checked.
        const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ::utimensat(AT_FDCWD, at(relative).constData(), old, AT_SYMLINK_NOFOLLOW);
    }

    int open(const QByteArray &relative, int flags, mode_t mode = 0644)
    {
        // The flags are noted in octal without O_CLOEXEC, which is added only to the call itself.
        return int(did(QStringLiteral("open %1 %2").arg(QString::fromUtf8(relative)).arg(flags, 0, 8),
                       ::open(at(relative).constData(), flags | O_CLOEXEC, mode)));
    }

    bool write(const QByteArray &relative, const QByteArray &bytes)
    {
        // Unlike open(), this notes nothing. Callers that care about the outcome check the
        // returned bool.
        return writeWhole(at(relative), bytes, false);
    }

    QString read(const QByteArray &relative)
    {
        // Only up to 256 bytes are read, returned as hex or as errno's name. The read itself may
        // move the access time, which readsStampTheAccessTime relies on.
        const int fd = ::open(at(relative).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return QString::fromLatin1(strerrorname_np(errno));
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        return got < 0 ? QString::fromLatin1(strerrorname_np(errno)) : QString::fromLatin1(QByteArray(buffer, int(got)).toHex());
    }

    // Where SEEK_DATA and SEEK_HOLE land from each offset.
    void seeks(const QByteArray &relative, std::initializer_list<off_t> offsets)
    {
        const int fd = ::open(at(relative).constData(), O_RDONLY | O_CLOEXEC);
        for (const off_t offset : offsets) {
            // Each offset gets one line for SEEK_DATA and one for SEEK_HOLE. An offset at or past
            // the file's end makes SEEK_DATA fail with ENXIO, so offsets just past the end compare
            // that refusal too.
            did(QStringLiteral("%1 SEEK_DATA %2").arg(QString::fromUtf8(relative)).arg(offset), ::lseek(fd, offset, SEEK_DATA));
            did(QStringLiteral("%1 SEEK_HOLE %2").arg(QString::fromUtf8(relative)).arg(offset), ::lseek(fd, offset, SEEK_HOLE));
        }
        ::close(fd);
    }

    // The names of a folder, sorted, and whether any came twice.
    QStringList names(DIR *folder)
    {
        QStringList found;
        // The loop reads until readdir returns null, so "." and ".." are counted with the other
        // names.
        while (const dirent *entry = ::readdir(folder))
            found << QString::fromUtf8(entry->d_name);
        // Names are sorted because the order readdir returns differs between file systems.
        // Duplicates are dropped after a note, so a side that lists a name twice shows it as an
        // extra line rather than a longer list.
        QStringList sorted = found;
        sorted.sort();
        sorted.removeDuplicates();
        if (sorted.size() != found.size())
            note(QStringLiteral("a name came twice"));
        return sorted;
    }

private:
    QByteArray m_folder;
    QStringList m_seen;
};

QByteArray pattern(qsizetype size, char seed)
{
    // Each byte is seed + 7i + i/4096, cut to a char, so that neighbouring blocks differ. Byte 0
    // is the seed itself; byte 4096 is seed + 28672 + 1, which wraps to seed + 1.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7 + i / 4096);
    return bytes;
}

// Each program that rewrites a file in place opens it with O_TRUNC.
void rewriteWithTruncation(Probe &probe)
{
    // The first content is longer than what follows, so the size after the rewrite shows whether
    // the old tail was dropped.
    probe.write("f", "old, longer content here\n");
    probe.ageTimes("f");
    auto before = probe.times("f");
    // O_TRUNC with a write afterwards: the file should end up as the four bytes "new\n".
    int fd = probe.open("f", O_WRONLY | O_TRUNC);
    probe.did(QStringLiteral("write"), ::write(fd, "new\n", 4));
    ::close(fd);
    probe.describe("f");
    probe.moved("f", before, QStringLiteral("a rewrite"));

    probe.ageTimes("f");
    before = probe.times("f");
    ::close(probe.open("f", O_WRONLY | O_TRUNC));
    probe.moved("f", before, QStringLiteral("an empty rewrite"));
    probe.describe("f");

    // Linux truncates for O_TRUNC whatever the access mode, an empty file too.
    probe.write("g", "read-only open\n");
    ::close(probe.open("g", O_RDONLY | O_TRUNC));
    probe.describe("g");
    probe.ageTimes("g");
    before = probe.times("g");
    ::close(probe.open("g", O_RDWR | O_TRUNC));
    probe.moved("g", before, QStringLiteral("truncating an empty file"));

    // Created or opened with O_CREAT | O_TRUNC, as the shell's ">" does.
    probe.write("h", pattern(100000, 'h'));
    // h already holds 100000 bytes, so O_CREAT | O_TRUNC opens the existing file and cuts it.
    // After the one-byte write it should have size 1.
    fd = probe.open("h", O_WRONLY | O_CREAT | O_TRUNC);
    probe.did(QStringLiteral("write"), ::write(fd, "x", 1));
    ::close(fd);
    probe.describe("h");
}

// Sizes up to ext4's largest file are taken; beyond it nothing changes.
void sizesStopAtTheLimit(Probe &probe)
{
    probe.write("f", "start");
    const QByteArray path = probe.at("f");
    // ext4Largest is 2^44 - 4096 bytes. The file becomes sparse at exactly that size, which
    // describe does not hash.
    probe.did(QStringLiteral("truncate to the largest"), ::truncate(path.constData(), ext4Largest));
    probe.describe("f");
    // Each size is a step further beyond the limit, up to LLONG_MAX. The describe after the loop
    // shows whether any of them changed the size.
    for (const off_t size : {ext4Largest + 1, off_t(20) << 40, off_t(1) << 60, off_t(LLONG_MAX)})
        probe.did(QStringLiteral("truncate to %1").arg(size), ::truncate(path.constData(), size));
    probe.describe("f");
    const int fd = probe.open("f", O_RDWR);
    const QByteArray block = pattern(4096, 'b');
    // 16 TiB is 2^44, 4096 bytes past ext4Largest, so this write starts wholly beyond the largest
    // file.
    probe.did(QStringLiteral("write at 16 TiB"), ::pwrite(fd, block.constData(), 4096, off_t(16) << 40));
    // This write starts 2048 bytes before the limit and would end 2048 past it. The result shows
    // whether each side writes the part that fits or refuses the whole write.
    probe.did(QStringLiteral("write across the limit"), ::pwrite(fd, block.constData(), 4096, ext4Largest - 2048));
    probe.did(QStringLiteral("write ending at the limit"), ::pwrite(fd, block.constData(), 4096, ext4Largest - 8192));
    char back[4096];
    // This reads the last block before the limit. Its first 16 bytes are noted to show what the
    // earlier writes left there.
    probe.did(QStringLiteral("read at the limit"), ::pread(fd, back, sizeof back, ext4Largest - 4096));
    probe.note(QString::fromLatin1(QByteArray(back, 16).toHex()));
    // Extending one block past the limit records each side's refusal. The following truncate to 5
    // keeps exactly the five bytes of "start".
    probe.did(QStringLiteral("extend past the limit"), ::ftruncate(fd, ext4Largest + 4096));
    probe.did(QStringLiteral("back to small"), ::ftruncate(fd, 5));
    ::close(fd);
    probe.describe("f");
}

// Preallocation, holes punched and ranges zeroed, and where data and holes lie.
void fallocateModes(Probe &probe)
{
    int fd = probe.open("plain", O_RDWR | O_CREAT);
    auto before = probe.times("plain");
    // Mode 0 allocates and sets the size to 1 MiB. The hash then compares a megabyte of zeros.
    probe.did(QStringLiteral("allocate 1 MiB"), ::fallocate(fd, 0, 0, 1 << 20));
    ::close(fd);
    probe.describe("plain");
    probe.blocks("plain");
    probe.moved("plain", before, QStringLiteral("allocating"));
    // These seeks record whether allocated but never written space counts as data or as a hole on
    // each side.
    probe.seeks("plain", {0, 4096});

    probe.write("kept", pattern(8192, 'k'));
    fd = probe.open("kept", O_RDWR);
    before = probe.times("kept");
    // With KEEP_SIZE, room from 8192 to 73728 is allocated while the size stays 8192. Only the
    // block count should grow.
    probe.did(QStringLiteral("allocate beyond the end, keeping the size"), ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 8192, 65536));
    ::close(fd);
    probe.describe("kept");
    probe.blocks("kept");
    probe.moved("kept", before, QStringLiteral("allocating beyond the end"));
    // Writing into the preallocated range and past the end.
    fd = probe.open("kept", O_RDWR);
    // This write at 10000 lands inside the preallocated room and past the old end. The size
    // becomes 10003, and bytes 8192 to 10000 must read as zeros.
    probe.did(QStringLiteral("write into it"), ::pwrite(fd, "abc", 3, 10000));
    ::close(fd);
    probe.describe("kept");
    probe.blocks("kept");

    probe.write("punched", pattern(262144, 'p'));
    fd = probe.open("punched", O_RDWR);
    before = probe.times("punched");
    // The punch covers 65636 to 131222. Whole blocks from 69632 to 131072 are freed; the partial
    // edges at either end are only zeroed and stay allocated.
    probe.did(QStringLiteral("punch"), ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 65536 + 100, 65536 + 50));
    // The range 16684 to 17684 lies inside the block starting at 16384. Bytes are zeroed, but no
    // block can be freed.
    probe.did(QStringLiteral("punch inside one block"), ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4 * 4096 + 300, 1000));
    // Linux's fallocate does not accept PUNCH_HOLE without KEEP_SIZE, so this line checks that
    // both sides answer that refusal alike.
    probe.did(QStringLiteral("punch without keeping the size"), ::fallocate(fd, FALLOC_FL_PUNCH_HOLE, 0, 4096));
    // The range starts at 200000 and runs far past the 262144-byte end. The size must stay 262144
    // while the tail from 200000 becomes a hole.
    probe.did(QStringLiteral("punch past the end"), ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 200000, 1 << 20));
    ::close(fd);
    probe.describe("punched");
    probe.blocks("punched");
    probe.moved("punched", before, QStringLiteral("punching"));
    // The offsets sit inside, at the edges of, and just past the punched ranges. 262144 is the
    // size itself, where SEEK_DATA must fail.
    probe.seeks("punched", {0, 70000, 131072, 150000, 199999, 262143, 262144});

    probe.write("zeroed", pattern(262144, 'z'));
    fd = probe.open("zeroed", O_RDWR);
    before = probe.times("zeroed");
    // The range zeroed is bytes 10 to 200010 of the 262144-byte file.
    probe.did(QStringLiteral("zero a range"), ::fallocate(fd, FALLOC_FL_ZERO_RANGE, 10, 200000));
    // 260000 + 100000 passes the end, but KEEP_SIZE holds the size at 262144 while the tail is
    // zeroed.
    probe.did(QStringLiteral("zero past the end, keeping the size"),
              ::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 260000, 100000));
    ::close(fd);
    probe.describe("zeroed");
    probe.blocks("zeroed");
    probe.moved("zeroed", before, QStringLiteral("zeroing"));
    fd = probe.open("zeroed", O_RDWR);
    // Without KEEP_SIZE, zeroing 5000 bytes from the end grows the size to 267144.
    probe.did(QStringLiteral("zero past the end"), ::fallocate(fd, FALLOC_FL_ZERO_RANGE, 262144, 5000));
    ::close(fd);
    probe.describe("zeroed");
    probe.blocks("zeroed");

    // Data at both ends of a sparse file.
    fd = probe.open("sparse", O_RDWR | O_CREAT);
    probe.did(QStringLiteral("write at the start"), ::pwrite(fd, "a", 1, 0));
    // The size becomes 1048587. Seeks at +11 and +12 therefore sit at and past the end; 4095 and
    // 4096 straddle the first block.
    probe.did(QStringLiteral("write at 1 MiB"), ::pwrite(fd, "b", 1, (1 << 20) + 10));
    ::close(fd);
    probe.seeks("sparse", {0, 1, 4095, 4096, 1 << 20, (1 << 20) + 11, (1 << 20) + 12});

    // Limits and what is refused.
    fd = probe.open("plain", O_RDWR);
    // The range ends 4096 bytes past the largest file.
    probe.did(QStringLiteral("allocate past the largest file"), ::fallocate(fd, 0, ext4Largest - 4096, 8192));
    // A zero length is refused by fallocate itself with EINVAL, so both sides should note the same
    // name.
    probe.did(QStringLiteral("allocate nothing"), ::fallocate(fd, 0, 0, 0));
    // What fits is kept, and the size follows it; how much fits depends on
    // each side's own bookkeeping.
    probe.did(QStringLiteral("allocate more than the volume holds"), ::fallocate(fd, 0, 0, off_t(1) << 30));
    ::close(fd);
    const auto filled = probe.info("plain");
    // Only booleans are noted: the size grew past 1 MiB, and the blocks cover the size. The exact
    // amount that fitted on a 64 MiB volume differs with each side's bookkeeping.
    probe.note(QStringLiteral("size grew: %1, blocks cover it: %2")
                   .arg(filled->st_size > (1 << 20))
                   .arg(filled->st_blocks * 512 >= filled->st_size));
    // Cutting back to 4096 frees the room for the cases that follow on the same volume.
    probe.did(QStringLiteral("give the room back"), ::truncate(probe.at("plain").constData(), 4096));
}

// Extended attributes: set, read, listed, replaced and removed.
void extendedAttributes(Probe &probe)
{
    probe.write("f", "with attributes");
    ::mkdir(probe.at("d").constData(), 0755);
    ::symlink("f", probe.at("l").constData());
    const QByteArray f = probe.at("f");
    // These times are taken before the first attribute is set, so moved() shows which times an
    // attribute change touches.
    auto before = probe.times("f");
    probe.did(QStringLiteral("set user.comment"), ::setxattr(f.constData(), "user.comment", "hello", 5, 0));
    probe.moved("f", before, QStringLiteral("setting an attribute"));
    char value[8192];
    // The value is copied with its length clamped at zero, so a failed get notes an empty line
    // rather than building an array of negative size.
    long got = probe.did(QStringLiteral("get user.comment"), ::getxattr(f.constData(), "user.comment", value, sizeof value));
    probe.note(QString::fromLatin1(QByteArray(value, int(std::max(got, 0L)))));
    // A null buffer of size 0 asks for the value's length, five bytes here.
    probe.did(QStringLiteral("size of user.comment"), ::getxattr(f.constData(), "user.comment", nullptr, 0));
    // Two bytes cannot hold the five-byte value, so the call fails with ERANGE instead of
    // truncating.
    probe.did(QStringLiteral("get into too small a buffer"), ::getxattr(f.constData(), "user.comment", value, 2));
    // XATTR_CREATE on an existing name fails with EEXIST, and XATTR_REPLACE on a missing name
    // fails with ENODATA. The next line replaces a value that exists.
    probe.did(QStringLiteral("create what exists"), ::setxattr(f.constData(), "user.comment", "x", 1, XATTR_CREATE));
    probe.did(QStringLiteral("replace what does not exist"), ::setxattr(f.constData(), "user.none", "x", 1, XATTR_REPLACE));
    probe.did(QStringLiteral("replace"), ::setxattr(f.constData(), "user.comment", "longer value", 12, XATTR_REPLACE));
    probe.did(QStringLiteral("an empty value"), ::setxattr(f.constData(), "user.empty", "", 0, 0));
    probe.did(QStringLiteral("get the empty value"), ::getxattr(f.constData(), "user.empty", value, sizeof value));
    // 3000 bytes fit within one 4 KiB block. The 6000-byte value below does not.
    const QByteArray large = pattern(3000, 'v');
    probe.did(QStringLiteral("a large value"), ::setxattr(f.constData(), "user.large", large.constData(), size_t(large.size()), 0));
    got = ::getxattr(f.constData(), "user.large", value, sizeof value);
    probe.note(QStringLiteral("large value reads back: %1").arg(QByteArray(value, int(std::max(got, 0L))) == large));
    const QByteArray tooLarge = pattern(6000, 't');
    probe.did(QStringLiteral("a value larger than a block"), ::setxattr(f.constData(), "user.huge", tooLarge.constData(), size_t(tooLarge.size()), 0));
    // Trusted attributes need CAP_SYS_ADMIN, which this test has, since initTestCase skips unless
    // the effective uid is 0.
    probe.did(QStringLiteral("trusted, as root"), ::setxattr(f.constData(), "trusted.mark", "t", 1, 0));
    probe.did(QStringLiteral("security"), ::setxattr(f.constData(), "security.test", "s", 1, 0));
    probe.did(QStringLiteral("no name after the prefix"), ::setxattr(f.constData(), "user.", "x", 1, 0));
    probe.did(QStringLiteral("an unknown namespace"), ::setxattr(f.constData(), "unknown.name", "x", 1, 0));
    // "user." plus 250 bytes is 255 bytes, the longest attribute name Linux accepts. One more byte
    // is refused.
    probe.did(QStringLiteral("a name of 255 bytes"), ::setxattr(f.constData(), ("user." + QByteArray(250, 'n')).constData(), "x", 1, 0));
    probe.did(QStringLiteral("a name of 256 bytes"), ::setxattr(f.constData(), ("user." + QByteArray(251, 'n')).constData(), "x", 1, 0));
    // 64 KiB is the largest list Linux returns for one file.
    char names[65536];
    got = probe.did(QStringLiteral("list"), ::listxattr(f.constData(), names, sizeof names));
    // The list is NUL-separated, so split leaves an empty last entry. Sorting removes each side's
    // own order, and the joined text is cut to 200 characters to keep the line short.
    QList<QByteArray> listed = QByteArray(names, int(std::max(got, 0L))).split('\0');
    std::sort(listed.begin(), listed.end());
    probe.note(QString::fromLatin1(listed.join(' ').left(200)));
    probe.did(QStringLiteral("size of the list"), ::listxattr(f.constData(), nullptr, 0));
    // Four bytes are too few for the list, so the call fails with ERANGE.
    probe.did(QStringLiteral("list into too small a buffer"), ::listxattr(f.constData(), names, 4));
    before = probe.times("f");
    probe.did(QStringLiteral("remove"), ::removexattr(f.constData(), "user.comment"));
    probe.moved("f", before, QStringLiteral("removing an attribute"));
    probe.did(QStringLiteral("remove again"), ::removexattr(f.constData(), "user.comment"));
    probe.did(QStringLiteral("get what was removed"), ::getxattr(f.constData(), "user.comment", value, sizeof value));
    probe.did(QStringLiteral("on a folder"), ::setxattr(probe.at("d").constData(), "user.tag", "red", 3, 0));
    probe.did(QStringLiteral("read on a folder"), ::getxattr(probe.at("d").constData(), "user.tag", value, sizeof value));
    // Linux allows user attributes only on regular files and folders, so this is refused on a
    // link. The trusted one on the next line is tried on the link itself through lsetxattr.
    probe.did(QStringLiteral("user attribute on a symbolic link"), ::lsetxattr(probe.at("l").constData(), "user.tag", "x", 1, 0));
    probe.did(QStringLiteral("trusted attribute on a symbolic link"), ::lsetxattr(probe.at("l").constData(), "trusted.tag", "x", 1, 0));
    // getxattr follows the link, so this reads the 3000-byte value set on f.
    got = probe.did(QStringLiteral("get through the link"), ::getxattr(probe.at("l").constData(), "user.large", value, sizeof value));
    // Many attributes: the inode's room, then a block of its own.
    for (int i = 0; i < 40; ++i) {
        // Ten-byte values are added under new names until one fails. The index and errno of that
        // first failure are noted, and the loop stops there.
        const QByteArray name = "user.many-" + QByteArray::number(i);
        if (::setxattr(f.constData(), name.constData(), "0123456789", 10, 0) != 0) {
            probe.note(QStringLiteral("attribute %1: %2").arg(i).arg(QString::fromLatin1(strerrorname_np(errno))));
            break;
        }
    }
    probe.did(QStringLiteral("list many"), ::listxattr(f.constData(), names, sizeof names));
    // The block count shows whether attributes took room outside the inode.
    probe.blocks("f");
    // Attributes go with the file's last name.
    probe.write("gone", "x");
    ::setxattr(probe.at("gone").constData(), "user.large", large.constData(), size_t(large.size()), 0);
    // The unlinked file's attributes include the 3000-byte value. The later fsck of the served
    // volume checks that the room it held is released with the file.
    probe.did(QStringLiteral("remove the file with attributes"), ::unlink(probe.at("gone").constData()));
}

// renameat2's exchange and whiteout.
void exchangeAndWhiteout(Probe &probe)
{
    probe.write("a", "first");
    probe.write("b", "second, longer");
    ::mkdir(probe.at("d1").constData(), 0755);
    ::mkdir(probe.at("d1/sub").constData(), 0700);
    ::mkdir(probe.at("d2").constData(), 0755);
    probe.write("d2/file", "inside d2");
    // Both names are absolute paths, so AT_FDCWD is ignored and only the flags vary between calls.
    const auto rename2 = [&](const QString &what, const QByteArray &from, const QByteArray &to, unsigned flags) {
        return probe.did(what, ::renameat2(AT_FDCWD, probe.at(from).constData(), AT_FDCWD, probe.at(to).constData(), flags));
    };
    // a's times are taken before the exchange. Afterwards the same inode is named b, so moved("b",
    // before) compares one inode with itself.
    auto before = probe.times("a");
    rename2(QStringLiteral("exchange two files"), "a", "b", RENAME_EXCHANGE);
    probe.describe("a");
    probe.describe("b");
    probe.moved("b", before, QStringLiteral("being exchanged"));
    // An exchange needs both names to exist.
    rename2(QStringLiteral("exchange with a missing name"), "a", "missing", RENAME_EXCHANGE);
    // RENAME_EXCHANGE and RENAME_NOREPLACE cannot be combined, so renameat2 refuses the pair with
    // EINVAL.
    rename2(QStringLiteral("exchange and no replace"), "a", "b", RENAME_EXCHANGE | RENAME_NOREPLACE);
    // A file and a folder in different folders: the link counts of both
    // folders and the moved folder's ".." follow.
    rename2(QStringLiteral("exchange a folder with a file elsewhere"), "d1/sub", "d2/file", RENAME_EXCHANGE);
    // Before the exchange, d1 holds folder sub (links 3) and d2 holds a file (links 2). Afterwards
    // d1 holds a file and should drop to 2 links, while d2 holds a folder and should rise to 3.
    for (const QByteArray &item : {QByteArray("d1"), QByteArray("d2"), QByteArray("d1/sub"), QByteArray("d2/file")})
        probe.describe(item);
    // Resolving ".." through the moved folder shows which folder its ".." entry now names. That
    // should be d2, compared by inode number.
    const auto sub = probe.info("d2/file/..");
    const auto d2 = probe.info("d2");
    probe.note(QStringLiteral("the moved folder's parent is d2: %1").arg(sub && d2 && sub->st_ino == d2->st_ino));
    rename2(QStringLiteral("exchange two folders"), "d1", "d2", RENAME_EXCHANGE);
    probe.describe("d1");
    probe.describe("d2");
    // After the previous exchange, d1 holds a folder named file, so this pairs a folder with its
    // own child.
    rename2(QStringLiteral("exchange a folder with its own child"), "d1", "d1/file", RENAME_EXCHANGE);
    probe.describe("d1");
    rename2(QStringLiteral("exchange a name with itself"), "a", "a", RENAME_EXCHANGE);
    probe.describe("a");

    // A whiteout: the old name becomes a character device 0:0.
    probe.write("w", "whiteout me");
    // A whiteout needs CAP_MKNOD, which root has. Afterwards w should be a character device 0:0,
    // and w2 should hold the old contents.
    rename2(QStringLiteral("whiteout onto a new name"), "w", "w2", RENAME_WHITEOUT);
    probe.describe("w");
    probe.describe("w2");
    // The existing w2 is replaced by b's inode, and b becomes a whiteout.
    rename2(QStringLiteral("whiteout onto an existing name"), "b", "w2", RENAME_WHITEOUT);
    probe.describe("b");
    probe.describe("w2");
    // Whiteout and exchange together are refused by renameat2 with EINVAL.
    rename2(QStringLiteral("whiteout and exchange"), "a", "w2", RENAME_WHITEOUT | RENAME_EXCHANGE);
    ::mkdir(probe.at("wd").constData(), 0755);
    rename2(QStringLiteral("whiteout of a folder"), "wd", "wd2", RENAME_WHITEOUT);
    probe.describe("wd");
    probe.describe("wd2");
    // The case folder's link count counts the subfolders left after all the moves.
    probe.describe(".");
}

// rewinddir sees the folder as it is now; a position from telldir stays good
// while names come and go.
void listingsFollowChanges(Probe &probe)
{
    ::mkdir(probe.at("d").constData(), 0755);
    // Sixty files make a listing long enough for the position from telldir to fall in the middle.
    for (int i = 0; i < 60; ++i)
        probe.write("d/f" + QByteArray::number(i), "x");
    DIR *folder = ::opendir(probe.at("d").constData());
    // The count includes "." and "..", so sixty files give 62.
    probe.note(QStringLiteral("names at first: %1").arg(probe.names(folder).size()));
    // One name is added and one removed before the rewind, so the second listing should still
    // count 62, with new-one present and f10 absent.
    probe.write("d/new-one", "x");
    ::unlink(probe.at("d/f10").constData());
    ::rewinddir(folder);
    const QStringList again = probe.names(folder);
    probe.note(QStringLiteral("after a rewind: %1, new-one %2, f10 %3")
                   .arg(again.size())
                   .arg(again.contains(QStringLiteral("new-one")))
                   .arg(again.contains(QStringLiteral("f10"))));
    ::closedir(folder);

    folder = ::opendir(probe.at("d").constData());
    QStringList first;
    // After 25 entries, telldir records a position partway through the listing.
    for (int i = 0; i < 25; ++i) {
        if (const dirent *entry = ::readdir(folder))
            first << QString::fromUtf8(entry->d_name);
    }
    const long position = ::telldir(folder);
    QStringList rest;
    while (const dirent *entry = ::readdir(folder))
        rest << QString::fromUtf8(entry->d_name);
    // One name read before the position goes, one after it, and one comes.
    QString early;
    // early is the last file name already read before the position, so removing it should not
    // change what follows.
    for (const QString &name : first) {
        if (name.startsWith(QLatin1Char('f')))
            early = name;
    }
    QString late;
    // late is the first file name in the second half of what remains. Its removal must be seen
    // after seekdir.
    for (qsizetype k = rest.size() / 2; k < rest.size() && late.isEmpty(); ++k) {
        if (rest[k].startsWith(QLatin1Char('f')))
            late = rest[k];
    }
    ::unlink(probe.at("d/" + early.toUtf8()).constData());
    ::unlink(probe.at("d/" + late.toUtf8()).constData());
    probe.write("d/new-two", "x");
    ::seekdir(folder, position);
    QStringList resumed;
    while (const dirent *entry = ::readdir(folder))
        resumed << QString::fromUtf8(entry->d_name);
    ::closedir(folder);
    // late is dropped from the expected names because it was removed. new-two is dropped from the
    // resumed ones because whether a name added after opening appears is left open.
    rest.removeOne(late);
    resumed.removeOne(QStringLiteral("new-two"));
    rest.sort();
    resumed.sort();
    probe.note(QStringLiteral("seekdir goes on where telldir was: %1").arg(rest == resumed));
    // The counts show where the position fell, so a difference in them is seen even when the names
    // compare equal.
    probe.note(QStringLiteral("before the position: %1, after it: %2").arg(first.size()).arg(rest.size()));
}

// Times beyond ext4's range are clamped, as the kernel clamps them.
void timesClamp(Probe &probe)
{
    probe.write("f", "x");
    const QByteArray f = probe.at("f");
    // Pairs of seconds and nanoseconds, from 2^31 up to 2^40 and down to negative values past
    // -2^31.
    const struct {
        qint64 seconds;
        long nanoseconds;
    } cases[] = {{1LL << 31, 5}, {(1LL << 32) + 7, 123}, {(1LL << 34) - 1, 9}, {1LL << 34, 0}, {15032385535LL, 999},
                 {15032385536LL, 1}, {1LL << 40, 77}, {-1, 500}, {-(1LL << 31), 3}, {-(1LL << 31) - 100, 3}};
    for (const auto &time : cases) {
        // The access and modification times get the same value, and flags 0 follows links.
        const timespec both[2] = {{time.seconds, time.nanoseconds}, {time.seconds, time.nanoseconds}};
        probe.did(QStringLiteral("set %1.%2").arg(time.seconds).arg(time.nanoseconds), ::utimensat(AT_FDCWD, f.constData(), both, 0));
        const auto found = probe.info("f");
        // Both the modification and access times are read back, so any clamping or loss of
        // nanoseconds is compared on both.
        probe.note(QStringLiteral("reads %1.%2 and %3.%4")
                       .arg(found->st_mtim.tv_sec)
                       .arg(found->st_mtim.tv_nsec)
                       .arg(found->st_atim.tv_sec)
                       .arg(found->st_atim.tv_nsec));
    }
}

// Reads stamp the access time once after each change, as relatime does.
void readsStampTheAccessTime(Probe &probe)
{
    probe.write("f", "read me");
    probe.ageTimes("f");
    auto before = probe.times("f");
    ::close(probe.open("f", O_RDONLY));
    probe.moved("f", before, QStringLiteral("an open without a read"));
    // The aged access time is far more than a day old, so the rule relatime follows stamps it on
    // the first read.
    probe.note(probe.read("f"));
    probe.moved("f", before, QStringLiteral("the first read"));
    before = probe.times("f");
    probe.note(probe.read("f"));
    // The access time now follows the last change and is recent, so a second read should keep it.
    probe.moved("f", before, QStringLiteral("a second read"));
    // The kernel keeps an atime equal to its coarse clock's now, so a change in
    // the tick of the first read would leave it alone: age it past the tick.
    probe.ageTimes("f");
    // The times are aged before the write, so the write moves the modification and change times to
    // now while the access time stays old. The next read should stamp it.
    probe.write("f", "changed");
    before = probe.times("f");
    probe.note(probe.read("f"));
    probe.moved("f", before, QStringLiteral("a read after a change"));

    ::mkdir(probe.at("d").constData(), 0755);
    probe.write("d/inside", "x");
    probe.ageTimes("d");
    before = probe.times("d");
    DIR *folder = ::opendir(probe.at("d").constData());
    // The names are read only so that the folder is read; the list itself is not used.
    probe.names(folder);
    ::closedir(folder);
    probe.moved("d", before, QStringLiteral("a listing"));
    before = probe.times("d");
    folder = ::opendir(probe.at("d").constData());
    probe.names(folder);
    ::closedir(folder);
    probe.moved("d", before, QStringLiteral("a second listing"));
}

// copy_file_range inside the volume, as the browser's duplicate and cp use it.
void copiesWithinTheVolume(Probe &probe)
{
    probe.write("source", pattern(3 << 20, 's'));
    const int from = probe.open("source", O_RDONLY);
    const int to = probe.open("copy", O_WRONLY | O_CREAT);
    loff_t in = 0, out = 0;
    // The offsets are passed by pointer, so the call advances in and out by what it copied. The
    // descriptors' own offsets stay at 0.
    probe.did(QStringLiteral("copy 2 MiB"), ::copy_file_range(from, &in, to, &out, 2 << 20, 0));
    in = (3 << 20) - 1000;
    out = 5 << 20;
    // in is 1000 bytes before the source's 3 MiB end, so the copy can return at most 1000. out at
    // 5 MiB leaves a hole in the copy from 2 MiB to 5 MiB.
    probe.did(QStringLiteral("copy past the source's end, into a hole"), ::copy_file_range(from, &in, to, &out, 1 << 20, 0));
    in = 4 << 20;
    // in lies past the source's end, so the copy returns 0 and changes nothing.
    probe.did(QStringLiteral("copy from past the end"), ::copy_file_range(from, &in, to, &out, 4096, 0));
    in = 100;
    out = 7;
    // Offsets 100 and 7 fit no block edge, so the copy cannot move whole blocks.
    probe.did(QStringLiteral("copy to an unaligned place"), ::copy_file_range(from, &in, to, &out, 70000, 0));
    ::close(to);
    const int appending = probe.open("copy", O_WRONLY | O_APPEND);
    // copy_file_range refuses a destination opened with O_APPEND with EBADF. With null offsets it
    // would use the descriptors' own offsets.
    probe.did(QStringLiteral("copy onto an appending file"), ::copy_file_range(from, nullptr, appending, nullptr, 10, 0));
    ::close(appending);
    ::close(from);
    probe.describe("copy");
    probe.blocks("copy");
}

// What already agreed, kept in the table so that it stays so.
void appendsFromTwoDescriptors(Probe &probe)
{
    const int one = probe.open("log", O_WRONLY | O_CREAT | O_APPEND);
    const int two = probe.open("log", O_WRONLY | O_APPEND);
    // Each of the 20 rounds writes 13 bytes and then 1, so the log should end at 280 bytes. The
    // order of the writes is fixed by i % 2 and i % 3, so both sides get the same bytes.
    for (int i = 0; i < 20; ++i) {
        ::write(i % 2 ? one : two, "line of text\n", 13);
        ::write(i % 3 ? two : one, "x", 1);
    }
    ::close(one);
    ::close(two);
    probe.describe("log");
}

void holesReadAsZeros(Probe &probe)
{
    const int fd = probe.open("sparse", O_RDWR | O_CREAT);
    // Bytes between 0 and 70000, and between 70003 and 5 MiB, are holes. The file's size is
    // 5242883.
    probe.did(QStringLiteral("write far"), ::pwrite(fd, "end", 3, 5 << 20));
    probe.did(QStringLiteral("write in the middle"), ::pwrite(fd, "mid", 3, 70000));
    ::close(fd);
    probe.describe("sparse");
    probe.blocks("sparse");
    ::truncate(probe.at("sparse").constData(), 70001);
    ::truncate(probe.at("sparse").constData(), 100000);
    probe.describe("sparse");
}

void unlinkedOpenFiles(Probe &probe)
{
    // Only the change time is compared, in both seconds and nanoseconds.
    const auto changed = [](const struct stat &before, const struct stat &after) {
        return before.st_ctim.tv_sec != after.st_ctim.tv_sec || before.st_ctim.tv_nsec != after.st_ctim.tv_nsec;
    };
    probe.write("f", pattern(50000, 'u'));
    const int fd = probe.open("f", O_RDWR);
    struct stat linked;
    ::fstat(fd, &linked);
    // After the last name goes, fstat on the open descriptor should show 0 links while the 50000
    // bytes remain.
    probe.did(QStringLiteral("unlink"), ::unlink(probe.at("f").constData()));
    struct stat info;
    ::fstat(fd, &info);
    probe.note(QStringLiteral("links %1 size %2").arg(info.st_nlink).arg(info.st_size));
    probe.note(QStringLiteral("the last unlink moved ctime: %1").arg(changed(linked, info)));
    // A folder removed while open, and a file renamed over while open.
    ::mkdir(probe.at("d").constData(), 0755);
    const int folder = ::open(probe.at("d").constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fstat(folder, &linked);
    probe.did(QStringLiteral("rmdir"), ::rmdir(probe.at("d").constData()));
    ::fstat(folder, &info);
    probe.note(QStringLiteral("rmdir moved the folder's ctime: %1").arg(changed(linked, info)));
    ::close(folder);
    probe.write("over", "replaced");
    probe.write("new", "replacing");
    // The descriptor keeps the replaced inode open, so fstat after the rename shows what the
    // rename did to the file that lost its name.
    const int replaced = ::open(probe.at("over").constData(), O_RDONLY | O_CLOEXEC);
    ::fstat(replaced, &linked);
    probe.did(QStringLiteral("rename over"), ::rename(probe.at("new").constData(), probe.at("over").constData()));
    ::fstat(replaced, &info);
    probe.note(QStringLiteral("a rename over it moved the replaced file's ctime: %1").arg(changed(linked, info)));
    ::close(replaced);
    // The unlinked file still takes writes and reads. A write at 60000 grows it to 60004 before
    // the ftruncate cuts it to 10.
    probe.did(QStringLiteral("write"), ::pwrite(fd, "more", 4, 60000));
    char back[4];
    probe.did(QStringLiteral("read"), ::pread(fd, back, 4, 60000));
    probe.did(QStringLiteral("ftruncate"), ::ftruncate(fd, 10));
    ::fstat(fd, &info);
    probe.note(QStringLiteral("size %1").arg(info.st_size));
    ::close(fd);
    // f has no name any more, so describe should note ENOENT.
    probe.describe("f");
}

void renameOverAnOpenFile(Probe &probe)
{
    probe.write("old", "the old contents");
    probe.write("new", "the new contents, longer");
    const int fd = probe.open("old", O_RDONLY);
    probe.did(QStringLiteral("rename over it"), ::rename(probe.at("new").constData(), probe.at("old").constData()));
    char back[64];
    // The descriptor still reads the old inode, so the note should be "the old contents", even
    // though the name now holds the new file.
    const long got = probe.did(QStringLiteral("read the open one"), ::pread(fd, back, sizeof back, 0));
    probe.note(QString::fromLatin1(QByteArray(back, int(std::max(got, 0L)))));
    ::close(fd);
    // After the rename, old holds the new contents and new should be ENOENT.
    probe.describe("old");
    probe.describe("new");
}

void hardLinks(Probe &probe)
{
    probe.write("f", "linked");
    ::mkdir(probe.at("d").constData(), 0755);
    auto before = probe.times("f");
    // A new link raises the link count, so the change time is expected to move.
    probe.did(QStringLiteral("link"), ::link(probe.at("f").constData(), probe.at("d/g").constData()));
    probe.moved("f", before, QStringLiteral("a new link"));
    // Linking onto an existing name fails with EEXIST, and linking a folder fails with EPERM.
    probe.did(QStringLiteral("link onto an existing name"), ::link(probe.at("f").constData(), probe.at("d/g").constData()));
    probe.did(QStringLiteral("link a folder"), ::link(probe.at("d").constData(), probe.at("d2").constData()));
    probe.describe("f");
    probe.did(QStringLiteral("unlink one"), ::unlink(probe.at("f").constData()));
    probe.describe("d/g");
    // This makes h a second name for d/g's inode. The rename of h onto d/g then names the same
    // file twice, so rename succeeds and does nothing, and h stays with 2 links.
    probe.did(QStringLiteral("rename onto another name of itself"), ::link(probe.at("d/g").constData(), probe.at("h").constData()));
    probe.did(QStringLiteral("rename"), ::rename(probe.at("h").constData(), probe.at("d/g").constData()));
    probe.describe("h");
    probe.describe("d/g");
}

void specialFiles(Probe &probe)
{
    probe.did(QStringLiteral("fifo"), ::mkfifo(probe.at("fifo").constData(), 0640));
    // describe shows each device's major and minor as each side stores them. The block device's
    // minor does not fit in a single byte.
    probe.did(QStringLiteral("character device"), ::mknod(probe.at("char").constData(), S_IFCHR | 0600, makedev(1, 3)));
    probe.did(QStringLiteral("block device"), ::mknod(probe.at("block").constData(), S_IFBLK | 0600, makedev(259, 70000)));
    probe.did(QStringLiteral("socket"), ::mknod(probe.at("socket").constData(), S_IFSOCK | 0755, 0));
    // The name exists already, so mkfifo fails with EEXIST.
    probe.did(QStringLiteral("fifo again"), ::mkfifo(probe.at("fifo").constData(), 0640));
    for (const QByteArray &name : {QByteArray("fifo"), QByteArray("char"), QByteArray("block"), QByteArray("socket")})
        probe.describe(name);
}

void setGroupIdFolders(Probe &probe)
{
    ::mkdir(probe.at("shared").constData(), 0755);
    // Root may give the folder any group, here 4242. With g+s set, new entries inside take that
    // group.
    probe.did(QStringLiteral("chown"), ::chown(probe.at("shared").constData(), 0, 4242));
    probe.did(QStringLiteral("chmod g+s"), ::chmod(probe.at("shared").constData(), 02775));
    // The new file should take gid 4242, and the subfolder should take both the gid and the
    // set-group-ID bit.
    probe.write("shared/file", "x");
    ::mkdir(probe.at("shared/sub").constData(), 0755);
    for (const QByteArray &name : {QByteArray("shared"), QByteArray("shared/file"), QByteArray("shared/sub")}) {
        const auto found = probe.info(name);
        probe.note(QStringLiteral("%1: gid %2 mode %3").arg(QString::fromUtf8(name)).arg(found->st_gid).arg(found->st_mode, 0, 8));
    }
}

void nameAndLinkLengths(Probe &probe)
{
    // 255 bytes is the longest name ext4 takes. One more byte fails with ENAMETOOLONG.
    probe.did(QStringLiteral("a name of 255 bytes"), ::mkdir(probe.at(QByteArray(255, 'n')).constData(), 0755));
    probe.did(QStringLiteral("a name of 256 bytes"), ::mkdir(probe.at(QByteArray(256, 'n')).constData(), 0755));
    probe.did(QStringLiteral("a target of 4095 bytes"), ::symlink(QByteArray(4095, 't').constData(), probe.at("long").constData()));
    // The 59-byte and 60-byte targets straddle the size ext4 stores inside the inode itself, so
    // each side's two ways of keeping a target are compared.
    probe.did(QStringLiteral("a target of 59 bytes"), ::symlink(QByteArray(59, 't').constData(), probe.at("fast").constData()));
    probe.did(QStringLiteral("a target of 60 bytes"), ::symlink(QByteArray(60, 't').constData(), probe.at("slow").constData()));
    for (const QByteArray &name : {QByteArray("long"), QByteArray("fast"), QByteArray("slow")}) {
        char target[8192];
        // readlink returns the target's length without a NUL, 4095, 59 or 60 here.
        probe.did(QStringLiteral("read %1").arg(QString::fromUtf8(name)), ::readlink(probe.at(name).constData(), target, sizeof target));
        probe.describe(name);
    }
}

// An O_TRUNC open by a caller without CAP_FSETID (a child that gave it up)
// clears the set-ID bits, the set-group-ID bit only with group execution;
// root's own keeps them.
void truncationClearsSetIds(Probe &probe)
{
    const auto truncate = [&](const QByteArray &relative, bool privileged) {
        // The capability is dropped only in a forked child, so the test process keeps CAP_FSETID
        // for the cases that follow.
        const pid_t child = ::fork();
        if (child == 0) {
            // Version 3 capability data needs two structs. pid 0 names the calling process.
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            // CAP_FSETID is cleared only from the effective set. The child exits with 2 if capget
            // or capset fails, 1 if the open fails, and 0 if it succeeds.
            if (!privileged && (::syscall(SYS_capget, &header, data) != 0 ||
                                (data[0].effective &= ~(1U << CAP_FSETID), ::syscall(SYS_capset, &header, data) != 0)))
                ::_exit(2);
            const int fd = ::open(probe.at(relative).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ::_exit(fd < 0 ? 1 : 0);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        // A child that did not exit normally is noted as -1.
        probe.note(QStringLiteral("O_TRUNC %1 %2: %3")
                       .arg(QString::fromUtf8(relative), privileged ? "privileged" : "unprivileged")
                       .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    };
    // By the rule above, an unprivileged O_TRUNC should turn 06775 into 0775, 06764 into 02764,
    // and 04755 into 0755. The privileged open leaves each mode as it was.
    for (const mode_t mode : {06775, 06764, 04755}) {
        const QByteArray name = "m" + QByteArray::number(mode, 8);
        probe.write(name, "contents");
        probe.did(QStringLiteral("chmod %1").arg(mode, 0, 8), ::chmod(probe.at(name).constData(), mode));
        truncate(name, true);
        probe.describe(name);
        truncate(name, false);
        probe.describe(name);
    }
}

// O_DIRECT writes: ext4 takes those on the device's sector edges and answers
// EINVAL to the others.
void directWritesAlign(Probe &probe)
{
    const int fd = probe.open("direct", O_CREAT | O_RDWR | O_DIRECT);
    void *memory = nullptr;
    // If either side cannot open with O_DIRECT or get aligned memory, the case ends after the
    // open's line.
    if (fd < 0 || ::posix_memalign(&memory, 4096, 8192) != 0) {
        ::close(fd);
        return;
    }
    std::memset(memory, 'd', 8192);
    // The 4096-byte buffer at offset 0 and the 512 bytes at 512 lie on sector edges. The next
    // three calls each have an unaligned length or offset.
    probe.did(QStringLiteral("4096 at 0"), ::pwrite(fd, memory, 4096, 0));
    probe.did(QStringLiteral("512 at 512"), ::pwrite(fd, memory, 512, 512));
    probe.did(QStringLiteral("100 at 0"), ::pwrite(fd, memory, 100, 0));
    probe.did(QStringLiteral("4096 at 100"), ::pwrite(fd, memory, 4096, 100));
    probe.did(QStringLiteral("1000 at 8192"), ::pwrite(fd, memory, 1000, 8192));
    ::free(memory);
    ::close(fd);
    probe.describe("direct");
}

// A full vault under random operations, the same ones on both sides from
// one seed: buffered and direct writes, preallocations, holes, zeroed
// ranges, copies, truncations and attributes over a few files, once a
// filler has taken all but a little room. Each file has a model of its
// bytes: what each call that succeeded did to it; a call that failed may
// have changed only its own range (and a preallocation the size it
// reached), which is read back into the model. Each file then reads as its
// model. The files stay for the check after the table: the eject, e2fsck,
// and every file's bytes when attached again.
void fullVaultUnderRandomOperations(Probe &probe)
{
    // Offsets fall under 256 KiB and writes are at most 64 KiB, so six files stay within the one
    // megabyte left free.
    constexpr qint64 block = 4096;
    constexpr qint64 largest = 256 * 1024;
    constexpr int files = 6;
    const int filler = probe.open("filler", O_RDWR | O_CREAT);
    // Asking for 1 GiB on a 64 MiB vault fills whatever room fits. Punching the first megabyte
    // then frees exactly that much back.
    probe.did(QStringLiteral("fill the vault"), ::fallocate(filler, 0, 0, off_t(1) << 30));
    probe.did(QStringLiteral("leave 1 MiB"), ::fallocate(filler, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1 << 20));
    probe.did(QStringLiteral("sync"), ::fsync(filler));

    QByteArray model[files];
    // Each file has a buffered descriptor and an O_DIRECT one on the same inode, so both kinds of
    // write land in one file.
    int plain[files], direct[files];
    for (int k = 0; k < files; ++k) {
        const QByteArray name = "r" + QByteArray::number(k);
        plain[k] = ::open(probe.at(name).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        direct[k] = ::open(probe.at(name).constData(), O_RDWR | O_DIRECT | O_CLOEXEC);
    }
    void *aligned = nullptr;
    if (::posix_memalign(&aligned, block, 16 * block) != 0)
        return;
    QStringList unexpected;
    // contents() reads the whole file through the buffered descriptor at its current size. A short
    // read gives a marker that matches no model.
    const auto contents = [&](int k) {
        QByteArray bytes(qsizetype(::lseek(plain[k], 0, SEEK_END)), '\0');
        const ssize_t got = ::pread(plain[k], bytes.data(), size_t(bytes.size()), 0);
        return got == bytes.size() ? bytes : QByteArray("<short read>");
    };
    // No draw depends on a call's result, so both sides see the same 1500 operations even where
    // their calls fail differently.
    QRandomGenerator random(0x5eed);
    int failures = 0;
    for (int step = 0; step < 1500; ++step) {
        const int k = int(random.bounded(files));
        // Kinds 0 and 1 are buffered writes, 2 a direct write, 3 and 4 preallocations with and
        // without KEEP_SIZE, 5 a punch, 6 a zeroed range, 7 a copy, and 8 a truncation or an
        // attribute.
        const int kind = int(random.bounded(9));
        qint64 offset = random.bounded(largest);
        qint64 length = 1 + random.bounded(64 * 1024);
        QByteArray &bytes = model[k];
        // grown() pads the model with zeros up to a size. zeroed() clips its range to the model's
        // size, so a range past the end changes nothing.
        const auto grown = [&](qint64 size) {
            if (bytes.size() < size)
                bytes.append(QByteArray(size - bytes.size(), '\0'));
        };
        const auto zeroed = [&](qint64 from, qint64 to) {
            to = std::min<qint64>(to, bytes.size());
            if (from < to)
                std::memset(bytes.data() + from, 0, size_t(to - from));
        };
        long result = 0;
        // [from, to) is the only part of the file a failed call may have changed. The check after
        // a failure compares everything outside it.
        qint64 from = offset, to = offset + length;
        int mode = 0;
        switch (kind) {
        case 0:
        case 1: {
            const QByteArray data = randomBytes(length, random);
            result = ::pwrite(plain[k], data.constData(), size_t(length), offset);
            if (result > 0) {
                grown(offset + result);
                std::memcpy(bytes.data() + offset, data.constData(), size_t(result));
            }
            break;
        }
        case 2: {
            // The offset is rounded down to a block and the length is 1 to 16 blocks, so the
            // aligned buffer of 16 blocks always holds the data.
            offset = offset / block * block;
            length = (1 + random.bounded(16)) * block;
            from = offset;
            to = offset + length;
            const QByteArray data = randomBytes(length, random);
            std::memcpy(aligned, data.constData(), size_t(length));
            result = ::pwrite(direct[k], aligned, size_t(length), offset);
            if (result > 0) {
                grown(offset + result);
                std::memcpy(bytes.data() + offset, data.constData(), size_t(result));
            }
            break;
        }
        case 3:
        case 4:
            mode = kind == 3 ? 0 : FALLOC_FL_KEEP_SIZE;
            result = ::fallocate(plain[k], mode, offset, length);
            // Only mode 0 grows the size. With KEEP_SIZE the bytes and the size stay as they were.
            if (result == 0 && mode == 0)
                grown(to);
            break;
        case 5:
            result = ::fallocate(plain[k], FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
            if (result == 0)
                zeroed(from, to);
            break;
        case 6:
            mode = FALLOC_FL_ZERO_RANGE | (random.bounded(2) ? FALLOC_FL_KEEP_SIZE : 0);
            result = ::fallocate(plain[k], mode, offset, length);
            if (result == 0) {
                zeroed(from, to);
                if (!(mode & FALLOC_FL_KEEP_SIZE))
                    grown(to);
            }
            break;
        case 7: {
            // k + 1 + r with r below 5, taken mod 6, never gives k. For k = 2 and r = 4 the source
            // is 7 % 6 = 1.
            const int source = (k + 1 + int(random.bounded(files - 1))) % files;
            // The start is drawn within the source's modelled size. For an empty source, the bound
            // of 1 gives 0.
            loff_t in = loff_t(random.bounded(std::max<qint64>(model[source].size(), 1)));
            loff_t out = offset;
            result = ::copy_file_range(plain[source], &in, plain[k], &out, size_t(length), 0);
            if (result > 0) {
                grown(offset + result);
                // The call advanced in by result, so the bytes copied begin at in - result in the
                // source's model.
                std::memcpy(bytes.data() + offset, model[source].constData() + in - result, size_t(result));
            }
            break;
        }
        default:
            if (random.bounded(2)) {
                // The model is resized to the same offset, padded with zeros when the file grows.
                result = ::ftruncate(plain[k], offset);
                if (result == 0)
                    bytes.resize(offset, '\0');
            } else {
                const QByteArray value = randomBytes(1000 + random.bounded(3000), random);
                const QByteArray name = "user.a" + QByteArray::number(random.bounded(4));
                result = ::fsetxattr(plain[k], name.constData(), value.constData(), size_t(value.size()), 0);
                // An attribute does not touch the file's bytes, so an empty range makes a failure
                // check the whole file.
                from = to = 0;
            }
            break;
        }
        // Short writes and copies are already modelled by their results, so only negative results
        // go on to the check.
        if (result >= 0)
            continue;
        if (errno != ENOSPC) {
            unexpected << QStringLiteral("step %1: %2").arg(step).arg(QString::fromLatin1(strerrorname_np(errno)));
            continue;
        }
        // A call that failed changed nothing outside its range; a
        // preallocation or a zeroed range (on ext4) keeps what it reached,
        // and the size follows it within the range.
        ++failures;
        const QByteArray now = contents(k);
        QByteArray expected = bytes;
        // A preallocation or a zeroed range that ran out of room may still have grown the file
        // within its range. That new tail is taken into the expected bytes before the comparison.
        if ((kind == 3 || kind == 6) && now.size() > expected.size() && now.size() <= to)
            expected.append(now.mid(expected.size()));
        // With a model of 1000 bytes and a failed write over 900 to 5000, the check compares bytes
        // 0 to 900 and the size. Bytes 900 to 1000 may differ.
        from = std::min<qint64>(from, expected.size());
        to = std::min<qint64>(to, expected.size());
        if (now.size() != expected.size() || now.left(from) != expected.left(from) || now.mid(to) != expected.mid(to))
            unexpected << QStringLiteral("step %1: a failed call changed r%2 outside its range").arg(step).arg(k);
        // The model adopts the file's actual bytes, so later steps build on what the file holds
        // after the failure.
        bytes = now;
    }
    ::free(aligned);
    int asModelled = 0;
    for (int k = 0; k < files; ++k) {
        // Each file whose bytes equal its model adds one.
        asModelled += contents(k) == model[k];
        ::close(plain[k]);
        ::close(direct[k]);
    }
    // Only whether some call failed is noted, since how soon the room runs out differs between the
    // sides. At most five unexpected errors are listed.
    probe.note(QStringLiteral("some calls found the vault full: %1").arg(failures > 0));
    probe.note(QStringLiteral("errors but ENOSPC: %1").arg(unexpected.isEmpty() ? QStringLiteral("none") : unexpected.mid(0, 5).join(QStringLiteral("; "))));
    probe.note(QStringLiteral("files as their models: %1 of %2").arg(asModelled).arg(files));
    ::close(filler);
    // The filler's room is given back, while r0 to r5 stay for the check after the table.
    probe.did(QStringLiteral("give the room back"), ::unlink(probe.at("filler").constData()));
}

using Case = void (*)(Probe &);
const std::map<QString, Case> &cases()
{
    // A std::map runs its rows sorted by name, not in the order listed. QString puts capitals
    // first, so the O_DIRECT and O_TRUNC cases run before "a full vault under random operations",
    // which runs before "appends from two descriptors".
    static const std::map<QString, Case> table{
        {QStringLiteral("open with O_TRUNC rewrites"), rewriteWithTruncation},
        {QStringLiteral("sizes stop at ext4's limit"), sizesStopAtTheLimit},
        {QStringLiteral("fallocate and its holes"), fallocateModes},
        {QStringLiteral("extended attributes"), extendedAttributes},
        {QStringLiteral("exchange and whiteout"), exchangeAndWhiteout},
        {QStringLiteral("listings follow changes"), listingsFollowChanges},
        {QStringLiteral("times clamp"), timesClamp},
        {QStringLiteral("reads stamp atime"), readsStampTheAccessTime},
        {QStringLiteral("appends from two descriptors"), appendsFromTwoDescriptors},
        {QStringLiteral("copies within the volume"), copiesWithinTheVolume},
        {QStringLiteral("holes"), holesReadAsZeros},
        {QStringLiteral("unlinked open files"), unlinkedOpenFiles},
        {QStringLiteral("rename over an open file"), renameOverAnOpenFile},
        {QStringLiteral("hard links"), hardLinks},
        {QStringLiteral("special files"), specialFiles},
        {QStringLiteral("setgid folders"), setGroupIdFolders},
        {QStringLiteral("name and link lengths"), nameAndLinkLengths},
        {QStringLiteral("O_TRUNC clears set-ID bits"), truncationClearsSetIds},
        {QStringLiteral("O_DIRECT writes align"), directWritesAlign},
        {QStringLiteral("a full vault under random operations"), fullVaultUnderRandomOperations},
    };
    return table;
}

} // namespace

class tst_VolumeLikeExt4 : public QObject
{
    Q_OBJECT

    std::unique_ptr<ToolHarness> tools;
    // The server's session over the vault. Resetting it ends serving, so it is reset before the
    // kernel's mount goes, and again before the vault is checked.
    std::unique_ptr<Served> served;
    // image is the encrypted vault, plain its decrypted copy for the loop mount, ours the server's
    // mount point and kernel the loop mount's.
    QString image, plain, ours, kernel;
    QString unavailable;

    static ProgramRun mountLoop(const QString &file, const QString &at)
    {
        return runProgram(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-o"),
                                                    QStringLiteral("loop"), file, at});
    }

private slots:
    void initTestCase()
    {
        // Each skip leaves the fixtures unset, and cleanupTestCase checks them before use.
        if (const QString reason = ToolHarness::unavailableReason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        if (::geteuid() != 0)
            QSKIP("mounting a loop device needs root");
        tools = std::make_unique<ToolHarness>();
        image = tools->file(QStringLiteral("vault.asif"));
        // A 64 MiB vault: small enough for the full-vault case to fill it quickly.
        const ProcessResult made = tools->create(image, password, 64 << 20);
        QVERIFY2(made.status == 0, made.stderr.constData());
        plain = tools->file(QStringLiteral("kernel.ext4"));
        // The kernel's copy is taken before the server mounts the vault, so both sides start from
        // the same fresh volume.
        QVERIFY(PlainVolume::copyOut(image, plain));
        kernel = tools->folder(QStringLiteral("kernel"));
        if (!loopDevicesUsable())
            QSKIP("no loop device here");
        const ProgramRun mounted = mountLoop(plain, kernel);
        QVERIFY2(mounted.status == 0, mounted.err.constData());
        ours = tools->folder(QStringLiteral("mount"));
        served = std::make_unique<Served>(image, ours);
        // Serving starts in the background, so this polls until the mount answers.
        QTRY_VERIFY(served->serves());
    }

    void cleanupTestCase()
    {
        // The server goes first; the loop mount is then unmounted only if it is still mounted.
        served.reset();
        if (!kernel.isEmpty() && isMountPoint(kernel))
            unmountKernelVolume(kernel);
        tools.reset();
    }

    void callsAnswerAsExt4Does_data()
    {
        QTest::addColumn<QString>("name");
        for (const auto &[name, run] : cases())
            QTest::newRow(qPrintable(name)) << name;
    }

    void callsAnswerAsExt4Does()
    {
        QFETCH(QString, name);
        const Case run = cases().at(name);
        // The folder is named by the case name's hash in hex, the same on both sides, so their
        // paths line up.
        const QByteArray folder = "/case-" + QByteArray::number(qHash(name), 16);
        // Index 0 is the kernel and 1 the server. The kernel runs first, so its lines are the
        // expected ones in the comparison.
        QStringList seen[2];
        const QString roots[2] = {kernel, ours};
        for (int side = 0; side < 2; ++side) {
            const QByteArray root = QFile::encodeName(roots[side]) + folder;
            // Each case needs a fresh folder. The mkdir fails if the folder is already there.
            QVERIFY2(::mkdir(root.constData(), 0755) == 0, strerrorname_np(errno));
            Probe probe(root);
            run(probe);
            seen[side] = probe.seen();
        }
        // With VOLUME_TABLE_DUMP set, a difference prints both sides line by line, marking each
        // differing line with "!".
        if (seen[1] != seen[0] && qEnvironmentVariableIsSet("VOLUME_TABLE_DUMP")) {
            for (int k = 0; k < std::max(seen[0].size(), seen[1].size()); ++k)
                qDebug().noquote() << (seen[0].value(k) == seen[1].value(k) ? "  " : "! ") << seen[0].value(k) << " | " << seen[1].value(k);
        }
        QCOMPARE(seen[1], seen[0]);
    }

    // The kernel refuses a few renames before a file system sees them: one
    // of the two names lies inside the other folder. The server's own tree
    // must hold without that help, so its code is asked directly, on a
    // small volume of the same tree, and answers as the kernel's ext4 does.
    void renamesIntoThemselvesAreRefusedWithoutTheKernel_data()
    {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<unsigned>("flags");
        QTest::newRow("a folder exchanged with its child") << QByteArray("d") << QByteArray("d/sub") << unsigned(RENAME_EXCHANGE);
        QTest::newRow("a folder exchanged with a folder two below")
            << QByteArray("d") << QByteArray("d/sub/deeper") << unsigned(RENAME_EXCHANGE);
        QTest::newRow("a child exchanged with its folder") << QByteArray("d/sub") << QByteArray("d") << unsigned(RENAME_EXCHANGE);
        QTest::newRow("a file exchanged with a folder above it")
            << QByteArray("d/sub/file") << QByteArray("d") << unsigned(RENAME_EXCHANGE);
        QTest::newRow("a folder moved below itself") << QByteArray("d") << QByteArray("d/sub/moved") << 0U;
    }

    void renamesIntoThemselvesAreRefusedWithoutTheKernel()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(unsigned, flags);
        const auto answer = [](int error) { return error ? QString::fromLatin1(strerrorname_np(error)) : QStringLiteral("ok"); };
        const auto makeTree = [](const QByteArray &root) {
            return ::mkdir((root + "/d").constData(), 0755) == 0 && ::mkdir((root + "/d/sub").constData(), 0755) == 0 &&
                   ::mkdir((root + "/d/sub/deeper").constData(), 0755) == 0 && writeWhole(root + "/d/sub/file", "inside", false);
        };

        // The kernel's folder is named after the data tag, so each row gets a tree of its own on
        // the kernel's mount.
        const QByteArray onKernel = QFile::encodeName(kernel) + "/case-" + QTest::currentDataTag();
        QVERIFY2(::mkdir(onKernel.constData(), 0755) == 0, strerrorname_np(errno));
        QVERIFY(makeTree(onKernel));
        // errno is taken at once, before anything else can change it.
        const int kernelAnswer = ::renameat2(AT_FDCWD, (onKernel + "/" + from).constData(), AT_FDCWD,
                                             (onKernel + "/" + to).constData(), flags) == 0 ? 0 : errno;

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QByteArray tree = QFile::encodeName(scratch.filePath(QStringLiteral("tree")));
        QVERIFY(::mkdir(tree.constData(), 0755) == 0 && makeTree(tree));
        std::vector<unsigned char> bytes;
        // The scratch tree is copied into a small image formatted with -d. Its bytes are then
        // handed to an in-memory volume, so the server's code works without any mount.
        const ProgramRun formatted = formatSmallVolume(scratch.filePath(QStringLiteral("small.ext4")),
                                                       {QStringLiteral("-d"), QFile::decodeName(tree)}, bytes);
        QVERIFY2(formatted.status == 0, formatted.err.constData());
        MemoryVolume volume(bytes);
        ExtVolume server(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
        // The folder that holds a path's last name.
        const auto folderOf = [&server](const QByteArray &path) {
            // The walk starts at the root inode and looks up every name but the last. Any failed
            // lookup sets the folder to 0, which stops the walk and fails the QVERIFY below.
            ExtVolume::Ino at = EXT2_ROOT_INO;
            const QList<QByteArray> names = path.split('/');
            for (qsizetype k = 0; k + 1 < names.size() && at; ++k) {
                struct stat found{};
                at = server.lookup(at, names[k].toStdString(), found) == 0 ? ExtVolume::Ino(found.st_ino) : 0;
            }
            return at;
        };
        const ExtVolume::Ino fromFolder = folderOf(from), toFolder = folderOf(to);
        QVERIFY(fromFolder && toFolder);
        const int serverAnswer = server.rename(fromFolder, from.split('/').last().toStdString(), toFolder,
                                               to.split('/').last().toStdString(), flags, 0, 0);
        // The server must match the kernel, and the kernel must answer EINVAL, so that agreement
        // on some other answer does not pass.
        QCOMPARE(answer(serverAnswer), answer(kernelAnswer));
        QCOMPARE(answer(kernelAnswer), QStringLiteral("EINVAL"));
    }

    // Whatever the table did leaves a volume that checks clean and reads the
    // same after a new attach.
    void theVolumeChecksCleanAfterTheTable()
    {
        // Qt runs slots in declaration order, so this runs after every row of the table. The tree
        // is described through the mount before the unmount, for comparison after the new attach.
        const QStringList before = describeTree(QFile::encodeName(ours));
        QVERIFY(served->unmount());
        served.reset();
        // An empty result means the check of the unmounted vault reported nothing.
        QCOMPARE(PlainVolume::problems(image, tools->file(QStringLiteral("check.ext4"))), QByteArray());
        // The vault is served again at the same mount point, so the paths described before and
        // after line up.
        served = std::make_unique<Served>(image, ours);
        QTRY_VERIFY(served->serves());
        QCOMPARE(describeTree(QFile::encodeName(ours)), before);
    }
};

// The test runs without a GUI application object.
QTEST_GUILESS_MAIN(tst_VolumeLikeExt4)
#include "tst_VolumeLikeExt4.moc"
