// vault-volumed, the server of an attached vault's volume, through real FUSE:
// a long random sequence of file operations against a plain folder, the
// kernel's own ext4 reading and writing the same volumes, a daemon killed in
// the middle of work, and a volume that runs full.

#include "ServedVolume.h"

#include <atomic>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <linux/falloc.h>
#include <sys/xattr.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The same operations on a plain folder and on the vault, step by step,
// with the outcome of each compared.
class Mirror
{
public:
    Mirror(QByteArray model, QByteArray vault, quint32 seed) : m_roots{std::move(model), std::move(vault)}, m_random(seed)
    {
        // The empty name stands for the root of each side. pick(m_dirs) can return it, newPath()
        // then yields "/name", and steps that must not act on the root return on an empty name.
        m_dirs.push_back({});
    }
    // Side 0 is always the plain model folder and side 1 the mounted vault, both without a
    // trailing slash, since every tracked relative path starts with "/". The seed fixes the whole
    // sequence, so a failing run repeats step for step.
    ~Mirror() { closeAll(); }

    // Called before the trees are compared and the volume unmounted, so no unlinked file stays
    // held open on either side. A pair whose vault open failed holds -1, whose close just fails
    // with EBADF.
    void closeAll()
    {
        for (const Open &open : m_open) {
            ::close(open.fds[0]);
            ::close(open.fds[1]);
        }
        m_open.clear();
    }

    // Empty until the first step whose outcomes differ. Later differences are not recorded, so the
    // message always names the earliest divergence.
    QString firstMismatch() const { return m_mismatch; }

    void step(int number)
    {
        m_step = number;
        // Twenty equal buckets weight the mix: creates take 2 in 20, writes 3 in 20, every other
        // kind 1 in 20. The bucket is the step's first draw, so one seed always gives the same
        // sequence.
        switch (m_random.bounded(20)) {
        case 0:
        case 1:
            createFile();
            break;
        case 2:
        case 3:
        case 4:
            writeAt();
            break;
        case 5:
            truncateFile();
            break;
        case 6:
            renameEntry();
            break;
        case 7:
            linkFile();
            break;
        case 8:
            unlinkFile();
            break;
        case 9:
            unlinkWhileOpen();
            break;
        case 10:
            useUnlinked();
            break;
        case 11:
            makeFolder();
            break;
        case 12:
            removeFolder();
            break;
        case 13:
            setAttributes();
            break;
        case 14:
            makeSymlink();
            break;
        case 15:
            rewriteFile();
            break;
        case 16:
            allocateRange();
            break;
        case 17:
            changeExtendedAttribute();
            break;
        case 18:
            exchangeEntries();
            break;
        // Only bucket 19 lands here: a whole-content comparison of one tracked file.
        default:
            readBack();
            break;
        }
    }

private:
    // One file opened on both sides and then unlinked. fds[side] uses the same side numbers as
    // m_roots; path is the name it was opened by and serves only for messages.
    struct Open {
        int fds[2];
        QByteArray path;
    };

    // Both sides' outcome as 0 or errno.
    template<typename Operation>
    bool both(const char *what, const QByteArray &detail, Operation operation)
    {
        int results[2];
        for (int side = 0; side < 2; ++side) {
            // Cleared before each side, so a side that fails without setting errno reports 0
            // rather than the other side's leftover error.
            errno = 0;
            // The model runs first, then the vault. An operation with side effects changes each
            // tree in turn, never both at once.
            results[side] = operation(side) ? 0 : errno;
        }
        // Only the first difference is kept. The detail is hex-encoded so names with arbitrary
        // bytes still print.
        if (results[0] != results[1] && m_mismatch.isEmpty())
            m_mismatch = QStringLiteral("step %1 %2 %3: model %4, vault %5")
                             .arg(m_step)
                             .arg(QString::fromLatin1(what), QString::fromLatin1(detail.toHex()), QString::fromLatin1(std::strerror(results[0])),
                                  QString::fromLatin1(std::strerror(results[1])));
        // Success is judged by the model alone, so the bookkeeping that follows tracks what a
        // plain folder did. Any vault divergence has already been recorded and stops the run.
        return results[0] == 0;
    }

    // relative is "" for the root or starts with "/", so plain concatenation gives e.g. "<model
    // root>/a/b".
    QByteArray path(int side, const QByteArray &relative) const { return m_roots[side] + relative; }

    QByteArray newName()
    {
        const int kind = int(m_random.bounded(20));
        // One name in twenty is 255 bytes, the longest single name Linux file systems accept
        // (NAME_MAX).
        if (kind == 0)
            return QByteArray(255, 'n');
        if (kind == 1)
            return QByteArray(256, 'o'); // refused by both
        QByteArray name;
        // Otherwise 1 to 12 bytes from a small alphabet. Repeats are therefore likely, so creates,
        // links and mkdirs often meet an existing name and must fail alike with EEXIST.
        const int length = 1 + int(m_random.bounded(12));
        // Built once. It includes bytes above 127, so names need not be valid UTF-8.
        static const QByteArray alphabet = "abcdefgh XYZ-_.,01\xc3\xa9\xff\x80";
        for (int i = 0; i < length; ++i)
            name += alphabet[int(m_random.bounded(alphabet.size()))];
        // The alphabet holds '.', so a one- or two-byte draw can give "." or "..". Appending makes
        // it an ordinary new name instead of the folder itself or its parent.
        if (name == "." || name == "..")
            name += "x";
        return name;
    }

    QByteArray pick(const std::vector<QByteArray> &from)
    {
        // Uniform choice. An empty list gives an empty name, which callers take as nothing to act
        // on, except in m_dirs, where the empty entry is the root.
        return from.empty() ? QByteArray() : from[std::size_t(m_random.bounded(int(from.size())))];
    }
    // The parent comes from the known folders and the name is fresh, though it may still exist. In
    // that case the operation must fail alike on both sides.
    QByteArray newPath() { return pick(m_dirs) + "/" + newName(); }

    static void erase(std::vector<QByteArray> &from, const QByteArray &item)
    {
        // Removes every equal entry with the erase-remove idiom.
        from.erase(std::remove(from.begin(), from.end(), item), from.end());
    }

    void createFile()
    {
        const QByteArray target = newPath();
        if (both("create", target, [&](int side) {
                // O_EXCL makes an existing name fail with EEXIST on both sides. close is checked
                // too, so a vault that fails on release shows up.
                const int fd = ::open(path(side, target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                return fd >= 0 && ::close(fd) == 0;
            }))
            m_files.push_back(target);
    }

    void writeAt()
    {
        const QByteArray target = pick(m_files);
        if (target.isEmpty())
            return;
        // Offsets up to 300000 and lengths up to 70000 often write past the current end,
        // exercising holes and growth. A fresh open per write leaves no descriptor behind.
        const qint64 offset = m_random.bounded(300000);
        const QByteArray bytes = randomBytes(1 + m_random.bounded(70000), m_random);
        both("write", target, [&](int side) {
            const int fd = ::open(path(side, target).constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            const bool ok = ::pwrite(fd, bytes.constData(), size_t(bytes.size()), offset) == bytes.size();
            // close comes first in the expression, so the descriptor is released even when pwrite
            // failed or wrote short.
            return ::close(fd) == 0 && ok;
        });
    }

    void truncateFile()
    {
        const QByteArray target = pick(m_files);
        if (target.isEmpty())
            return;
        // Sizes up to 400000 both cut and extend; an extension must read back as zeros on both
        // sides.
        const qint64 size = m_random.bounded(400000);
        both("truncate", target, [&](int side) { return ::truncate(path(side, target).constData(), size) == 0; });
    }

    void renameEntry()
    {
        // A folder is moved only one time in four, and only once a folder besides the root exists.
        const bool folder = m_random.bounded(4) == 0 && m_dirs.size() > 1;
        const QByteArray source = folder ? pick(m_dirs) : pick(m_files);
        if (source.isEmpty())
            return;
        // Half the time onto an existing name of the same kind.
        QByteArray target = m_random.bounded(2) ? (folder ? pick(m_dirs) : pick(m_files)) : newPath();
        if (target.isEmpty())
            target = newPath();
        // Many renames must fail alike, e.g. a folder onto a non-empty folder (ENOTEMPTY) or into
        // its own subtree (EINVAL).
        if (!both("rename", source + " -> " + target,
                  [&](int side) { return ::rename(path(side, source).constData(), path(side, target).constData()) == 0; }))
            return;
        // Renaming a name onto itself succeeds and changes nothing, so the lists stay as they are.
        if (source == target)
            return;
        if (!folder) {
            // A replaced target is dropped before the move is recorded, so the target appears once
            // in the list.
            erase(m_files, target);
            erase(m_files, source);
            m_files.push_back(target);
            // A file with other names keeps them: the lists are of names.
            return;
        }
        // A folder can replace only an empty folder, so the replaced one has no entries below it
        // to drop.
        erase(m_dirs, target);
        for (std::vector<QByteArray> *list : {&m_dirs, &m_files}) {
            for (QByteArray &item : *list) {
                // Every path equal to the source or under it is rewritten: moving "/a" to "/b"
                // turns "/a/x/y" into "/b/x/y". The "/" in the prefix test leaves "/ab" untouched.
                if (item == source || item.startsWith(source + "/"))
                    item = target + item.mid(source.size());
            }
        }
    }

    void linkFile()
    {
        const QByteArray source = pick(m_files);
        if (source.isEmpty())
            return;
        const QByteArray target = newPath();
        if (both("link", source + " -> " + target,
                 [&](int side) { return ::link(path(side, source).constData(), path(side, target).constData()) == 0; }))
            m_files.push_back(target);
    }

    void unlinkFile()
    {
        const QByteArray target = pick(m_files);
        if (target.isEmpty())
            return;
        // Only this name leaves the list. Other hard-linked names stay and must still reach the
        // file's data.
        if (both("unlink", target, [&](int side) { return ::unlink(path(side, target).constData()) == 0; }))
            erase(m_files, target);
    }

    void unlinkWhileOpen()
    {
        const QByteArray target = pick(m_files);
        if (target.isEmpty())
            return;
        // Both descriptors start at -1, so the cleanup after a failed open closes only what really
        // opened.
        Open open{{-1, -1}, target};
        if (!both("open", target, [&](int side) {
                // Opened read-write so that useUnlinked can both write and read it after the name
                // is gone.
                open.fds[side] = ::open(path(side, target).constData(), O_RDWR | O_CLOEXEC);
                return open.fds[side] >= 0;
            })) {
            ::close(open.fds[0]);
            ::close(open.fds[1]);
            return;
        }
        // The pair is kept whether or not the unlink succeeded, so useUnlinked may also meet a
        // file that still has its name.
        if (both("unlink open", target, [&](int side) { return ::unlink(path(side, target).constData()) == 0; }))
            erase(m_files, target);
        m_open.push_back(open);
    }

    // An open file whose name went: written, read whole, maybe closed.
    void useUnlinked()
    {
        if (m_open.empty())
            return;
        // Any held pair may be chosen; index is kept for the erase at the end.
        const std::size_t index = std::size_t(m_random.bounded(int(m_open.size())));
        Open &open = m_open[index];
        const QByteArray bytes = randomBytes(1 + m_random.bounded(20000), m_random);
        // Writes of up to 20000 bytes at offsets below 100000 may extend the nameless file.
        const qint64 offset = m_random.bounded(100000);
        both("write open", open.path,
             [&](int side) { return ::pwrite(open.fds[side], bytes.constData(), size_t(bytes.size()), offset) == bytes.size(); });
        QByteArray contents[2];
        for (int side = 0; side < 2; ++side) {
            struct stat info;
            ::fstat(open.fds[side], &info);
            // Each side is read at the size its own fstat reports, so the sizes must agree as well
            // as the bytes.
            contents[side].resize(qsizetype(info.st_size));
            if (::pread(open.fds[side], contents[side].data(), size_t(info.st_size), 0) != info.st_size)
                contents[side] = "<short read>";
        }
        if (contents[0] != contents[1] && m_mismatch.isEmpty())
            m_mismatch = QStringLiteral("step %1: an open file without a name reads differently (%2 and %3 bytes, from %4)")
                             .arg(m_step)
                             .arg(contents[0].size())
                             .arg(contents[1].size())
                             .arg(firstDifference(contents[0], contents[1]));
        // Half the time both sides are closed, releasing a file that may have no name left.
        // Otherwise it stays for later steps.
        if (m_random.bounded(2)) {
            ::close(open.fds[0]);
            ::close(open.fds[1]);
            m_open.erase(m_open.begin() + qsizetype(index));
        }
    }

    void makeFolder()
    {
        const QByteArray target = newPath();
        // A new folder joins m_dirs, so later steps create, rename and remove inside it.
        if (both("mkdir", target, [&](int side) { return ::mkdir(path(side, target).constData(), 0755) == 0; }))
            m_dirs.push_back(target);
    }

    void removeFolder()
    {
        const QByteArray target = pick(m_dirs);
        if (target.isEmpty())
            return;
        // rmdir fails alike with ENOTEMPTY on a folder with entries, so only empty folders leave
        // the list. The root is never removed because an empty target returns first.
        if (both("rmdir", target, [&](int side) { return ::rmdir(path(side, target).constData()) == 0; }))
            erase(m_dirs, target);
    }

    void setAttributes()
    {
        // A folder is the target one time in three.
        const bool folder = m_random.bounded(3) == 0;
        const QByteArray target = folder ? pick(m_dirs) : pick(m_files);
        if (target.isEmpty() || target.isEmpty())
            return;
        // 0444 and 0600-style modes mean later writes or reads may fail with EACCES, unless run as
        // root. Either way both sides must answer alike.
        static const mode_t modes[] = {0600, 0644, 0640, 0700, 0755, 0444};
        const mode_t mode = modes[m_random.bounded(6)];
        timespec times[2];
        // Seconds from 1,000,000,000 to 1,899,999,999, with the same time set as access and
        // modification time.
        times[0].tv_sec = times[1].tv_sec = 1'000'000'000 + m_random.bounded(900'000'000);
        times[0].tv_nsec = times[1].tv_nsec = m_random.bounded(999'999'999);
        // Folders always keep the owner's read, write and search bits, so entries inside stay
        // reachable for later steps and the tree walk.
        both("chmod", target, [&](int side) { return ::chmod(path(side, target).constData(), folder ? mode | 0700 : mode) == 0; });
        both("utimens", target, [&](int side) { return ::utimensat(AT_FDCWD, path(side, target).constData(), times, 0) == 0; });
        struct stat info[2];
        for (int side = 0; side < 2; ++side)
            ::stat(path(side, target).constData(), &info[side]);
        // Only modification time and mode are compared; access time is left out.
        if ((info[0].st_mtim.tv_sec != info[1].st_mtim.tv_sec || info[0].st_mtim.tv_nsec != info[1].st_mtim.tv_nsec ||
             info[0].st_mode != info[1].st_mode) &&
            m_mismatch.isEmpty())
            m_mismatch = QStringLiteral("step %1: attributes of %2 differ").arg(m_step).arg(QString::fromLatin1(target.toHex()));
    }

    // Opened with O_TRUNC, as editors and the shell's ">" rewrite a file.
    void rewriteFile()
    {
        const QByteArray target = pick(m_files);
        if (target.isEmpty())
            return;
        // The size may be 0, so a rewrite can leave the file empty.
        const QByteArray bytes = randomBytes(m_random.bounded(60000), m_random);
        both("rewrite", target, [&](int side) {
            const int fd = ::open(path(side, target).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0)
                return false;
            const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
            return ::close(fd) == 0 && ok;
        });
    }

    // Every fallocate mode the volume serves.
    void allocateRange()
    {
        const QByteArray target = pick(m_files);
        if (target.isEmpty())
            return;
        // Five modes: plain allocation that may grow the file, allocation within the size, hole
        // punching (which the kernel accepts only together with KEEP_SIZE), zeroing that may grow,
        // and zeroing within the size.
        static const int modes[] = {0, FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, FALLOC_FL_ZERO_RANGE,
                                    FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE};
        const int mode = modes[m_random.bounded(5)];
        const off_t offset = m_random.bounded(300000);
        // Ranges may start beyond the end of the file and span up to 200000 bytes.
        const off_t length = 1 + m_random.bounded(200000);
        both("fallocate", target + " mode " + QByteArray::number(mode), [&](int side) {
            const int fd = ::open(path(side, target).constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            const bool ok = ::fallocate(fd, mode, offset, length) == 0;
            // close may overwrite errno, and both() reads errno after the lambda returns, so the
            // fallocate error is saved here and put back.
            const int error = errno;
            ::close(fd);
            errno = error;
            return ok;
        });
    }

    // An attribute set, replaced or removed, then every attribute read back.
    void changeExtendedAttribute()
    {
        const bool folder = m_random.bounded(3) == 0;
        const QByteArray target = folder ? pick(m_dirs) : pick(m_files);
        // An empty folder pick is the root, a valid target for attributes. An empty file pick
        // means there are no files yet.
        if (target.isEmpty() && !folder)
            return;
        // The last name is "user." plus 200 bytes, 205 in all, near the 255-byte limit for
        // attribute names.
        static const QByteArray names[] = {"user.comment", "user.tag", "user.x", "user." + QByteArray(200, 'n')};
        const QByteArray name = names[m_random.bounded(4)];
        // 0 sets with no flag and creates or replaces; 1 uses XATTR_CREATE and fails with EEXIST
        // if present; 2 uses XATTR_REPLACE and fails with ENODATA if absent; 3 removes.
        const int action = int(m_random.bounded(4));
        // Values run up to 2999 bytes for a plain set and up to 99 otherwise.
        const QByteArray value = randomBytes(m_random.bounded(action == 0 ? 3000 : 100), m_random);
        static const int flags[] = {0, XATTR_CREATE, XATTR_REPLACE};
        both("xattr", target + " " + name, [&](int side) {
            const QByteArray at = path(side, target);
            if (action == 3)
                return ::removexattr(at.constData(), name.constData()) == 0;
            // action % 3 maps actions 0 to 2 onto the flags table.
            return ::setxattr(at.constData(), name.constData(), value.constData(), size_t(value.size()), flags[action % 3]) == 0;
        });
        QByteArray seen[2];
        for (int side = 0; side < 2; ++side) {
            const QByteArray at = path(side, target);
            char list[65536];
            const ssize_t length = ::listxattr(at.constData(), list, sizeof list);
            // A failed listxattr returns -1, clamped to 0, so that side lists nothing.
            QList<QByteArray> listed = QByteArray(list, int(std::max<ssize_t>(length, 0))).split('\0');
            // Sorted, since two file systems may list the same names in different orders.
            std::sort(listed.begin(), listed.end());
            for (const QByteArray &each : listed) {
                if (each.isEmpty())
                    continue;
                char buffer[65536];
                const ssize_t got = ::getxattr(at.constData(), each.constData(), buffer, sizeof buffer);
                // Each side becomes one "name=hex;" string, so a single comparison covers names
                // and values. A failed getxattr contributes an empty value.
                seen[side] += each + "=" + QByteArray(buffer, int(std::max<ssize_t>(got, 0))).toHex() + ";";
            }
        }
        if (seen[0] != seen[1] && m_mismatch.isEmpty())
            m_mismatch = QStringLiteral("step %1: the attributes of %2 differ").arg(m_step).arg(QString::fromLatin1(target.toHex()));
    }

    // Two names swap their files or folders at once.
    void exchangeEntries()
    {
        // Folders are swapped one time in three, and only when at least two exist besides the
        // root.
        const bool folders = m_random.bounded(3) == 0 && m_dirs.size() > 2;
        const QByteArray one = folders ? pick(m_dirs) : pick(m_files);
        const QByteArray other = folders ? pick(m_dirs) : pick(m_files);
        if (one.isEmpty() || other.isEmpty())
            return;
        // RENAME_EXCHANGE needs both names to exist, and fails alike for a folder and one of its
        // own descendants.
        if (!both("exchange", one + " <-> " + other, [&](int side) {
                return ::renameat2(AT_FDCWD, path(side, one).constData(), AT_FDCWD, path(side, other).constData(),
                                   RENAME_EXCHANGE) == 0;
            }))
            return;
        // For files, both names still exist after the swap, so the name lists stay right; each
        // name just reaches the other file now.
        if (!folders || one == other)
            return;
        for (std::vector<QByteArray> *list : {&m_dirs, &m_files}) {
            for (QByteArray &item : *list) {
                if (item.startsWith(one + "/"))
                    item = other + item.mid(one.size());
                else if (item.startsWith(other + "/"))
                    item = one + item.mid(other.size());
            }
        }
    }

    void makeSymlink()
    {
        const QByteArray target = newPath();
        // The target is either a short relative path or a 200-byte name. No link has to resolve.
        const QByteArray pointsTo = m_random.bounded(2) ? QByteArray("../somewhere") : QByteArray(200, 'l');
        // Symlinks enter neither list. They show only in the final tree comparison and as names
        // that later creates and links collide with.
        both("symlink", target, [&](int side) { return ::symlink(pointsTo.constData(), path(side, target).constData()) == 0; });
    }

    void readBack()
    {
        const QByteArray target = pick(m_files);
        if (target.isEmpty())
            return;
        // The whole file on each side, so any earlier write, truncate, fallocate or exchange that
        // landed differently shows here.
        if (fileBytes(path(0, target)) != fileBytes(path(1, target)) && m_mismatch.isEmpty())
            m_mismatch = QStringLiteral("step %1: %2 reads differently").arg(m_step).arg(QString::fromLatin1(target.toHex()));
    }

    // [0] is the model's root, [1] the vault's.
    QByteArray m_roots[2];
    QRandomGenerator m_random;
    // Relative paths of regular files, one entry per name.
    std::vector<QByteArray> m_files;
    std::vector<QByteArray> m_dirs;
    // Pairs held open after an unlink. They are closed by useUnlinked, closeAll or the destructor.
    std::vector<Open> m_open;
    QString m_mismatch;
    int m_step = 0;
};

// Files written and fsynced while other work goes on, until stopped or the
// volume goes away; what was synced is remembered.
class SyncedWriter
{
public:
    // Everything goes into a folder made on the volume first: once the
    // killed server's mount is gone, the paths do not exist below it, so no
    // write lands in the mount folder itself.
    explicit SyncedWriter(const QByteArray &root, bool largeImport) : m_root(root + "/writer")
    {
        ::mkdir(m_root.constData(), 0755);
        // The thread starts only after the folder exists. m_stop, m_count and m_imported are
        // atomics because the test thread sets or reads them while the worker runs.
        m_thread = std::thread([this, largeImport] { largeImport ? importLarge() : churn(); });
    }
    ~SyncedWriter()
    {
        // The thread never outlives the object, even when a failed check leaves the test early.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    // Polled by the test while the worker runs.
    int syncedCount() const { return m_count; }
    qint64 importedBytes() const { return m_imported; }
    // Only after the thread ended.
    std::map<QByteArray, QByteArray> synced()
    {
        // m_synced is a plain map written by the worker, so it is read only after the join. The
        // worker sees m_stop only between operations, or ends on its first failed write once the
        // mount is gone.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_synced;
    }

private:
    void churn()
    {
        // A fixed seed makes every run write the same data.
        QRandomGenerator random(99);
        ::mkdir((m_root + "/work").constData(), 0755);
        for (int round = 0; !m_stop; ++round) {
            const QByteArray kept = m_root + "/synced-" + QByteArray::number(round);
            const QByteArray bytes = randomBytes(1 + random.bounded(150000), random);
            // The worker ends on the first failed write; after the kill this is how it stops.
            if (!writeWhole(kept, bytes, true))
                return;
            // Its folder too, so that the name is durable.
            const int folder = ::open(m_root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0 || ::fsync(folder) != 0)
                return;
            ::close(folder);
            // A file is recorded only after it and its folder are synced, so every entry is
            // something the volume had promised to keep before the kill.
            m_synced[kept] = bytes;
            ++m_count;
            // Work that is never synced: new, renamed, cut and removed files.
            for (int i = 0; i < 8 && !m_stop; ++i) {
                // Forty scratch names mean operations often meet files that exist. Errors are
                // ignored, since a name may be missing.
                const QByteArray scratch = m_root + "/work/f" + QByteArray::number(random.bounded(40));
                switch (random.bounded(4)) {
                case 0:
                    writeWhole(scratch, randomBytes(random.bounded(100000), random), false);
                    break;
                case 1:
                    ::rename(scratch.constData(), (m_root + "/work/f" + QByteArray::number(random.bounded(40))).constData());
                    break;
                case 2:
                    ::truncate(scratch.constData(), random.bounded(50000));
                    break;
                default:
                    ::unlink(scratch.constData());
                }
            }
        }
    }

    void importLarge()
    {
        // Five synced 200000-byte files come first, then one unsynced import in 1 MiB chunks. Only
        // the five enter m_synced, so import.bin's contents are never checked after the kill.
        QRandomGenerator random(7);
        for (int i = 0; i < 5; ++i) {
            const QByteArray kept = m_root + "/before-" + QByteArray::number(i);
            const QByteArray bytes = randomBytes(200000, random);
            if (!writeWhole(kept, bytes, true))
                return;
            m_synced[kept] = bytes;
        }
        const int folder = ::open(m_root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || ::fsync(folder) != 0)
            return;
        ::close(folder);
        // Set only once the folder holding the five names is synced.
        m_count = 5;
        const int fd = ::open((m_root + "/import.bin").constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const QByteArray chunk = randomBytes(1 << 20, random);
        // Runs until stopped or until a write fails or comes short. A failed open skips the loop.
        while (fd >= 0 && !m_stop && ::write(fd, chunk.constData(), size_t(chunk.size())) == chunk.size())
            m_imported += chunk.size();
        ::close(fd);
    }

    QByteArray m_root;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    std::atomic<qint64> m_imported{0};
    std::map<QByteArray, QByteArray> m_synced;
};

// Serving the vault as another account (nobody) for the length of one test:
// /dev/fuse open to it (Debian opens it to every account; a machine that
// keeps it to root is opened up until the end), and a folder it can reach
// (the test's own are root's alone, and so may be the checkout's) holding a
// copy of the server. `unavailable` says why it cannot be had, for a skip.
class AnotherAccount
{
public:
    AnotherAccount()
    {
        // Changing /dev/fuse, chowning the vault and switching accounts with setpriv all need
        // root.
        if (::geteuid() != 0) {
            unavailable = QStringLiteral("serving as another account needs root");
            return;
        }
        const struct passwd *nobody = ::getpwnam("nobody");
        if (!nobody) {
            unavailable = QStringLiteral("no account named nobody here");
            return;
        }
        // Copied at once, since getpwnam returns shared static storage.
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
        struct stat device;
        if (::stat("/dev/fuse", &device) != 0) {
            unavailable = QStringLiteral("no /dev/fuse here");
            return;
        }
        // Recorded before any change so the destructor can restore it. It is nonzero only once
        // stat succeeded, so earlier exits restore nothing.
        m_deviceMode = device.st_mode & 07777;
        // Widened only when some read or write bit is missing for group or others.
        if ((m_deviceMode & 0666) != 0666 && ::chmod("/dev/fuse", 0666) != 0) {
            unavailable = QStringLiteral("/dev/fuse is not open to other accounts here");
            return;
        }
        // QTemporaryDir makes its folder for its owner alone; 0755 lets the account enter it.
        if (!m_shared.isValid() || ::chmod(QFile::encodeName(m_shared.path()).constData(), 0755) != 0) {
            unavailable = QStringLiteral("no folder that another account can reach can be made under /tmp");
            return;
        }
        server = file(QStringLiteral("vault-volumed"));
        if (!QFile::copy(ToolHarness::toolPath(QStringLiteral("vault-volumed")), server) ||
            ::chmod(QFile::encodeName(server).constData(), 0755) != 0) {
            unavailable = QStringLiteral("the volume server cannot be copied to a folder that another account can reach");
            return;
        }
        // Checked by running test -x as the account itself, since the permissions along the whole
        // path decide whether it can run the copy.
        if (run({QStringLiteral("test"), QStringLiteral("-x"), server}).status != 0)
            unavailable = QStringLiteral("/tmp is not open to the account nobody here, so no copy of the server can run as it");
    }
    ~AnotherAccount()
    {
        // Also runs when the mode was never widened, rewriting the same bits. m_shared then
        // removes the folder and its contents.
        if (m_deviceMode)
            ::chmod("/dev/fuse", m_deviceMode);
    }

    QString file(const QString &name) const { return m_shared.filePath(name); }
    // A program run as the account.
    ProgramRun run(const QStringList &command) const
    {
        // setpriv sets the real and effective ids and drops supplementary groups, so the command
        // keeps none of root's groups. The command follows the options.
        return runProgram(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
                                                                 QStringLiteral("--clear-groups")} +
                                                         command);
    }

    // Empty when the account can be used; otherwise the reason for the skip.
    QString unavailable;
    uid_t uid = 0;
    gid_t gid = 0;
    QString server;

private:
    mode_t m_deviceMode = 0;
    QTemporaryDir m_shared{QStringLiteral("/tmp/vault-account-XXXXXX")};
};

// The processes whose command line names `path`.
QList<qint64> processesNaming(const QByteArray &path)
{
    QList<qint64> found;
    // Only numeric entries are processes. One that exits during the scan fails to open and is
    // skipped.
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(entry));
        // cmdline holds NUL-separated arguments, and the path must equal one of them exactly.
        if (number && command.open(QIODevice::ReadOnly) && command.readAll().split('\0').contains(path))
            found << pid;
    }
    return found;
}

// How many mounts lie at `path`, one on top of the other.
int mountsAt(const QString &path)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    // Without the table no mount is counted.
    if (!table.open(QIODevice::ReadOnly))
        return 0;
    // mountinfo writes a space in a path as \040, so the path is escaped the same way before
    // comparing.
    const QByteArray escaped = QFile::encodeName(path).replace(' ', "\\040");
    int count = 0;
    for (const QByteArray &line : table.readAll().split('\n'))
        count += line.split(' ').value(4) == escaped ? 1 : 0;
    return count;
}

} // namespace

class tst_VolumeServer : public QObject
{
    Q_OBJECT

private:
    // Made fresh in init and dropped in cleanup, so every test has its own folders and images.
    std::unique_ptr<ToolHarness> tools;

    QString freshImage(qint64 size = 64 << 20)
    {
        const QString image = tools->file(QStringLiteral("vault.asif"));
        const ProcessResult made = tools->create(image, password, size);
        if (made.status != 0)
            qFatal("create failed: %s", made.stderr.constData());
        return image;
    }

    // The plain ext4 copy of the decrypted volume, as used by PlainVolume and debugfs.
    QString scratch() const { return tools->file(QStringLiteral("plain.ext4")); }

private slots:
    void init() { tools = std::make_unique<ToolHarness>(); }
    void cleanup() { tools.reset(); }

    // Thousands of operations of every kind from a seed, each answered as a
    // plain folder answers it; the trees match at the end and after a
    // remount, and the volume checks clean.
    void randomOperationsMatchAPlainFolder_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::newRow("seed 1") << 1U;
        QTest::newRow("seed 2024") << 2024U;
    }

    void randomOperationsMatchAPlainFolder()
    {
        REQUIRE_TOOLS();
        QFETCH(quint32, seed);
        const QString image = freshImage();
        const QString model = tools->folder(QStringLiteral("model"));
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        {
            Served served(image, mountPoint);
            QTRY_VERIFY_WITH_TIMEOUT(served.serves(), 60000);
            Mirror mirror(QFile::encodeName(model), QFile::encodeName(mountPoint), seed);
            // The loop stops at the first mismatch, since every later step would compare trees
            // that already differ.
            for (int step = 0; step < 3000 && mirror.firstMismatch().isEmpty(); ++step)
                mirror.step(step);
            QVERIFY2(mirror.firstMismatch().isEmpty(), qPrintable(mirror.firstMismatch()));
            // Held nameless files are closed first, so the vault has released them before the tree
            // is compared and the volume unmounted.
            mirror.closeAll();
            QCOMPARE(describeTree(QFile::encodeName(mountPoint)), describeTree(QFile::encodeName(model)));
            QVERIFY(served.unmount());
        }
        // The volume's checker must report nothing.
        QCOMPARE(PlainVolume::problems(image, scratch()), QByteArray());
        // A new server at the same mount point sees only what the first one stored.
        Served again(image, mountPoint);
        QTRY_VERIFY_WITH_TIMEOUT(again.serves(), 60000);
        QCOMPARE(describeTree(QFile::encodeName(mountPoint)), describeTree(QFile::encodeName(model)));
        QVERIFY(again.unmount());
        // Names that are no UTF-8 are beyond QDir's removal.
        QCOMPARE(QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), model}), 0);
    }
    // Killed with SIGKILL in the middle of work (many small files, or one
    // large import): the next attach opens the volume by itself, every file
    // fsynced before the kill reads as written, and the volume checks clean.
    void killedServerKeepsWhatWasSynced_data()
    {
        QTest::addColumn<bool>("largeImport");
        QTest::newRow("random work") << false;
        QTest::newRow("large import") << true;
    }

    void killedServerKeepsWhatWasSynced()
    {
        REQUIRE_TOOLS();
        QFETCH(bool, largeImport);
        // The large import gets 256 MiB, so five files and 60 MiB of import fit with room to
        // spare.
        const QString image = freshImage(largeImport ? 256 << 20 : 64 << 20);
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        QVERIFY2(attached.status == 0, attached.stderr.constData());
        // The server's process id, used to kill it and to wait for its end.
        const qint64 daemon = tools->volumeServerOf(QStringLiteral("disk4"));
        QVERIFY(isAlive(daemon));
        std::map<QByteArray, QByteArray> synced;
        {
            SyncedWriter writer(QFile::encodeName(mountPoint), largeImport);
            // The kill waits until enough work is under way: 60 MiB of unsynced import, or 30
            // synced rounds.
            if (largeImport)
                QTRY_VERIFY_WITH_TIMEOUT(writer.importedBytes() >= (60 << 20), 60000);
            else
                QTRY_VERIFY_WITH_TIMEOUT(writer.syncedCount() >= 30, 60000);
            // SIGKILL gives the server no chance to flush or close anything.
            QVERIFY(::kill(pid_t(daemon), SIGKILL) == 0);
            // synced() joins the writer, which stops at its next failed write or at the stop flag.
            synced = writer.synced();
        }
        // Both modes sync at least five files: the five before the import, or thirty or more
        // rounds.
        QVERIFY(synced.size() >= 5);
        QTRY_VERIFY(!isAlive(daemon));
        // The old attachment must be gone before the same image is attached again.
        QTRY_COMPARE(tools->images(), QVariantList());

        const ProcessResult again = tools->attach(image, mountPoint, password);
        QVERIFY2(again.status == 0, again.stderr.constData());
        // The recorded paths are absolute under mountPoint and resolve again once the volume is
        // attached at the same place.
        for (const auto &[path, bytes] : synced)
            QVERIFY2(fileBytes(path) == bytes, path.constData());
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        QCOMPARE(PlainVolume::problems(image, scratch()), QByteArray());
    }

    // A volume that runs full refuses the write that does not fit with
    // ENOSPC, keeps every file written before, gives the room back when a
    // file goes, and checks clean.
    void fullVolumeRefusesWhatDoesNotFit()
    {
        REQUIRE_TOOLS();
        // A 24 MiB image, filled with 1 MiB files until one fails.
        const QString image = freshImage(24 << 20);
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        Served served(image, mountPoint);
        QTRY_VERIFY_WITH_TIMEOUT(served.serves(), 60000);
        const QByteArray root = QFile::encodeName(mountPoint);
        QRandomGenerator random(5);
        std::map<QByteArray, QByteArray> kept;
        int failure = 0;
        // 100 MiB is far more than fits, so the loop ends on a failure.
        for (int i = 0; i < 100 && failure == 0; ++i) {
            const QByteArray path = root + "/f" + QByteArray::number(i);
            const QByteArray bytes = randomBytes(1 << 20, random);
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            QVERIFY2(fd >= 0, std::strerror(errno));
            // The inner loop resumes after partial writes; an error ends it and the filling.
            for (qsizetype done = 0; done < bytes.size();) {
                const ssize_t wrote = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
                if (wrote < 0) {
                    failure = errno;
                    break;
                }
                done += wrote;
            }
            // fsync reports a failure that the buffered writes did not.
            if (failure == 0 && ::fsync(fd) != 0)
                failure = errno;
            ::close(fd);
            // Only files written whole and synced are kept for the check.
            if (failure == 0)
                kept[path] = bytes;
        }
        QCOMPARE(failure, ENOSPC);
        QVERIFY(kept.size() >= 10);
        struct statvfs space;
        QCOMPARE(::statvfs(root.constData(), &space), 0);
        // Under one MiB must be left, or the failed file would have fit.
        QVERIFY2(space.f_bavail * space.f_frsize < (1 << 20), qPrintable(QString::number(space.f_bavail)));
        for (const auto &[path, bytes] : kept)
            QVERIFY2(fileBytes(path) == bytes, path.constData());
        // Pages of a shared mapping that find no room are lost, as on every
        // FUSE file system; the sync says so, and reads show what the
        // volume holds, not the lost bytes.
        {
            const QByteArray path = root + "/mapped";
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            QVERIFY2(fd >= 0, std::strerror(errno));
            // ftruncate gives a 1 MiB file with no data blocks yet, so every dirtied page needs
            // new room.
            QCOMPARE(::ftruncate(fd, 1 << 20), 0);
            void *mapped = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            QVERIFY(mapped != MAP_FAILED);
            std::memset(mapped, 'm', 1 << 20);
            // MS_SYNC must fail, since the pages find no room.
            QCOMPARE(::msync(mapped, 1 << 20, MS_SYNC), -1);
            ::munmap(mapped, 1 << 20);
            ::close(fd);
            // Retried, because the kernel may drop the failed pages later. The file then reads as
            // the zeros of its holes.
            QTRY_VERIFY_WITH_TIMEOUT(fileBytes(path) == QByteArray(1 << 20, '\0'), 20000);
            QCOMPARE(::unlink(path.constData()), 0);
        }

        // std::map orders by path, so the first entry is always the same file; removing it frees
        // about 1 MiB.
        QCOMPARE(::unlink(kept.begin()->first.constData()), 0);
        kept.erase(kept.begin());
        // The kernel lets go of the closed file on its own time.
        QTRY_VERIFY(::statvfs(root.constData(), &space) == 0 && space.f_bavail * space.f_frsize >= 900000);
        // A direct write larger than the room left is refused with ENOSPC:
        // a short one reaches the program as EIO. The kernel sends it in
        // 1 MiB requests, at once; with 1.5 MiB left, one of two requests
        // fits only in part.
        QCOMPARE(::unlink(kept.begin()->first.constData()), 0);
        kept.erase(kept.begin());
        // With two files gone, close to 2 MiB should be free again.
        QTRY_VERIFY(::statvfs(root.constData(), &space) == 0 && space.f_bavail * space.f_frsize >= 1900000);
        {
            // The pad leaves 3 << 19 = 1,572,864 bytes. For example, with 2,000,000 available the
            // pad is 427,136 bytes.
            const qint64 pad = qint64(space.f_bavail * space.f_frsize) - (3 << 19);
            // Written synced, so its blocks are taken before the direct write.
            QVERIFY(writeWhole(root + "/pad", QByteArray(pad, 'p'), true));
            const int fd = ::open((root + "/direct").constData(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
            QVERIFY2(fd >= 0, std::strerror(errno));
            void *aligned = nullptr;
            // O_DIRECT needs a buffer aligned to the block size; 4096 covers it.
            QCOMPARE(::posix_memalign(&aligned, 4096, 2 << 20), 0);
            std::memset(aligned, 'd', 2 << 20);
            const ssize_t wrote = ::pwrite(fd, aligned, 2 << 20, 0);
            const int error = errno;
            std::free(aligned);
            ::close(fd);
            QCOMPARE(wrote, ssize_t(-1));
            QCOMPARE(error, ENOSPC);
            QCOMPARE(::unlink((root + "/direct").constData()), 0);
            QCOMPARE(::unlink((root + "/pad").constData()), 0);
        }
        // 600000 bytes fit again once the direct file and pad are gone: the room is given back.
        const QByteArray again = randomBytes(600000, random);
        QVERIFY(writeWhole(root + "/after", again, true));
        QCOMPARE(fileBytes(root + "/after"), again);
        QVERIFY(served.unmount());
        QCOMPARE(PlainVolume::problems(image, scratch()), QByteArray());
    }

    // A sparse image on a host disk that runs full: the write that finds no
    // room on the host fails with ENOSPC (not EIO), what was written before
    // stays, and the volume checks clean.
    void fullHostDiskIsNoSpace()
    {
        REQUIRE_TOOLS();
        if (::geteuid() != 0)
            QSKIP("mounting a small host file system needs root");
        const QString host = tools->folder(QStringLiteral("host"));
        // A 24 MiB tmpfs holds the 64 MiB sparse image only as far as it is written, so filling
        // the vault runs the host full first.
        if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                          QStringLiteral("size=24m"), QStringLiteral("tmpfs"), host}) != 0)
            QSKIP("no tmpfs to fill here");
        // Lazily unmounts the host on any return, including a failed check.
        const auto unmountHost = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), host}); });
        const QString image = host + QStringLiteral("/vault.asif");
        const ProcessResult made = tools->create(image, password, 64 << 20);
        QVERIFY2(made.status == 0, made.stderr.constData());
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const QByteArray root = QFile::encodeName(mountPoint);
        QRandomGenerator random(9);
        const QByteArray kept = randomBytes(1 << 20, random);
        int failure = 0;
        {
            Served served(image, mountPoint);
            QTRY_VERIFY_WITH_TIMEOUT(served.serves(), 60000);
            // Synced before filling starts, so it must survive the host running full.
            QVERIFY(writeWhole(root + "/kept", kept, true));
            // 40 MiB is more than the host holds, so some write or fsync must fail.
            for (int i = 0; i < 40 && failure == 0; ++i) {
                const QByteArray bytes = randomBytes(1 << 20, random);
                const int fd = ::open((root + "/fill-" + QByteArray::number(i)).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0) {
                    failure = errno;
                    break;
                }
                // errno comes from whichever call failed, the write or the fsync.
                if (::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size() || ::fsync(fd) != 0)
                    failure = errno;
                ::close(fd);
            }
            QCOMPARE(failure, ENOSPC);
            QCOMPARE(fileBytes(root + "/kept"), kept);
            // Every name is unlinked, even those never made; errors are ignored.
            for (int i = 0; i < 40; ++i)
                ::unlink((root + "/fill-" + QByteArray::number(i)).constData());
            QVERIFY(served.unmount());
        }
        // The next unlock opens it by itself, as it was.
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        QVERIFY2(attached.status == 0, attached.stderr.constData());
        QCOMPARE(fileBytes(root + "/kept"), kept);
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        QCOMPARE(PlainVolume::problems(image, scratch()), QByteArray());
    }

    // A file written piecewise takes as few extents as one written at once:
    // each small write's blocks follow the last one's on the volume and join
    // its extent, before and after the syncs that mark them written.
    void smallWritesMakeFewExtents_data()
    {
        QTest::addColumn<int>("piece");
        QTest::addColumn<int>("syncEvery");
        QTest::newRow("4 KiB appends") << 4096 << 0;
        QTest::newRow("4 KiB appends, a sync each MiB") << 4096 << (1 << 20);
        QTest::newRow("64 KiB appends, a sync each 256 KiB") << 65536 << (256 << 10);
        QTest::newRow("1 MiB writes") << (1 << 20) << 0;
    }

    void smallWritesMakeFewExtents()
    {
        REQUIRE_TOOLS();
        QFETCH(int, piece);
        QFETCH(int, syncEvery);
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QRandomGenerator random(12);
        const QByteArray bytes = randomBytes(16 << 20, random);
        {
            Served served(image, mountPoint);
            QTRY_VERIFY_WITH_TIMEOUT(served.serves(), 60000);
            const int fd = ::open((QFile::encodeName(mountPoint) + "/appended").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            QVERIFY(fd >= 0);
            // A sync is made whenever the bytes written so far are a multiple of syncEvery. With
            // 64 KiB pieces and 256 KiB, that is after every fourth piece, 64 syncs in all; 0
            // syncs only at the end.
            for (qsizetype at = 0; at < bytes.size(); at += piece) {
                QCOMPARE(::write(fd, bytes.constData() + at, size_t(piece)), ssize_t(piece));
                if (syncEvery && (at + piece) % syncEvery == 0)
                    QCOMPARE(::fsync(fd), 0);
            }
            QCOMPARE(::fsync(fd), 0);
            ::close(fd);
            QCOMPARE(fileBytes(QFile::encodeName(mountPoint) + "/appended"), bytes);
            QVERIFY(served.unmount());
        }
        // The decrypted volume is copied out so debugfs can read its extent tree.
        QVERIFY(PlainVolume::copyOut(image, scratch()));
        const ProgramRun extents = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("ex /appended"), scratch()});
        // A line per extent after the heading; 16 MiB fits in one.
        const int count = int(extents.out.trimmed().split('\n').size()) - 1;
        QVERIFY2(count == 1, extents.out.constData());
        QCOMPARE(PlainVolume::problems(image, scratch()), QByteArray());
    }

    // A vault made by one account and opened by another (another computer,
    // another uid): served to that account alone, every item is its own, so
    // it reads, appends and deletes as on removable media that ignore
    // owners, and what it makes is stored as its own. Mode bits still count.
    // Served to root, the stored owners stand.
    void anotherAccountUsesTheVault()
    {
        REQUIRE_TOOLS();
        const AnotherAccount account;
        if (!account.unavailable.isEmpty())
            QSKIP(qPrintable(account.unavailable));
        // The image and mount point lie in the shared folder, which the account can reach.
        const QString image = account.file(QStringLiteral("vault.asif"));
        const ProcessResult made = tools->create(image, password);
        QVERIFY2(made.status == 0, made.stderr.constData());
        const QString mountPoint = account.file(QStringLiteral("mount"));
        QVERIFY(QDir().mkpath(mountPoint));
        const QByteArray root = QFile::encodeName(mountPoint);
        {
            Served served(image, mountPoint);
            QTRY_VERIFY_WITH_TIMEOUT(served.serves(), 60000);
            // Served to root first, to set up owners and modes the account later meets.
            QVERIFY(writeWhole(root + "/theirs.txt", "made by 1001\n", false));
            QCOMPARE(::mkdir((root + "/folder").constData(), 0755), 0);
            QVERIFY(writeWhole(root + "/folder/inside.txt", "inside\n", false));
            QVERIFY(writeWhole(root + "/private.txt", "no one reads\n", false));
            QCOMPARE(::chmod((root + "/private.txt").constData(), 0), 0);
            for (const char *item : {"/theirs.txt", "/folder", "/folder/inside.txt", "/private.txt"})
                QCOMPARE(::chown((root + item).constData(), 1001, 1001), 0);
            // Root's own: a program, and one that is set-user-ID already.
            QVERIFY(writeWhole(root + "/program", "#!/bin/sh\n", false));
            QCOMPARE(::chmod((root + "/program").constData(), 0755), 0);
            QVERIFY(writeWhole(root + "/setuid", "#!/bin/sh\n", false));
            QCOMPARE(::chmod((root + "/setuid").constData(), 04755), 0);
            // trusted.* names can be set by root only. The account must not see this one later.
            QCOMPARE(::setxattr((root + "/theirs.txt").constData(), "trusted.mark", "t", 1, 0), 0);
            QCOMPARE(::setxattr((root + "/theirs.txt").constData(), "user.note", "n", 1, 0), 0);
            QVERIFY(served.unmount());
        }
        // The image and mount point go to the account, so it can open the image and mount there.
        QCOMPARE(::chown(QFile::encodeName(image).constData(), account.uid, account.gid), 0);
        QCOMPARE(::chown(root.constData(), account.uid, account.gid), 0);
        {
            // Served with the account's ids and the copy of the server it can run.
            Served served(image, mountPoint, account.uid, account.gid, account.server);
            QTRY_VERIFY_WITH_TIMEOUT(served.serves(), 60000);
            const QString script = QStringLiteral(
                "cd \"$1\" && cat theirs.txt && echo appended >> theirs.txt && rm folder/inside.txt && rmdir folder && "
                "echo new > new.txt && mkdir made && stat -c '%u:%g %n' theirs.txt new.txt made . && "
                "{ cat private.txt 2>/dev/null || echo refused; } && "
                // trusted.* names are root's to see, as on ext4.
                "getfattr --absolute-names -d -m - theirs.txt && "
                // No set-ID bit on what root owns on the disk; on its own, as ext4 keeps them.
                "chmod 4755 program && chmod 6775 new.txt && stat -c '%a %n' program new.txt && "
                // A write, or an O_TRUNC open, by the account clears them, as the kernel does.
                "echo more >> setuid && : > new.txt && stat -c '%a %n' setuid new.txt");
            // "sh" becomes $0 and the mount point $1 of the script.
            const ProgramRun asNobody = account.run({QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), mountPoint});
            const QByteArray owner = QByteArray::number(account.uid) + ":" + QByteArray::number(account.gid);
            // stderr must be empty. The refused cat's message goes to /dev/null.
            QCOMPARE(asNobody.err, QByteArray());
            // Every item shows the account as owner, though 1001 and root own them on disk.
            // private.txt is refused since its mode 0 still counts. Only user.note is listed.
            // chmod 4755 on root's program keeps just 755, while 6775 stays on the account's own
            // file. The append clears setuid's 4755 to 755, and the truncating open clears 6775 to
            // 775.
            QCOMPARE(asNobody.out, "made by 1001\n" + owner + " theirs.txt\n" + owner + " new.txt\n" + owner + " made\n" + owner +
                                       " .\nrefused\n"
                                       "# file: theirs.txt\nuser.note=\"n\"\n\n"
                                       "755 program\n6775 new.txt\n"
                                       "755 setuid\n775 new.txt\n");
            QCOMPARE(asNobody.status, 0);
            QVERIFY(served.unmount());
        }
        // Back to root, so the next serve shows the stored owners.
        QCOMPARE(::chown(QFile::encodeName(image).constData(), 0, 0), 0);
        {
            Served served(image, mountPoint);
            QTRY_VERIFY_WITH_TIMEOUT(served.serves(), 60000);
            QCOMPARE(fileBytes(root + "/theirs.txt"), QByteArray("made by 1001\nappended\n"));
            struct stat info;
            QCOMPARE(::stat((root + "/theirs.txt").constData(), &info), 0);
            // The stored owner stays 1001, though the account appended to it.
            QCOMPARE(info.st_uid, uid_t(1001));
            QCOMPARE(::stat((root + "/new.txt").constData(), &info), 0);
            // What the account made is stored as its own uid.
            QCOMPARE(info.st_uid, account.uid);
            for (const char *item : {"/program", "/setuid"}) {
                QCOMPARE(::stat((root + item).constData(), &info), 0);
                // Both read 0755: program never got its set-ID bit, and setuid lost its own on the
                // append.
                QCOMPARE(info.st_mode & 07777, mode_t(0755));
            }
            QVERIFY(!QFileInfo::exists(QString::fromUtf8(root + "/folder")));
            QVERIFY(served.unmount());
        }
        QCOMPARE(PlainVolume::problems(image, scratch()), QByteArray());
    }

    // A server that is killed takes its mount along, served to root or to an
    // ordinary account (for which fusermount3's auto_unmount, looking at the
    // mount as root, never sees it): no dead mount ("Transport endpoint is
    // not connected") stays behind, nor anything of the server. A live mount
    // that has taken the mount point by then (its own unmounted lazily while
    // the server was stopped) is not its to take.
    void aKilledServersMountGoesWithIt_data()
    {
        QTest::addColumn<bool>("ordinaryAccount");
        QTest::addColumn<bool>("taken");
        QTest::newRow("served to root") << false << false;
        QTest::newRow("served to an ordinary account") << true << false;
        QTest::newRow("served to an ordinary account, its mount point taken by then") << true << true;
    }

    void aKilledServersMountGoesWithIt()
    {
        REQUIRE_TOOLS();
        QFETCH(bool, ordinaryAccount);
        QFETCH(bool, taken);
        if (::geteuid() != 0)
            QSKIP("serving to root and to another account needs root");
        // An optional, so the root case never builds the account or touches /dev/fuse.
        std::optional<AnotherAccount> account;
        if (ordinaryAccount) {
            account.emplace();
            if (!account->unavailable.isEmpty())
                QSKIP(qPrintable(account->unavailable));
        }
        const auto place = [&](const QString &name) { return account ? account->file(name) : tools->file(name); };
        const QString mountPoint = place(QStringLiteral("mount"));
        QVERIFY(QDir().mkpath(mountPoint));
        // The mount point is the account's, so it may mount there.
        if (account)
            QCOMPARE(::chown(QFile::encodeName(mountPoint).constData(), account->uid, account->gid), 0);
        // A fresh vault, its account's, served at the mount point.
        const auto serve = [&](const QString &image) -> std::unique_ptr<Served> {
            const ProcessResult made = tools->create(image, password);
            if (made.status != 0 || (account && ::chown(QFile::encodeName(image).constData(), account->uid, account->gid) != 0))
                return {};
            // Root's case passes ids 0 and the harness's own server.
            return std::make_unique<Served>(image, mountPoint, account ? account->uid : 0, account ? account->gid : 0,
                                            account ? account->server : ToolHarness::toolPath(QStringLiteral("vault-volumed")));
        };
        // It answers its account.
        const auto answers = [&] {
            const QStringList list{QStringLiteral("ls"), mountPoint};
            // ls as the serving account succeeds only while a live mount answers it.
            return (account ? account->run(list) : runProgram(list.first(), list.mid(1))).status == 0;
        };
        const QString image = place(QStringLiteral("vault.asif"));
        const std::unique_ptr<Served> served = serve(image);
        QVERIFY(served);
        QTRY_VERIFY_WITH_TIMEOUT(served->serves(), 60000);
        QVERIFY(answers());
        // The server, and for an account its watcher.
        const QList<qint64> processes = processesNaming(QFile::encodeName(image));
        // With an account, its watcher also names the image on its command line.
        QCOMPARE(processes.size(), account ? 2 : 1);
        std::unique_ptr<Served> taking;
        if (taken) {
            // Stopped, so the server cannot react while its mount is detached and replaced.
            QCOMPARE(::kill(pid_t(served->pid()), SIGSTOP), 0);
            // "T" is the stopped state.
            QTRY_COMPARE(processState(served->pid()), QStringLiteral("T"));
            // -z detaches the mount lazily, even though its server does not answer.
            QCOMPARE(QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint}), 0);
            QCOMPARE(mountsAt(mountPoint), 0);
            // A second vault is mounted at the same point while the first server is stopped.
            taking = serve(place(QStringLiteral("taking.asif")));
            QVERIFY(taking);
            QTRY_COMPARE_WITH_TIMEOUT(mountsAt(mountPoint), 1, 60000);
            QVERIFY(answers());
        }

        // SIGKILL ends even a stopped process.
        QCOMPARE(::kill(pid_t(served->pid()), SIGKILL), 0);
        // Every process named by the image must end, the watcher included.
        for (const qint64 process : processes)
            QTRY_VERIFY_WITH_TIMEOUT(!isAlive(process), 60000);
        if (taken) {
            // The killed server must leave the mount that took its place untouched.
            QCOMPARE(mountsAt(mountPoint), 1);
            QVERIFY(answers());
        } else {
            // Otherwise the killed server's mount must vanish.
            QTRY_COMPARE_WITH_TIMEOUT(mountsAt(mountPoint), 0, 60000);
        }
    }

    // What the server writes, the kernel's ext4 reads from the decrypted
    // volume through a loop device; what the kernel writes there (a folder
    // big enough for a hashed index among it), the server reads and changes,
    // and the kernel reads the result again. e2fsck finds nothing each time.
    void kernelExt4AndTheServerShareVolumes()
    {
        REQUIRE_TOOLS();
        if (::geteuid() != 0)
            QSKIP("mounting a loop device needs root");
        const QString image = freshImage(128 << 20);
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const QByteArray ours = QFile::encodeName(mountPoint);
        QRandomGenerator random(3);
        const QByteArray big = randomBytes(5 << 20, random);
        {
            Served served(image, mountPoint);
            QTRY_VERIFY_WITH_TIMEOUT(served.serves(), 60000);
            QVERIFY(writeWhole(ours + "/big.bin", big, false));
            QCOMPARE(::mkdir((ours + "/many").constData(), 0755), 0);
            // 3000 entries in one folder.
            for (int i = 0; i < 3000; ++i)
                QVERIFY(writeWhole(ours + "/many/f" + QByteArray::number(i), QByteArray::number(i), false));
            QCOMPARE(::symlink("big.bin", (ours + "/link").constData()), 0);
            QCOMPARE(::link((ours + "/many/f1").constData(), (ours + "/hard").constData()), 0);
            const int fd = ::open((ours + "/sparse").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            // One byte at 10 MiB leaves a 10 MiB hole before it.
            QCOMPARE(::pwrite(fd, "x", 1, 10 << 20), ssize_t(1));
            // Preallocated past its end, and partly written.
            QCOMPARE(::fallocate(fd, FALLOC_FL_KEEP_SIZE, (10 << 20) + 4096, 1 << 20), 0);
            ::close(fd);
            // Attributes in the inode's room and in a block of their own.
            QCOMPARE(::setxattr((ours + "/big.bin").constData(), "user.small", "ours", 4, 0), 0);
            // 3000 bytes are too many for the inode's room, so this attribute goes in a block of
            // its own.
            QCOMPARE(::setxattr((ours + "/many").constData(), "user.large", big.constData(), 3000, 0), 0);
            QVERIFY(served.unmount());
        }
        const QString plain = scratch();
        QVERIFY(PlainVolume::copyOut(image, plain));
        const QString kernelMount = tools->folder(QStringLiteral("kernel"));
        const QByteArray kernel = QFile::encodeName(kernelMount);
        const auto mountKernel = [&] {
            return runProgram(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-o"),
                                                        QStringLiteral("loop"), plain, kernelMount});
        };
        // Checked after the copy-out, so a machine without loop devices skips only the kernel
        // half.
        if (!loopDevicesUsable())
            QSKIP("no loop device here");
        const ProgramRun mounted = mountKernel();
        QVERIFY2(mounted.status == 0, mounted.err.constData());
        QCOMPARE(fileBytes(kernel + "/big.bin"), big);
        QCOMPARE(fileBytes(kernel + "/many/f2999"), QByteArray("2999"));
        QCOMPARE(fileBytes(kernel + "/hard"), QByteArray("1"));
        QCOMPARE(QFileInfo(QString::fromUtf8(kernel + "/link")).symLinkTarget(), QString::fromUtf8(kernel + "/big.bin"));
        const QByteArray sparse = fileBytes(kernel + "/sparse");
        // 10 MiB plus the one byte. The zero count shows that the only non-zero byte is 'x'.
        QCOMPARE(sparse.size(), qsizetype((10 << 20) + 1));
        QCOMPARE(sparse.count('\0'), qsizetype(10 << 20));
        // The count includes "." and "..", so 3000 + 2.
        QCOMPARE(QDir(QString::fromUtf8(kernel + "/many")).count(), 3002);
        char value[4096];
        QCOMPARE(::getxattr((kernel + "/big.bin").constData(), "user.small", value, sizeof value), ssize_t(4));
        QCOMPARE(QByteArray(value, 4), QByteArray("ours"));
        QCOMPARE(::getxattr((kernel + "/many").constData(), "user.large", value, sizeof value), ssize_t(3000));
        QCOMPARE(QByteArray(value, 3000), big.left(3000));
        // Set by the kernel, for the server to read later.
        QCOMPARE(::setxattr((kernel + "/big.bin").constData(), "user.kernel", "theirs", 6, 0), 0);
        // The kernel's turn: a hashed folder, a new file, removals.
        const QByteArray theirs = randomBytes(3 << 20, random);
        QVERIFY(writeWhole(kernel + "/kernel.bin", theirs, false));
        QCOMPARE(::mkdir((kernel + "/hashed").constData(), 0755), 0);
        for (int i = 0; i < 3000; ++i)
            QVERIFY(writeWhole(kernel + "/hashed/name-" + QByteArray::number(i), QByteArray::number(i), false));
        // f0 to f999 go, leaving 2000 of the server's files.
        for (int i = 0; i < 1000; ++i)
            QCOMPARE(::unlink((kernel + "/many/f" + QByteArray::number(i)).constData()), 0);
        QVERIFY(unmountKernelVolume(kernelMount));
        const ProgramRun hashed = runProgram(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("htree /hashed"), plain});
        // debugfs dumps a root node only for a folder with a hashed index.
        QVERIFY2(hashed.out.contains("Root node dump"), hashed.out.left(300) + hashed.err.constData());
        // -f forces a full check and -n changes nothing; status 0 means no problems.
        QCOMPARE(runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-fn"), plain}).status, 0);
        // The kernel's changes go back into the vault image.
        QVERIFY(PlainVolume::copyIn(plain, image));

        {
            Served served(image, mountPoint);
            QTRY_VERIFY_WITH_TIMEOUT(served.serves(), 60000);
            QCOMPARE(fileBytes(ours + "/kernel.bin"), theirs);
            QCOMPARE(::getxattr((ours + "/big.bin").constData(), "user.kernel", value, sizeof value), ssize_t(6));
            QCOMPARE(QByteArray(value, 6), QByteArray("theirs"));
            QCOMPARE(::getxattr((ours + "/big.bin").constData(), "user.small", value, sizeof value), ssize_t(4));
            QCOMPARE(::removexattr((ours + "/many").constData(), "user.large"), 0);
            QCOMPARE(fileBytes(ours + "/hashed/name-1234"), QByteArray("1234"));
            QCOMPARE(QDir(QString::fromUtf8(ours + "/hashed")).count(), 3002);
            // 3000 - 1000 + 2 for "." and "..".
            QCOMPARE(QDir(QString::fromUtf8(ours + "/many")).count(), 2002);
            // Our changes to the kernel's hashed folder.
            for (int i = 0; i < 1500; ++i)
                QCOMPARE(::unlink((ours + "/hashed/name-" + QByteArray::number(i)).constData()), 0);
            for (int i = 0; i < 2000; ++i)
                QVERIFY(writeWhole(ours + "/hashed/added-" + QByteArray::number(i), "a" + QByteArray::number(i), false));
            // Moving a name out of the hashed folder exercises removal from its index.
            QCOMPARE(::rename((ours + "/hashed/name-2000").constData(), (ours + "/moved").constData()), 0);
            QVERIFY(served.unmount());
        }
        QCOMPARE(PlainVolume::problems(image, plain), QByteArray());
        const ProgramRun again = mountKernel();
        QVERIFY2(again.status == 0, again.err.constData());
        // Collected before the unmount, so the kernel mount is released before any check can leave
        // the test early.
        const int names = QDir(QString::fromUtf8(kernel + "/hashed")).count();
        const QByteArray added = fileBytes(kernel + "/hashed/added-1999");
        const QByteArray moved = fileBytes(kernel + "/moved");
        const bool gone = !QFileInfo::exists(QString::fromUtf8(kernel + "/hashed/name-10"));
        QVERIFY(unmountKernelVolume(kernelMount));
        // 3000 kernel names, 1500 removed, 2000 added, one moved out, plus "." and "..": 3501.
        QCOMPARE(names, 3000 - 1500 + 2000 - 1 + 2);
        QCOMPARE(added, QByteArray("a1999"));
        QCOMPARE(moved, QByteArray("2000"));
        QVERIFY(gone);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(tst_VolumeServer)
#include "tst_VolumeServer.moc"
