// Our diskutil and hdiutil, run directly: the command lines they accept, the
// messages the disk image service reads, and real LUKS images attached
// through FUSE.
//
// DISK_TOOL_CUTS=all  the power-cut rows attach every distinct crash state,
//                     not every second one

#include "SystemProbes.h"
#include "ToolHarness.h"

#include "DecryptedVolume.h"
#include "VolumeKey.h"

#include "services/PropertyList.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUuid>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>

#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QByteArray password = "correct horse ✓";

QVariantMap plistOf(const ProcessResult &result) { return result.propertyList().value_or(QVariantMap()); }

QVariantMap dictionary(const QVariant &value) { return value.toMap(); }

// "Max core file size" of /proc/PID/limits: soft and hard limit as written.
QString coreLimitOf(qint64 pid)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : limits.readAll().split('\n')) {
        if (line.startsWith("Max core file size")) {
            const QList<QByteArray> fields = line.mid(18).simplified().split(' ');
            return QString::fromLatin1(fields.value(0) + ' ' + fields.value(1));
        }
    }
    return {};
}

// Runs `probe` in a child process whose effective capabilities lack
// `dropped`, so that root tests see what an ordinary process of the user
// meets; its result is the child's exit status (2: the probe itself failed).
template<class Probe>
int withoutCapabilities(std::initializer_list<int> dropped, Probe probe)
{
    const pid_t child = ::fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0)
            ::_exit(2);
        for (const int capability : dropped)
            data[capability / 32].effective &= ~(1U << (capability % 32));
        if (::syscall(SYS_capset, &header, data) != 0)
            ::_exit(2);
        ::_exit(probe());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// Whether another process of the same user could read `pid`'s memory (no
// status field tells): a probe without CAP_SYS_PTRACE in effect tries to
// trace it, which the kernel refuses for undumpable processes. The probe's
// end detaches it again.
bool isDumpable(qint64 pid)
{
    const int traced = withoutCapabilities({CAP_SYS_PTRACE}, [pid] {
        if (::ptrace(PTRACE_SEIZE, pid_t(pid), nullptr, nullptr) == 0)
            return 0;
        return errno == EPERM ? 1 : 2;
    });
    if (traced == 2)
        qFatal("the dumpability probe of %lld failed", pid);
    return traced == 0;
}

// Whether a program of the folder's owner can put a file into it (the file
// is removed again).
bool takesFiles(const QString &folder)
{
    const QByteArray file = QFile::encodeName(folder) + "/written by another program.txt";
    const int created = withoutCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}, [&file] {
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd >= 0 ? 0 : 1;
    });
    ::unlink(file.constData());
    return created == 0;
}

// Whether this process, with all it may do, can put a file into `folder`
// (the file is removed again).
bool rootWrites(const QString &folder)
{
    const QByteArray file = QFile::encodeName(folder) + "/written by root.txt";
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(file.constData());
    return true;
}

// Whether the file system of `folder` keeps the immutable flag (set and
// cleared again on it).
bool keepsImmutableFlag(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool kept = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (kept) {
        const int immutable = flags | FS_IMMUTABLE_FL;
        kept = ::ioctl(fd, FS_IOC_SETFLAGS, &immutable) == 0;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0)
        ::close(fd);
    return kept;
}

void setImmutableFlag(const QString &folder, bool immutable)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0)
        ::close(fd);
}

mode_t modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The superblock of the volume inside `image`, read past every daemon.
QByteArray superblockOf(const QString &image)
{
    try {
        const VolumeKey key = VolumeKey::unlock(image.toStdString(), std::string_view(password.constData(), size_t(password.size())));
        const int fd = ::open(QFile::encodeName(image).constData(), O_RDONLY | O_CLOEXEC);
        DecryptedVolume volume(fd, key, quint64(QFileInfo(image).size()) - key.payloadOffset());
        const unsigned char *superblock = nullptr;
        const bool read = volume.read(1024, 1024, &superblock) == 1024;
        ::close(fd);
        return read ? QByteArray(reinterpret_cast<const char *>(superblock), 1024) : QByteArray();
    } catch (const VolumeKey::Failure &) {
        return {};
    }
}

// The UUID of the volume inside `image`, as blkid writes it in upper case.
QString volumeUuidOf(const QString &image)
{
    const QByteArray superblock = superblockOf(image);
    if (superblock.isEmpty())
        return {};
    const QByteArray hex = superblock.mid(0x68, 16).toHex().toUpper();
    return QString::fromLatin1(hex.left(8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-' + hex.mid(20));
}

// Whether the volume inside `image` was closed cleanly: valid, without
// errors (the superblock's state).
bool closedCleanly(const QString &image)
{
    const QByteArray superblock = superblockOf(image);
    // Valid, no errors, and no journal left to replay.
    return superblock.size() == 1024 && (quint8(superblock[0x3A]) & 3) == 1 && (quint8(superblock[0x60]) & 4) == 0;
}

// The one-letter states of a process's threads.
QString threadStates(qint64 pid)
{
    QString states;
    for (const QString &task : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        states += processState(task.toLongLong());
    return states;
}

// The name of the program a process runs, as the kernel knows it.
QByteArray programOf(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

// A child of `parent` running `name`, or 0.
qint64 childNamed(qint64 parent, const QString &name)
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(parent));
    if (!children.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &child : children.readAll().split(' ')) {
        if (child.toLongLong() > 0 && programOf(child.toLongLong()) == name.toLatin1())
            return child.toLongLong();
    }
    return 0;
}

// Sets this process's core-file limit for its lifetime (children inherit it).
class CoreLimit
{
public:
    explicit CoreLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_CORE, &m_previous);
        const rlimit wanted{bytes, std::max(bytes, m_previous.rlim_max)};
        ::setrlimit(RLIMIT_CORE, &wanted);
    }
    ~CoreLimit() { ::setrlimit(RLIMIT_CORE, &m_previous); }

private:
    rlimit m_previous{};
};

// The volume entity of a listed image: the entity with a mount point, else
// the one with the APFS content hint.
QVariantMap volumeEntity(const QVariantMap &image)
{
    const QVariantList entities = image.value(QStringLiteral("system-entities")).toList();
    for (const QVariant &entity : entities) {
        if (entity.toMap().contains(QStringLiteral("mount-point")))
            return entity.toMap();
    }
    for (const QVariant &entity : entities) {
        if (entity.toMap().value(QStringLiteral("content-hint")) == QLatin1String("41504653-0000-11AA-AA11-00306543ECAC"))
            return entity.toMap();
    }
    return {};
}

// The real program of a helper, not a stand-in of a test.
QString systemProgram(const QString &name)
{
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                 QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
}

// The decrypted volume of a detached image, served by a vault-blockd of the
// test's own at `folder`/volume: attached volumes are served straight from
// the image, with no block view to look through.
class BlockViewOf
{
public:
    BlockViewOf(const QString &image, const QString &folder) : m_folder(folder)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0 || ::write(fds[1], password.constData(), size_t(password.size())) != password.size())
            qFatal("cannot hand over the password");
        ::close(fds[1]);
        const int readEnd = fds[0];
        m_process.setChildProcessModifier([readEnd] { ::dup2(readEnd, 3); });
        m_process.start(ToolHarness::toolPath(QStringLiteral("vault-blockd")), {image, folder});
        ::close(readEnd);
    }
    ~BlockViewOf()
    {
        if (isMountPoint(m_folder))
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), m_folder});
        m_process.waitForFinished(10000);
    }
    bool serves() const { return isMountPoint(m_folder); }
    QString volume() const { return m_folder + QStringLiteral("/volume"); }

private:
    QString m_folder;
    QProcess m_process;
};

// Whether every block group of the ext4 volume on `device` has its inode
// table written (a table never written would read as garbage after a crash).
QString groupsWithUnwrittenInodeTables(const QString &device)
{
    QProcess dump;
    dump.start(systemProgram(QStringLiteral("dumpe2fs")), {device});
    dump.waitForFinished(60000);
    QStringList groups;
    const QStringList lines = QString::fromUtf8(dump.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString &line : lines)
        if (line.contains(QRegularExpression(QStringLiteral("^Group \\d+:"))) && !line.contains(QLatin1String("ITABLE_ZEROED")))
            groups.append(line.section(QLatin1Char(':'), 0, 0));
    return lines.size() > 10 ? groups.join(QStringLiteral(", ")) : QStringLiteral("no groups listed");
}

// Where the volume of `image` begins in it (the LUKS payload), 0 when the
// image cannot be opened.
qint64 payloadOffsetOf(const QString &image)
{
    try {
        return qint64(VolumeKey::unlock(image.toStdString(), std::string_view(password.constData(), size_t(password.size())))
                          .payloadOffset());
    } catch (const VolumeKey::Failure &) {
        return 0;
    }
}

// One image a power cut could leave while a step of the tool ran: the image
// before the step with some of the step's writes. A cut keeps any part of
// what was written since the last sync; e2fsprogs and the tool write the
// primary superblock only after syncing everything before it, so the
// states are: the old superblock with part of the other writes, the new
// one with all of them, and the new one torn (one of its two sectors
// written) with all of them. Images are compared in 4 KiB pages; sectors
// of an image are encrypted one by one, so pages and sectors of two images
// of one key mix as their plain contents would.
struct CrashState {
    QString name;
    QList<qint64> pagesWritten; // of the step's, by number
    int sectorNotWritten = -1;  // of the volume, in the superblock's page
};

constexpr qint64 pageSize = 4096;

// The states a cut during one step could leave; `before` and `after` are
// the images around it, of one size.
QList<CrashState> crashStatesOf(const QString &step, const QByteArray &before, const QByteArray &after, qint64 volumeStart)
{
    const qint64 superblockPage = volumeStart / pageSize;
    QList<qint64> others;
    bool superblockWritten = false;
    for (qint64 at = 0; at < before.size() / pageSize; ++at) {
        if (std::memcmp(before.constData() + at * pageSize, after.constData() + at * pageSize, pageSize) == 0)
            continue;
        if (at == superblockPage)
            superblockWritten = true;
        else
            others.append(at);
    }
    QList<CrashState> states;
    if (!others.isEmpty()) {
        const qsizetype half = others.size() / 2;
        QList<qint64> odd;
        for (qsizetype i = 1; i < others.size(); i += 2)
            odd.append(others[i]);
        states.append({step + QStringLiteral(", old superblock, first half of the other writes"), others.mid(0, half)});
        states.append({step + QStringLiteral(", old superblock, second half of the other writes"), others.mid(half)});
        states.append({step + QStringLiteral(", old superblock, every other write"), odd});
        states.append({step + QStringLiteral(", old superblock, all other writes"), others});
    }
    if (superblockWritten) {
        QList<qint64> all = others;
        all.append(superblockPage);
        states.append({step + QStringLiteral(", every write"), all});
        // The superblock lies in the volume's third and fourth sectors.
        for (const int sector : {2, 3})
            states.append({step + QStringLiteral(", superblock torn, its sector %1 not written").arg(sector), all, sector});
    }
    return states;
}

// The image `state` stands for: the image before its step, with the pages
// it names from the image after (of one size).
QByteArray crashImage(const QByteArray &before, const QByteArray &after, const CrashState &state, qint64 volumeStart)
{
    QByteArray image = before;
    for (const qint64 at : state.pagesWritten)
        std::memcpy(image.data() + at * pageSize, after.constData() + at * pageSize, pageSize);
    if (state.sectorNotWritten >= 0) {
        const qint64 at = volumeStart + state.sectorNotWritten * 512;
        std::memcpy(image.data() + at, before.constData() + at, 512);
    }
    return image;
}

// Whether the `index`th distinct crash state of a power-cut row is attached:
// each takes seconds, so by default every second one; DISK_TOOL_CUTS=all
// attaches every one.
bool attachesCrashState(qsizetype index)
{
    return qEnvironmentVariable("DISK_TOOL_CUTS") == QLatin1String("all") || index % 2 == 0;
}

QByteArray wholeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a cut test cuts: a grow, or the check of an attach that finds the
// volume damaged beyond preening, or left by a killed server with a journal
// to replay.
enum class CutRun { Grow, Repair, Recovery };

} // namespace

Q_DECLARE_METATYPE(CutRun)

// As REQUIRE_TOOLS, and fails where the tools run but the template image of
// initTestCase could not be made.
#define REQUIRE_TOOLS_AND_TEMPLATE()                                                                                   \
    do {                                                                                                               \
        REQUIRE_TOOLS();                                                                                               \
        if (templateImage.isEmpty())                                                                                   \
            QFAIL("the template image could not be created");                                                          \
    } while (false)

class tst_DiskTool : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ToolHarness> tools;
    QString templateImage;

    // A new image for one test: a copy of the one made in initTestCase.
    QString freshImage(const QString &name = QStringLiteral("vault.asif"))
    {
        const QString path = tools->file(name);
        QFile::remove(path);
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("--sparse=always"), templateImage, path}) != 0)
            qFatal("cannot copy the template image");
        return path;
    }

    // Writes `content` to kept.txt in the vault mounted at `mountPoint` and
    // syncs it: a server that is killed keeps what was synced, as a disk
    // keeps it through a power cut, and may lose the rest.
    static bool keep(const QString &mountPoint, const QByteArray &content)
    {
        return writeWhole(QFile::encodeName(mountPoint) + "/kept.txt", content, true);
    }

    // Attaches `image` at `mountPoint` again and reads kept.txt back.
    QByteArray keptAfterAttaching(const QString &image, const QString &mountPoint) const
    {
        const ProcessResult again = tools->attach(image, mountPoint, password);
        if (again.status != 0)
            return "the attach failed: " + again.stderr;
        QFile kept(mountPoint + QStringLiteral("/kept.txt"));
        return kept.open(QIODevice::ReadOnly) ? kept.readAll() : QByteArray("kept.txt cannot be read");
    }

    // A fresh image whose volume holds data.bin (3 MiB), attached at
    // `mountPoint` to write it and detached again; empty when that failed.
    QString detachedImageWithData(const QString &mountPoint)
    {
        const QString image = freshImage();
        if (tools->attach(image, mountPoint, password).status != 0)
            return {};
        QFile data(mountPoint + QStringLiteral("/data.bin"));
        const bool written = data.open(QIODevice::WriteOnly) && data.write(QByteArray(3 << 20, 'x')) == (3 << 20);
        data.close();
        return written && tools->eject(QStringLiteral("disk4")).status == 0 ? image : QString();
    }

    // A folder of one stand-in for the helper `step`, to put first on PATH:
    // it runs the shell lines `before`, the real program, then `after`, and
    // ends with the real program's status.
    QString wrappedStep(const QString &step, const QByteArray &before, const QByteArray &after = {}) const
    {
        const QString wrappers = tools->folder(QStringLiteral("wrappers"));
        QFile wrapper(wrappers + QLatin1Char('/') + step);
        if (!wrapper.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write a wrapper of %s", qPrintable(step));
        wrapper.write("#!/bin/sh\n" + before + "\n'" + systemProgram(step).toUtf8() + "' \"$@\"\nstatus=$?\n" + after +
                      "\nexit $status\n");
        wrapper.close();
        wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return wrappers;
    }

    // A resize of `image` to `size` whose `step` (a helper program) runs
    // with shell lines before and after it, in a process group of its own
    // (the lines may signal the group).
    ProcessResult resizeWithWrappedStep(const QString &image, qint64 size, const QString &step, const QByteArray &before,
                                        const QByteArray &after) const
    {
        return tools->run(QStringLiteral("diskutil"),
                          {QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("resize"),
                           QStringLiteral("--size"), QString::number(size), image},
                          password, wrappedStep(step, before, after), true);
    }

    // Damage that preening refuses: an inode of no known type, on a volume
    // left unclean.
    void damageBeyondPreening(const QString &image)
    {
        BlockViewOf view(image, tools->folder(QStringLiteral("view")));
        QTRY_VERIFY(view.serves());
        // The journal first: its replay would otherwise undo the damage.
        const int replayed = QProcess::execute(systemProgram(QStringLiteral("e2fsck")),
                                               {QStringLiteral("-p"), QStringLiteral("-E"), QStringLiteral("journal_only"), view.volume()});
        QVERIFY2(replayed == 0 || replayed == 1, qPrintable(QString::number(replayed)));
        for (const char *request : {"sif damaged.txt mode 0", "ssv state 0"})
            QCOMPARE(QProcess::execute(systemProgram(QStringLiteral("debugfs")),
                                       {QStringLiteral("-w"), QStringLiteral("-R"), QLatin1String(request), view.volume()}),
                     0);
    }

    // A folder of stand-ins for the e2fsprogs programs that checks, repairs
    // and grows run, to put first on PATH: each copies `image` into
    // `snapshots` as its program starts (NN.before) and once it has ended
    // (NN.after), numbered in the order they ran, and writes its command line
    // to NN.step. The one numbered `stopAfter` then kills the tool, as a
    // kill or a crash would stop it after that step.
    QString recordingHelpers(const QString &image, const QString &snapshots, int stopAfter) const
    {
        const QString wrappers = tools->folder(QStringLiteral("recording"));
        for (const QString &step : {QStringLiteral("e2fsck"), QStringLiteral("resize2fs"), QStringLiteral("debugfs"),
                                    QStringLiteral("dumpe2fs")}) {
            QFile wrapper(wrappers + QLatin1Char('/') + step);
            if (!wrapper.open(QIODevice::WriteOnly | QIODevice::Truncate))
                qFatal("cannot write a wrapper of %s", qPrintable(step));
            const QByteArray folder = "'" + QFile::encodeName(snapshots) + "'";
            wrapper.write("#!/bin/sh\n"
                          "n=$(printf %02d $(ls " + folder + " | grep -c '\\.before$'))\n"
                          "cp --sparse=always '" + QFile::encodeName(image) + "' " + folder + "/$n.before\n"
                          "'" + systemProgram(step).toUtf8() + "' \"$@\"\n"
                          "status=$?\n"
                          "cp --sparse=always '" + QFile::encodeName(image) + "' " + folder + "/$n.after\n"
                          "echo '" + step.toUtf8() + "' \"$*\" > " + folder + "/$n.step\n"
                          "[ \"$n\" = " + QByteArray::number(stopAfter).rightJustified(2, '0') + " ] && kill -KILL $PPID\n"
                          "exit $status\n");
            wrapper.close();
            wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        return wrappers;
    }

    // The images a recording left, in order: `initial`, then before and
    // after each step; their names say which.
    static QStringList recordedImages(const QString &snapshots)
    {
        QStringList images{QStringLiteral("initial")};
        for (const QString &name : QDir(snapshots).entryList({QStringLiteral("*.before")}, QDir::Files, QDir::Name)) {
            images.append(name);
            images.append(name.chopped(7) + QStringLiteral(".after"));
        }
        return images;
    }

    // A resize of `image` to `size` with the helpers in `programsFirst`, in
    // a process group of its own.
    ProcessResult grow(const QString &image, qint64 size, const QString &programsFirst = {}) const
    {
        return tools->run(QStringLiteral("diskutil"),
                          {QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("resize"),
                           QStringLiteral("--size"), QString::number(size), image},
                          password, programsFirst, true);
    }

    // What a crash leaves must attach by itself: attaching `image` succeeds
    // without a manual check, `file` (at the vault's root) holds `content`,
    // the root holds no lost+found, and after the eject the volume passes a
    // full check untouched. `state` names the image in the messages; check
    // QTest::currentTestFailed() after.
    void verifyAttachesByItself(const QString &state, const QString &image, const QString &file, const QByteArray &content)
    {
        const QByteArray named = state.toUtf8() + ": ";
        const QString mountPoint = tools->folder(QStringLiteral("crash mount"));
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        QVERIFY2(attached.status == 0, named + "the attach failed: " + attached.stderr);
        const QByteArray held = fileBytes(QFile::encodeName(mountPoint + QLatin1Char('/') + file));
        const bool lostAndFound = QFileInfo::exists(mountPoint + QStringLiteral("/lost+found"));
        const ProcessResult ejected = tools->eject(QStringLiteral("disk4"));
        QVERIFY2(held == content, named + file.toUtf8() + " holds other bytes: " + held.left(80));
        QVERIFY2(!lostAndFound, named + "the vault's root holds a lost+found");
        QVERIFY2(ejected.status == 0, named + "the eject failed: " + ejected.stderr);
        BlockViewOf view(image, tools->folder(QStringLiteral("crash view")));
        QTRY_VERIFY_WITH_TIMEOUT(view.serves(), 60000);
        const ProgramRun checked = runProgram(systemProgram(QStringLiteral("e2fsck")), {QStringLiteral("-fn"), view.volume()});
        QVERIFY2(checked.status == 0, named + "e2fsck -fn after the eject: " + QByteArray::number(checked.status) + "\n" + checked.out);
    }

    // A fresh image whose volume was left unclean by a server killed after
    // kept.txt was synced, with damage that preening refuses on top; check
    // QTest::currentTestFailed() after.
    QString imageNeedingRepair()
    {
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        if (attached.status != 0)
            qWarning("the attach failed: %s", attached.stderr.constData());
        [&] {
            QCOMPARE(attached.status, 0);
            QVERIFY(keep(mountPoint, "kept through the repair"));
            QVERIFY(writeWhole(QFile::encodeName(mountPoint) + "/damaged.txt", "soon damaged", true));
            const pid_t server = tools->volumeServerOf(QStringLiteral("disk4"));
            QVERIFY(server > 0);
            QVERIFY(::kill(server, SIGKILL) == 0);
            QTRY_VERIFY_WITH_TIMEOUT(!isMountPoint(mountPoint), 60000);
            QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
            damageBeyondPreening(image);
        }();
        return image;
    }

    // A fresh image whose server was killed while a deleted file was still
    // open, after kept.txt was synced: that sync listed the file as an
    // orphan, so the journal left to replay holds the superblock, marked
    // clean. Check QTest::currentTestFailed() after.
    QString imageLeftByAKill()
    {
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        if (attached.status != 0)
            qWarning("the attach failed: %s", attached.stderr.constData());
        [&] {
            QCOMPARE(attached.status, 0);
            const QByteArray deleted = QFile::encodeName(mountPoint) + "/deleted while open";
            const int fd = ::open(deleted.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(fd >= 0);
            const auto closed = qScopeGuard([fd] { ::close(fd); });
            QVERIFY(::write(fd, "held", 4) == 4);
            QVERIFY(::unlink(deleted.constData()) == 0);
            QVERIFY(keep(mountPoint, "kept through the repair"));
            const pid_t server = tools->volumeServerOf(QStringLiteral("disk4"));
            QVERIFY(server > 0);
            QVERIFY(::kill(server, SIGKILL) == 0);
            QTRY_VERIFY_WITH_TIMEOUT(!isMountPoint(mountPoint), 60000);
            QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
            QVERIFY2(!closedCleanly(image), "nothing was left to replay");
        }();
        return image;
    }

private slots:
    void initTestCase()
    {
        if (!ToolHarness::unavailableReason().isEmpty())
            return;
        ToolHarness maker;
        const QString path = maker.file(QStringLiteral("template.asif"));
        const ProcessResult made = maker.create(path, password);
        QVERIFY2(made.status == 0, made.stderr.constData());
        static QTemporaryDir keep;
        templateImage = keep.path() + QStringLiteral("/template.asif");
        QVERIFY(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("--sparse=always"), path, templateImage}) == 0);
    }

    void init() { tools = std::make_unique<ToolHarness>(); }
    void cleanup() { tools.reset(); }

    void rejectsOtherCommandLines_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("arguments");
        const QString image = QStringLiteral("/nonexistent/vault.asif");
        const QStringList createLine{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                                     QStringLiteral("create"), QStringLiteral("--encrypt"), QStringLiteral("blank"),
                                     QStringLiteral("--format"), QStringLiteral("ASIF"), QStringLiteral("--size"),
                                     QStringLiteral("67108864"), QStringLiteral("--volumeName"), QStringLiteral("V"),
                                     QStringLiteral("-fs"), QStringLiteral("APFS"), image};
        QTest::newRow("unknown verb") << "diskutil" << QStringList{QStringLiteral("list")};
        QTest::newRow("listing without -plist") << "hdiutil" << QStringList{QStringLiteral("info")};
        QTest::newRow("listing with an extra argument") << "hdiutil" << QStringList{QStringLiteral("info"), QStringLiteral("-plist"), image};
        QTest::newRow("image info without --plist")
            << "diskutil" << QStringList{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("info"), image};
        QTest::newRow("resize with --plist and --size")
            << "diskutil"
            << QStringList{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                           QStringLiteral("resize"), QStringLiteral("--size"), QStringLiteral("5"), image};
        QTest::newRow("attach without a mount point")
            << "diskutil"
            << QStringList{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                           QStringLiteral("attach"), image};
        QStringList otherFormat = createLine;
        otherFormat[7] = QStringLiteral("UDZO");
        QTest::newRow("create in another format") << "diskutil" << otherFormat;
        QStringList otherFs = createLine;
        otherFs[13] = QStringLiteral("HFS+");
        QTest::newRow("create with another file system") << "diskutil" << otherFs;
        QTest::newRow("test option after the command")
            << "diskutil" << QStringList{QStringLiteral("eject"), QStringLiteral("--state-dir"), QStringLiteral("/tmp")};
        QTest::newRow("diskutil verb given to hdiutil") << "hdiutil" << QStringList{QStringLiteral("eject"), QStringLiteral("disk4")};
        QTest::newRow("started under its own name") << "vault-disktool" << QStringList{QStringLiteral("info"), QStringLiteral("-plist")};
    }

    void rejectsOtherCommandLines()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, arguments);
        const ProcessResult result = tools->run(tool, arguments, password);
        QCOMPARE(result.status, 1);
        QCOMPARE(result.stderr, QByteArray("Error: unsupported command\n"));
        QVERIFY(result.stdout.isEmpty());
    }

    void reportsMissingImages_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("arguments");
        const QString image = QStringLiteral("/nonexistent folder/vault.asif");
        const QStringList stdinPlist{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist")};
        QTest::newRow("isencrypted") << "hdiutil" << QStringList{QStringLiteral("isencrypted"), QStringLiteral("-plist"), image};
        QTest::newRow("info") << "diskutil" << stdinPlist + QStringList{QStringLiteral("info"), image};
        QTest::newRow("attach") << "diskutil"
                                << stdinPlist + QStringList{QStringLiteral("attach"), QStringLiteral("--nobrowse"),
                                                            QStringLiteral("--mountPoint"), QStringLiteral("/tmp"), image};
        QTest::newRow("chpass") << "diskutil" << stdinPlist + QStringList{QStringLiteral("chpass"), image};
        QTest::newRow("resize limits") << "diskutil" << stdinPlist + QStringList{QStringLiteral("resize"), image};
        QTest::newRow("resize") << "diskutil"
                                << QStringList{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("resize"),
                                               QStringLiteral("--size"), QStringLiteral("134217728"), image};
    }

    void reportsMissingImages()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, arguments);
        const ProcessResult result = tools->run(tool, arguments, "old\nnew");
        QCOMPARE(result.status, 1);
        QVERIFY2(result.stderr.startsWith("Error: No such file or directory: /nonexistent folder/vault.asif"),
                 result.stderr.constData());
        QCOMPARE(result.stderr.count('\n'), 1);
    }

    void plainFileIsNotEncrypted()
    {
        const QString path = tools->file(QStringLiteral("plain.img"));
        QFile plain(path);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write(QByteArray(1 << 20, '\0'));
        plain.close();

        const QVariantMap encrypted =
            plistOf(tools->run(QStringLiteral("hdiutil"), {QStringLiteral("isencrypted"), QStringLiteral("-plist"), path}));
        QCOMPARE(encrypted.value(QStringLiteral("encrypted")), QVariant(false));
        QVERIFY(!encrypted.contains(QStringLiteral("uuid")));

        const QVariantMap info = plistOf(tools->run(
            QStringLiteral("diskutil"), {QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                                         QStringLiteral("info"), path},
            password));
        QVERIFY(info.value(QStringLiteral("Image Format")) != QLatin1String("ASIF"));
        QCOMPARE(PropertyList::integer(dictionary(info.value(QStringLiteral("Encryption Info"))).value(QStringLiteral("Is Encrypted"))),
                 std::optional<qint64>(0));
    }

    void createsLuks1Images()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString path = tools->file(QStringLiteral("new vault ü.asif"));
        const ProcessResult made = tools->create(path, password, 64 << 20, QStringLiteral("A rather long volume näme"));
        QVERIFY2(made.status == 0, made.stderr.constData());

        struct stat info;
        QVERIFY(::stat(QFile::encodeName(path).constData(), &info) == 0);
        QCOMPARE(qint64(info.st_size), qint64(64 << 20));
        QVERIFY2(qint64(info.st_blocks) * 512 < qint64(16 << 20), "the image is not sparse");
        QCOMPARE(info.st_mode & 0777, mode_t(0600));

        QProcess dump;
        dump.start(QStringLiteral("cryptsetup"), {QStringLiteral("luksDump"), path});
        QVERIFY(dump.waitForFinished());
        const QString header = QString::fromUtf8(dump.readAllStandardOutput());
        for (const QString &expected : {QStringLiteral("Version:\\s+1\\b"), QStringLiteral("Cipher name:\\s+aes\\b"),
                                        QStringLiteral("Cipher mode:\\s+xts-plain64\\b"), QStringLiteral("Hash spec:\\s+sha256\\b"),
                                        QStringLiteral("MK bits:\\s+512\\b")})
            QVERIFY2(header.contains(QRegularExpression(expected)), qPrintable(expected));
        const QString uuid = header.section(QStringLiteral("UUID:"), 1).section(QLatin1Char('\n'), 0, 0).trimmed();

        const QVariantMap imageInfo = plistOf(tools->run(
            QStringLiteral("diskutil"), {QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                                         QStringLiteral("info"), path},
            password));
        QCOMPARE(imageInfo.value(QStringLiteral("Image Format")), QVariant(QStringLiteral("ASIF")));
        const QVariantMap encryption = dictionary(imageInfo.value(QStringLiteral("Encryption Info")));
        QCOMPARE(PropertyList::integer(encryption.value(QStringLiteral("Is Encrypted"))), std::optional<qint64>(1));
        QCOMPARE(PropertyList::integer(encryption.value(QStringLiteral("Key Size"))), std::optional<qint64>(256));
        QCOMPARE(PropertyList::integer(dictionary(imageInfo.value(QStringLiteral("Size Info"))).value(QStringLiteral("Total Bytes"))),
                 std::optional<qint64>(64 << 20));

        const QVariantMap encrypted =
            plistOf(tools->run(QStringLiteral("hdiutil"), {QStringLiteral("isencrypted"), QStringLiteral("-plist"), path}));
        QCOMPARE(encrypted.value(QStringLiteral("encrypted")), QVariant(true));
        QCOMPARE(encrypted.value(QStringLiteral("uuid")).toString(), uuid.toUpper());

        // Only the image: no work folder of the creation stays behind.
        QCOMPARE(QDir(tools->stateDir()).entryList({QStringLiteral("work-*")}, QDir::Dirs), QStringList());

        // An existing target is left alone: a new format would rewrite the
        // header and key material in its first 2 MiB.
        QFile again(path);
        QVERIFY(again.open(QIODevice::ReadOnly));
        const QByteArray start = again.read(2 << 20);
        again.close();
        const ProcessResult refused = tools->create(path, "another password");
        QCOMPARE(refused.status, 1);
        QVERIFY2(refused.stderr.toLower().contains("file exists"), refused.stderr.constData());
        QVERIFY(again.open(QIODevice::ReadOnly));
        QVERIFY(again.read(2 << 20) == start);
        QCOMPARE(again.size(), qint64(64 << 20));
    }

    void attachMountsTheVolumeAndEjectUndoesIt()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("Mounts/My Vault ü"));
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        QVERIFY2(attached.status == 0, attached.stderr.constData());

        const QVariantList images = tools->images();
        QCOMPARE(images.size(), 1);
        const QVariantMap listed = images.first().toMap();
        QCOMPARE(listed.value(QStringLiteral("image-path")).toString(), QFileInfo(image).canonicalFilePath());
        QCOMPARE(listed.value(QStringLiteral("image-encrypted")), QVariant(true));
        const QVariantList entities = listed.value(QStringLiteral("system-entities")).toList();
        QCOMPARE(entities.size(), 2);
        QCOMPARE(entities[0].toMap().value(QStringLiteral("dev-entry")), QVariant(QStringLiteral("/dev/disk4")));
        QVERIFY(!entities[0].toMap().contains(QStringLiteral("mount-point")));
        const QVariantMap volume = volumeEntity(listed);
        QCOMPARE(volume.value(QStringLiteral("dev-entry")), QVariant(QStringLiteral("/dev/disk4s1")));
        QCOMPARE(volume.value(QStringLiteral("mount-point")), QVariant(mountPoint));
        QVERIFY(isMountPoint(mountPoint));

        // The volume: ours, empty, with the UUID diskutil info reports.
        QCOMPARE(QDir(mountPoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        struct stat root;
        QVERIFY(::stat(QFile::encodeName(mountPoint).constData(), &root) == 0);
        QCOMPARE(root.st_uid, ::getuid());
        const QVariantMap volumeInfo = plistOf(
            tools->run(QStringLiteral("diskutil"), {QStringLiteral("info"), QStringLiteral("-plist"), QStringLiteral("disk4s1")}));
        const QString volumeUUID = volumeInfo.value(QStringLiteral("VolumeUUID")).toString();
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")).match(volumeUUID).hasMatch(),
                 qPrintable(volumeUUID));
        const QJsonObject record = tools->records().value(QStringLiteral("disk4"));
        QCOMPARE(volumeUuidOf(image), volumeUUID);

        const ProcessResult ejected = tools->eject(QStringLiteral("disk4"));
        QVERIFY2(ejected.status == 0, ejected.stderr.constData());
        QCOMPARE(tools->images(), QVariantList());
        QVERIFY(!isMountPoint(mountPoint));
        QVERIFY(tools->records().isEmpty());
        for (const char *daemon : {"blockDaemonPid", "volumeDaemonPid"})
            QTRY_VERIFY2(!isAlive(record.value(QLatin1String(daemon)).toInteger()), daemon);
        QVERIFY(!QFileInfo::exists(record.value(QStringLiteral("blockDir")).toString()));
    }

    void labelsTheVolumeWithItsName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::newRow("short") << "My Vault" << "My Vault";
        // ext4 keeps 16 bytes; the cut never splits a character.
        QTest::newRow("cut before a two-byte letter") << "ABCDEFGHIJKLMNOü and more" << "ABCDEFGHIJKLMNO";
        QTest::newRow("multi-byte letters") << "Ünïcødé Välts ✓" << "Ünïcødé Väl";
    }

    void labelsTheVolumeWithItsName()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(QString, name);
        QFETCH(QString, label);
        const QString image = tools->file(QStringLiteral("labelled.asif"));
        QCOMPARE(tools->create(image, password, 32 << 20, name).status, 0);
        QCOMPARE(tools->attach(image, tools->folder(QStringLiteral("mount")), password).status, 0);
        const QVariantMap volumeInfo = plistOf(
            tools->run(QStringLiteral("diskutil"), {QStringLiteral("info"), QStringLiteral("-plist"), QStringLiteral("disk4s1")}));
        QCOMPARE(volumeInfo.value(QStringLiteral("VolumeName")).toString(), label);
    }

    void refusesUnusableMountFolders_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << "missing" << "Error: the mount folder";
        QTest::newRow("a file") << "file" << "Error: the mount point";
        QTest::newRow("not empty") << "full" << "Error: the mount folder";
    }

    void refusesUnusableMountFolders()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(QString, kind);
        QFETCH(QString, message);
        const QString image = freshImage();
        QString mountPoint = tools->file(QStringLiteral("mount"));
        if (kind == QLatin1String("file")) {
            QFile file(mountPoint);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (kind == QLatin1String("full")) {
            mountPoint = tools->folder(QStringLiteral("mount"));
            QFile file(mountPoint + QStringLiteral("/mine.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const ProcessResult refused = tools->attach(image, mountPoint, password);
        QCOMPARE(refused.status, 1);
        QVERIFY2(refused.stderr.startsWith(message.toUtf8()), refused.stderr.constData());
        QCOMPARE(refused.stderr.count('\n'), 1);
        QVERIFY(tools->records().isEmpty());
        QVERIFY(!isMountPoint(mountPoint));
    }

    void wrongPasswordLeavesNothingBehind()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        // The attach opens it up for the mount, and gives its mode back.
        QCOMPARE(::chmod(QFile::encodeName(mountPoint).constData(), 0550), 0);
        const ProcessResult refused = tools->attach(image, mountPoint, "correct horse");
        QCOMPARE(refused.status, 1);
        QVERIFY2(refused.stderr.toLower().contains("incorrect passphrase"), refused.stderr.constData());
        QCOMPARE(modeOf(mountPoint), mode_t(0550));
        QVERIFY(tools->records().isEmpty());
        QCOMPARE(QDir(tools->stateDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(!isMountPoint(mountPoint));
        QCOMPARE(tools->images(), QVariantList());
    }

    void secondAttachIsBusyAndHarmless()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const QString first = tools->folder(QStringLiteral("first"));
        QCOMPARE(tools->attach(image, first, password).status, 0);
        QFile note(first + QStringLiteral("/note.txt"));
        QVERIFY(note.open(QIODevice::WriteOnly));
        note.write("still here");
        note.close();

        const ProcessResult second = tools->attach(image, tools->folder(QStringLiteral("second")), password);
        QCOMPARE(second.status, 1);
        QVERIFY2(second.stderr.toLower().contains("resource busy"), second.stderr.constData());

        QCOMPARE(tools->images().size(), 1);
        QCOMPARE(volumeEntity(tools->images().first().toMap()).value(QStringLiteral("mount-point")), QVariant(first));
        QVERIFY(note.open(QIODevice::ReadOnly));
        QCOMPARE(note.readAll(), QByteArray("still here"));
    }

    void ejectNamesTheProgramHoldingTheVolume()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);

        QProcess holder;
        holder.setWorkingDirectory(mountPoint);
        holder.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        QVERIFY(holder.waitForStarted());

        const ProcessResult refused = tools->eject(QStringLiteral("disk4"));
        QCOMPARE(refused.status, 1);
        const QRegularExpression dissent(QStringLiteral(
            "^Unmount of disk4s1 failed: at least one volume could not be unmounted\\. Unmount was dissented by PID (\\d+) \\(([^)]+)\\)\\n$"));
        const QRegularExpressionMatch match = dissent.match(QString::fromUtf8(refused.stderr));
        QVERIFY2(match.hasMatch(), refused.stderr.constData());
        QCOMPARE(match.captured(1).toLongLong(), holder.processId());
        QCOMPARE(QFileInfo(match.captured(2)).fileName(), QStringLiteral("sleep"));

        // Still attached and mounted.
        QVERIFY(isMountPoint(mountPoint));
        QCOMPARE(volumeEntity(tools->images().value(0).toMap()).value(QStringLiteral("mount-point")), QVariant(mountPoint));

        holder.kill();
        holder.waitForFinished();
        const ProcessResult ejected = tools->eject(QStringLiteral("disk4"));
        QVERIFY2(ejected.status == 0, ejected.stderr.constData());
        QVERIFY(!isMountPoint(mountPoint));
    }

    // Wherever the volume is still held after the eject's own unmount, the
    // eject asks its server to finish and waits a bounded time: a copy of
    // the mount in another mount namespace (a sandbox made while the vault
    // was attached) keeps it serving, a stopped server has to be continued,
    // and one that cannot finish (held by a debugger) is ended, which the
    // eject says.
    void ejectEndsTheServerWhereverItIsHeld_data()
    {
        QTest::addColumn<QString>("hold");
        QTest::addColumn<bool>("finishes");
        QTest::newRow("a copy of the mount in another namespace") << "namespace" << true;
        QTest::newRow("a stopped server") << "stopped" << true;
        QTest::newRow("a server held by a debugger") << "debugger" << false;
    }

    void ejectEndsTheServerWhereverItIsHeld()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(QString, hold);
        QFETCH(bool, finishes);
        if (::geteuid() != 0)
            QSKIP("a mount namespace of another process and tracing the server need root");
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        QVERIFY(keep(mountPoint, "written before the eject"));
        const pid_t server = tools->volumeServerOf(QStringLiteral("disk4"));
        QVERIFY(server > 0);

        QProcess sandbox;
        const auto sandboxEnds = qScopeGuard([&] {
            sandbox.kill();
            sandbox.waitForFinished();
        });
        QByteArray copy;
        std::vector<pid_t> traced;
        if (hold == QLatin1String("namespace")) {
            // A copy of the vault's mount alone: one of every mount would
            // keep the volumes of the tests beside us served too.
            sandbox.start(QStringLiteral(VAULT_PRIVATE_NAMESPACE_PROGRAM),
                          {QStringLiteral("--keep"), mountPoint, QStringLiteral("sleep"), QStringLiteral("600")});
            QVERIFY(sandbox.waitForStarted());
            // Its namespace is made once it runs sleep.
            QTRY_COMPARE(programOf(sandbox.processId()), QByteArray("sleep"));
            copy = "/proc/" + QByteArray::number(sandbox.processId()) + "/root" + QFile::encodeName(mountPoint) + "/kept.txt";
            QFile held(QFile::decodeName(copy));
            QVERIFY(held.open(QIODevice::ReadOnly));
            QCOMPARE(held.readAll(), QByteArray("written before the eject"));
        } else if (hold == QLatin1String("stopped")) {
            QCOMPARE(::kill(server, SIGSTOP), 0);
            QVERIFY(!threadStates(server).isEmpty());
            QTRY_COMPARE(threadStates(server).count(QLatin1Char('T')), threadStates(server).size());
        } else {
            for (const QString &task : QDir(QStringLiteral("/proc/%1/task").arg(server)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                const pid_t thread = pid_t(task.toInt());
                QCOMPARE(::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr), 0);
                QCOMPARE(::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr), 0);
                traced.push_back(thread);
            }
            QVERIFY(!threadStates(server).isEmpty());
            QTRY_COMPARE(threadStates(server).count(QLatin1Char('t')), threadStates(server).size());
        }

        QElapsedTimer took;
        took.start();
        const ProcessResult ejected = tools->eject(QStringLiteral("disk4"));
        QVERIFY2(ejected.status == 0, ejected.stderr.constData());
        QVERIFY2(took.elapsed() < 60000, qPrintable(QString::number(took.elapsed())));
        QVERIFY(!isAlive(server));
        QVERIFY(tools->records().isEmpty());
        // The tracer collects the threads it traced, the main thread last.
        std::stable_partition(traced.begin(), traced.end(), [server](pid_t thread) { return thread != server; });
        for (const pid_t thread : traced)
            ::waitpid(thread, nullptr, __WALL);
        if (finishes) {
            QCOMPARE(ejected.stderr, QByteArray());
            QVERIFY(closedCleanly(image));
        } else {
            QVERIFY2(ejected.stderr.startsWith("Note: the volume server of disk4 did not finish within 10 seconds (it is "
                                               "held by a debugger) and was ended"),
                     ejected.stderr.constData());
            QVERIFY(!closedCleanly(image));
        }
        if (!copy.isEmpty()) {
            // The copy no longer serves the vault.
            QCOMPARE(::open(copy.constData(), O_RDONLY | O_CLOEXEC), -1);
            QVERIFY2(errno == ENOTCONN || errno == ECONNABORTED, std::strerror(errno));
        }

        QCOMPARE(keptAfterAttaching(image, mountPoint), QByteArray("written before the eject"));
    }

    // A test that moves into a mount namespace of its own (to count mount
    // events) takes no copy along of what tests and runs beside it mount: a
    // copy of a vault's mount keeps its volume served after the eject, one
    // of the kernel's ext4 keeps it from writing its last changes to the
    // image at the umount, one of another run's scratch mount keeps it in
    // use. Each row is let go by one rule of its own, wherever the temporary
    // folder lies (the first row's only where it lies outside /tmp).
    void testsOwnMountNamespacesHoldNoMountOfOthers_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("place");
        QTest::newRow("a scratch mount in the temporary folder") << "tmpfs" << "temporary";
        QTest::newRow("a scratch mount of another run below /tmp") << "tmpfs" << "/tmp";
        QTest::newRow("a vault's volume in the temporary folder") << "vault" << "temporary";
        QTest::newRow("a vault's volume elsewhere") << "vault" << "/var/tmp";
        QTest::newRow("the kernel's ext4 on a loop device elsewhere") << "ext4" << "/var/tmp";
    }

    void testsOwnMountNamespacesHoldNoMountOfOthers()
    {
        QFETCH(QString, kind);
        QFETCH(QString, place);
        if (kind == QLatin1String("vault"))
            REQUIRE_TOOLS_AND_TEMPLATE();
        if (::geteuid() != 0)
            QSKIP("a mount namespace of our own needs root");
        if (kind == QLatin1String("ext4") && !loopDevicesUsable())
            QSKIP("no loop device here");
        QTemporaryDir folder((place == QLatin1String("temporary") ? QDir::tempPath() : place) + QStringLiteral("/tst_DiskTool-XXXXXX"));
        QVERIFY(folder.isValid());
        const QString mountPoint = folder.filePath(QStringLiteral("mount"));
        QVERIFY(QDir().mkpath(mountPoint));
        const auto unmounted = qScopeGuard([&] {
            if (kind == QLatin1String("vault"))
                tools->ejectAll();
            else
                ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
        });
        if (kind == QLatin1String("vault")) {
            QCOMPARE(tools->attach(freshImage(), mountPoint, password).status, 0);
        } else if (kind == QLatin1String("ext4")) {
            const QString plain = folder.filePath(QStringLiteral("plain.ext4"));
            QVERIFY(QFile(plain).open(QIODevice::WriteOnly) && QFile::resize(plain, 8 << 20));
            QCOMPARE(runProgram(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), plain}).status, 0);
            const ProgramRun mounted = runProgram(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), plain, mountPoint});
            QVERIFY2(mounted.status == 0, mounted.err.constData());
        } else {
            QCOMPARE(::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=1m"), 0);
        }
        // Read by hand, not with isMountPoint: the bytes looked for inside
        // the namespace must first be found in our own table.
        const QByteArray listed = ' ' + QFile::encodeName(mountPoint).replace(' ', "\\040") + ' ';
        QFile table(QStringLiteral("/proc/self/mountinfo"));
        QVERIFY(table.open(QIODevice::ReadOnly));
        QVERIFY(table.readAll().contains(listed));

        const ProgramRun inside =
            runProgram(QStringLiteral(VAULT_PRIVATE_NAMESPACE_PROGRAM), {QStringLiteral("cat"), QStringLiteral("/proc/self/mountinfo")});
        QVERIFY2(inside.status == 0, inside.err.constData());
        QVERIFY(inside.out.contains(" / / "));
        QVERIFY2(!inside.out.contains(listed), inside.out.constData());
    }

    // While nothing is mounted on the mount folder it is a plain folder of
    // the host disk: after its server died or a lazy unmount it takes no
    // files from the user's programs, nor from root's where the tool runs
    // as root, and its mode says so too (where no immutable flag is kept,
    // the mode alone guards it). Its own mode comes back when the volume is
    // ejected or a listing sweeps the stale record; after a reboot, which
    // empties the records' folder, with the next attach there: the folder is
    // never left read-only or immutable. The next attach mounts on it all
    // the same, and nothing of the tools' stays on it.
    void mountFolderTakesNoFilesWhileNothingIsMounted_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("reboot");
        QTest::addColumn<int>("mode");
        // Whether the ejects run with root's overrides of permissions, or as
        // a program of the folder's owner would.
        QTest::addColumn<bool>("overrides");
        // A mode its owner gave the folder after the reboot (0: none), which
        // is then its own.
        QTest::addColumn<int>("changed");
        QTest::newRow("ejected") << "eject" << false << 0755 << true << 0;
        QTest::newRow("ejected, a private folder") << "eject" << false << 0700 << true << 0;
        QTest::newRow("ejected without overrides, a folder its owner may not write") << "eject" << false << 0550 << false << 0;
        QTest::newRow("its server killed") << "kill" << false << 0750 << true << 0;
        QTest::newRow("unmounted lazily") << "lazy" << false << 0755 << true << 0;
        QTest::newRow("its server killed, then a reboot") << "kill" << true << 0750 << true << 0;
        QTest::newRow("unmounted lazily, then a reboot") << "lazy" << true << 0700 << true << 0;
        QTest::newRow("its server killed, then a reboot, ejected without overrides") << "kill" << true << 0750 << false << 0;
        QTest::newRow("its server killed, then a reboot and a new mode") << "kill" << true << 0750 << true << 0711;
    }

    void mountFolderTakesNoFilesWhileNothingIsMounted()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(QString, end);
        QFETCH(bool, reboot);
        QFETCH(int, mode);
        QFETCH(bool, overrides);
        QFETCH(int, changed);
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const auto eject = [&] {
            if (overrides)
                return tools->eject(QStringLiteral("disk4")).status;
            const ProgramRun run = runProgram(QStringLiteral("setpriv"),
                                              {QStringLiteral("--bounding-set"), QStringLiteral("-dac_override,-dac_read_search,-fowner"),
                                               ToolHarness::toolPath(QStringLiteral("diskutil")), QStringLiteral("--state-dir"),
                                               tools->stateDir(), QStringLiteral("eject"), QStringLiteral("disk4")});
            return run.status;
        };
        const auto leftOnTheFolder = [&] {
            char value[32];
            return ::getxattr(QFile::encodeName(mountPoint).constData(), "user.vault-disktools.mode", value, sizeof value);
        };
        QCOMPARE(::chmod(QFile::encodeName(mountPoint).constData(), mode_t(mode)), 0);
        QCOMPARE(takesFiles(mountPoint), bool(mode & S_IWUSR));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        QVERIFY(takesFiles(mountPoint));
        QVERIFY(keep(mountPoint, "in the vault"));
        const pid_t server = tools->volumeServerOf(QStringLiteral("disk4"));
        QVERIFY(server > 0);

        if (end == QLatin1String("eject")) {
            QCOMPARE(eject(), 0);
        } else {
            if (end == QLatin1String("kill")) {
                QCOMPARE(::kill(server, SIGKILL), 0);
                QTRY_VERIFY(!isMountPoint(mountPoint));
            } else {
                QCOMPARE(QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), mountPoint}), 0);
                QTRY_VERIFY(!isAlive(server));
            }
            QVERIFY(!isMountPoint(mountPoint));
            QVERIFY(!takesFiles(mountPoint));
            QCOMPARE(modeOf(mountPoint) & 0222, mode_t(0));
            if (::geteuid() == 0) {
                if (keepsImmutableFlag(tools->folder(QStringLiteral("probe"))))
                    QVERIFY(!rootWrites(mountPoint));
                else
                    qWarning("the immutable flag is not kept by the test's file system: root's writes not tried");
            }
            QCOMPARE(QDir(mountPoint).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                     QStringList());
            if (reboot) {
                // A reboot empties /run/user/UID, and the records with it.
                QVERIFY(QDir(tools->stateDir()).removeRecursively());
                QVERIFY(QDir().mkpath(tools->stateDir()));
                QCOMPARE(tools->images(), QVariantList());
                QCOMPARE(modeOf(mountPoint) & 0222, mode_t(0));
                if (changed) {
                    setImmutableFlag(mountPoint, false);
                    QCOMPARE(::chmod(QFile::encodeName(mountPoint).constData(), mode_t(changed)), 0);
                    mode = changed;
                }
            } else {
                // A listing sweeps the stale record.
                QCOMPARE(tools->images(), QVariantList());
                QVERIFY(tools->records().isEmpty());
                QCOMPARE(modeOf(mountPoint), mode_t(mode));
            }
        }
        if (!reboot) {
            if (mode & S_IWUSR)
                QVERIFY(takesFiles(mountPoint));
            QVERIFY(rootWrites(mountPoint));
        }

        QCOMPARE(keptAfterAttaching(image, mountPoint), QByteArray("in the vault"));
        QCOMPARE(eject(), 0);
        QCOMPARE(modeOf(mountPoint), mode_t(mode));
        QCOMPARE(leftOnTheFolder(), -1);
        QCOMPARE(errno, ENODATA);
        if (mode & S_IWUSR)
            QVERIFY(takesFiles(mountPoint));
        QVERIFY(rootWrites(mountPoint));
    }

    // A mode kept on the mount folder counts only where the folder's mode is
    // one the tools made from it. An attach cut short before its mount (its
    // tool killed during a long check), then a reboot, leaves the folder
    // open to its owner for the mount: the next attach there gives the kept
    // mode back, not the open one.
    void aModeKeptOnTheMountFolder_data()
    {
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<int>("found");
        QTest::addColumn<int>("givenBack");
        QTest::newRow("left open for the mount") << QByteArray::number(0550) << 0750 << 0550;
        QTest::newRow("not a number") << QByteArray("none") << 0500 << 0500;
    }

    void aModeKeptOnTheMountFolder()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(QByteArray, kept);
        QFETCH(int, found);
        QFETCH(int, givenBack);
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const QByteArray folder = QFile::encodeName(mountPoint);
        QCOMPARE(::chmod(folder.constData(), mode_t(found)), 0);
        QCOMPARE(::setxattr(folder.constData(), "user.vault-disktools.mode", kept.constData(), size_t(kept.size()), 0), 0);
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        QCOMPARE(modeOf(mountPoint), mode_t(givenBack));
    }

    // An eject gives the mode back only to the folder the attach found: one
    // put in its place while nothing was mounted (its parent moved away, as
    // an immutable folder cannot be) keeps its own.
    void aReplacedMountFolderKeepsItsOwnMode()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const QString place = tools->folder(QStringLiteral("place"));
        const QString mountPoint = place + QStringLiteral("/mount");
        QCOMPARE(::mkdir(QFile::encodeName(mountPoint).constData(), 0755), 0);
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        const pid_t server = tools->volumeServerOf(QStringLiteral("disk4"));
        QVERIFY(server > 0);
        QCOMPARE(::kill(server, SIGKILL), 0);
        QTRY_VERIFY(!isMountPoint(mountPoint));

        const QString moved = tools->file(QStringLiteral("place moved"));
        QCOMPARE(::rename(QFile::encodeName(place).constData(), QFile::encodeName(moved).constData()), 0);
        // Its immutable flag would keep the harness from removing it.
        const auto released = qScopeGuard([&] { setImmutableFlag(moved + QStringLiteral("/mount"), false); });
        QCOMPARE(::mkdir(QFile::encodeName(place).constData(), 0755), 0);
        QCOMPARE(::mkdir(QFile::encodeName(mountPoint).constData(), 0700), 0);

        const ProcessResult ejected = tools->eject(QStringLiteral("disk4"));
        QVERIFY2(ejected.status == 0, ejected.stderr.constData());
        QCOMPARE(modeOf(mountPoint), mode_t(0700));
        QCOMPARE(modeOf(moved + QStringLiteral("/mount")) & 0222, mode_t(0));
    }

    // A test ends the volume servers it started whatever its outcome: a
    // harness that goes while the test still holds a file in the vault
    // ends its server all the same, and one whose process ended without
    // letting go (aborted by its time limit, crashed) is cleaned up by its
    // watchdog.
    void harnessEndsItsServersWhateverTheOutcome_data()
    {
        QTest::addColumn<bool>("abandoned");
        QTest::newRow("a file left open in the vault") << false;
        QTest::newRow("the harness abandoned") << true;
    }

    void harnessEndsItsServersWhateverTheOutcome()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(bool, abandoned);
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        const pid_t server = tools->volumeServerOf(QStringLiteral("disk4"));
        QVERIFY(server > 0);
        const QString root = tools->root();
        QFile held(mountPoint + QStringLiteral("/held.txt"));
        QVERIFY(held.open(QIODevice::WriteOnly));

        if (abandoned) {
            held.close();
            tools->abandon();
            QTRY_VERIFY_WITH_TIMEOUT(!isAlive(server), 60000);
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(root), 60000);
        } else {
            tools.reset();
            QVERIFY(!isAlive(server));
            held.close();
        }
        QVERIFY(!isMountPoint(mountPoint));
    }

    void killedDaemonsAreNeverListedAsMounted()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        QVERIFY(keep(mountPoint, "written before the eject"));
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);

        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        QFile unsaved(mountPoint + QStringLiteral("/unsaved.txt"));
        QVERIFY(unsaved.open(QIODevice::WriteOnly));
        unsaved.write("maybe lost");
        unsaved.close();
        const QJsonObject record = tools->records().value(QStringLiteral("disk4"));
        for (const char *daemon : {"blockDaemonPid", "volumeDaemonPid"})
            QVERIFY(::kill(static_cast<pid_t>(record.value(QLatin1String(daemon)).toInteger()), SIGKILL) == 0);

        for (int i = 0; i < 3; ++i) {
            for (const QVariant &listed : tools->images())
                QVERIFY(!volumeEntity(listed.toMap()).contains(QStringLiteral("mount-point")));
        }
        QTRY_COMPARE(tools->images(), QVariantList());
        QTRY_VERIFY(!isMountPoint(mountPoint));

        QCOMPARE(keptAfterAttaching(image, mountPoint), QByteArray("written before the eject"));
        // The check after the crash leaves no empty lost+found behind.
        const QDir lostAndFound(mountPoint + QStringLiteral("/lost+found"));
        QVERIFY(!lostAndFound.exists() || !lostAndFound.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }

    // A volume left damaged beyond what preening repairs (its daemon killed
    // mid-write) is repaired by the next attach, which says so beside its
    // usual output; what was written before stays.
    void attachRepairsWhatPreeningRefuses()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        for (const QString &name : {QStringLiteral("kept.txt"), QStringLiteral("damaged.txt")}) {
            QFile file(mountPoint + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("written before: " + name.toUtf8());
        }
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);

        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        const pid_t server = tools->volumeServerOf(QStringLiteral("disk4"));
        QVERIFY(server > 0);
        QVERIFY(::kill(server, SIGKILL) == 0);
        QTRY_VERIFY(!isMountPoint(mountPoint));
        const ProcessResult ejected = tools->eject(QStringLiteral("disk4"));
        QVERIFY2(ejected.status == 0, ejected.stderr.constData());
        damageBeyondPreening(image);

        const ProcessResult repaired = tools->attach(image, mountPoint, password);
        QVERIFY2(repaired.status == 0, repaired.stderr.constData());
        const QVariantMap output = plistOf(repaired);
        QCOMPARE(output.value(QStringLiteral("volume-repaired")), QVariant(true));
        QVERIFY(output.contains(QStringLiteral("system-entities")));
        QVERIFY2(repaired.stderr.contains("has been repaired"), repaired.stderr.constData());
        QFile kept(mountPoint + QStringLiteral("/kept.txt"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("written before: kept.txt"));
        kept.close();

        // A clean volume attaches without a word of it.
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        const ProcessResult clean = tools->attach(image, mountPoint, password);
        QCOMPARE(clean.status, 0);
        QVERIFY(!plistOf(clean).contains(QStringLiteral("volume-repaired")));
        QCOMPARE(clean.stderr, QByteArray());
    }

    // A grow or an attach's check and repair cut at any point, by a power cut
    // or a kill, leaves a vault that the next attach opens by itself, with
    // what was written before and no lost+found, and a volume that a full
    // check finds nothing wrong with. Every e2fsprogs run of the grow or
    // check is recorded beneath the image: with `stopAfter` the tool is
    // killed once that run has ended; with -1 the states a power cut could
    // leave during each run and between them (parts of its writes, its
    // superblock torn) are attached in turn, every second one unless
    // DISK_TOOL_CUTS=all.
    void aCutGrowOrRepairLeavesAVaultThatAttaches_data()
    {
        QTest::addColumn<CutRun>("cut");
        QTest::addColumn<int>("stopAfter");
        QTest::newRow("grow, power cuts at every step") << CutRun::Grow << -1;
        QTest::newRow("grow, killed after the journal replay") << CutRun::Grow << 0;
        QTest::newRow("grow, killed after its check") << CutRun::Grow << 1;
        QTest::newRow("grow, killed after resize2fs") << CutRun::Grow << 2;
        QTest::newRow("grow, killed after reading the new groups") << CutRun::Grow << 3;
        QTest::newRow("grow, killed before the clean mark") << CutRun::Grow << 4;
        QTest::newRow("repair, power cuts at every step") << CutRun::Repair << -1;
        QTest::newRow("repair, killed after the journal replay") << CutRun::Repair << 0;
        QTest::newRow("repair, killed after preening") << CutRun::Repair << 1;
        QTest::newRow("repair, killed after the repair") << CutRun::Repair << 2;
        QTest::newRow("recovery, killed after the journal replay") << CutRun::Recovery << 0;
        QTest::newRow("recovery, killed after preening") << CutRun::Recovery << 1;
    }

    void aCutGrowOrRepairLeavesAVaultThatAttaches()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(CutRun, cut);
        QFETCH(int, stopAfter);
        const bool growing = cut == CutRun::Grow;
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const QString image = growing ? detachedImageWithData(mountPoint)
                              : cut == CutRun::Repair ? imageNeedingRepair()
                                                      : imageLeftByAKill();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!image.isEmpty());
        const QString file = growing ? QStringLiteral("data.bin") : QStringLiteral("kept.txt");
        const QByteArray content = growing ? QByteArray(3 << 20, 'x') : QByteArray("kept through the repair");
        const qint64 grownSize = 256 << 20;

        const QString snapshots = tools->folder(QStringLiteral("snapshots"));
        QVERIFY(QFile::copy(image, snapshots + QStringLiteral("/initial")));
        const QString helpers = recordingHelpers(image, snapshots, stopAfter);
        const ProcessResult run = growing ? grow(image, grownSize, helpers) : tools->attach(image, mountPoint, password, helpers);
        // A step by its command line, without the volume it names last.
        const auto stepOf = [&](const QString &name) {
            return QString::fromUtf8(wholeFile(snapshots + QLatin1Char('/') + name.section(QLatin1Char('.'), 0, 0) +
                                               QStringLiteral(".step"))).trimmed().section(QLatin1Char(' '), 0, -2);
        };

        // From the full check on, each step begins on a volume marked
        // unclean, with nothing left in its journal, until the last has
        // ended: a cut anywhere in between leaves it for the next attach to
        // check again, not to serve. The journal is replayed before the
        // check: e2fsck replays a journal it finds inside the check, writing
        // the superblock the journal holds, marked clean, before it checks.
        bool checking = false;
        for (const QString &name : recordedImages(snapshots)) {
            if (!name.endsWith(QLatin1String(".before")))
                continue;
            const QString step = stepOf(name);
            checking = checking || step.split(QLatin1Char(' ')).contains(QLatin1String("-f"));
            if (!checking)
                continue;
            const QByteArray superblock = superblockOf(snapshots + QLatin1Char('/') + name);
            QCOMPARE(superblock.size(), 1024);
            QVERIFY2(!(quint8(superblock[0x60]) & 4), qPrintable(step + QStringLiteral(" began with a journal to replay")));
            QVERIFY2((quint8(superblock[0x3A]) & 3) != 1, qPrintable(step + QStringLiteral(" began on a volume marked clean")));
        }

        if (stopAfter >= 0) {
            const QString last = QStringLiteral("%1.after").arg(stopAfter, 2, 10, QLatin1Char('0'));
            QVERIFY2(QFileInfo::exists(snapshots + QLatin1Char('/') + last), qPrintable(QDir(snapshots).entryList().join(' ')));
            QVERIFY2(run.status != 0, run.stderr.constData());
            QVERIFY2(!QFileInfo::exists(snapshots + QStringLiteral("/%1.before").arg(stopAfter + 1, 2, 10, QLatin1Char('0'))),
                     "the tool went on after its kill");
            verifyAttachesByItself(QStringLiteral("killed after ") + stepOf(last), image, file, content);
            if (QTest::currentTestFailed() || !growing)
                return;
            // The next grow finishes what the cut one left.
            const ProcessResult again = grow(image, grownSize);
            QVERIFY2(again.status == 0, again.stderr.constData());
            QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
            struct statvfs volume;
            QVERIFY(::statvfs(QFile::encodeName(mountPoint).constData(), &volume) == 0);
            QVERIFY2(qint64(volume.f_blocks) * qint64(volume.f_frsize) > grownSize - qint64(16 << 20), qPrintable(QString::number(volume.f_blocks)));
            QCOMPARE(fileBytes(QFile::encodeName(mountPoint + QLatin1Char('/') + file)), content);
            QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
            BlockViewOf view(image, tools->folder(QStringLiteral("view")));
            QTRY_VERIFY_WITH_TIMEOUT(view.serves(), 60000);
            QCOMPARE(groupsWithUnwrittenInodeTables(view.volume()), QString());
            return;
        }

        QVERIFY2(run.status == 0, run.stderr.constData());
        QStringList images = recordedImages(snapshots);
        if (growing) {
            // The tool's own last writes, after its last helper.
            QVERIFY(QFile::copy(image, snapshots + QStringLiteral("/final")));
            images.append(QStringLiteral("final"));
        } else {
            QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        }
        QVERIFY2(checking, qPrintable(images.join(QLatin1Char(' '))));
        // Each step ran under the recording: the grow's replay, check,
        // resize2fs, dumpe2fs and debugfs; the repair's replay, preening and
        // repair.
        QVERIFY2(images.size() == (growing ? 12 : 7), qPrintable(images.join(QLatin1Char(' '))));
        const qint64 volumeStart = payloadOffsetOf(image);
        QVERIFY(volumeStart > 0);

        const QString crash = tools->file(QStringLiteral("crash.asif"));
        QSet<QByteArray> tried;
        qsizetype attached = 0;
        for (qsizetype i = 1; i < images.size(); ++i) {
            const QString &from = images[i - 1];
            const QString &to = images[i];
            const QString step = to.endsWith(QLatin1String(".after")) ? QStringLiteral("during ") + stepOf(to)
                                 : from == QLatin1String("initial") ? QStringLiteral("before ") + stepOf(to)
                                 : to == QLatin1String("final")     ? QStringLiteral("after ") + stepOf(from)
                                                                    : QStringLiteral("after ") + stepOf(from) +
                                                                      QStringLiteral(", before ") + stepOf(to);
            QByteArray before = wholeFile(snapshots + QLatin1Char('/') + from);
            QByteArray after = wholeFile(snapshots + QLatin1Char('/') + to);
            QVERIFY(!before.isEmpty() && !after.isEmpty());
            const qsizetype size = std::max(before.size(), after.size());
            before.resize(size, '\0');
            after.resize(size, '\0');
            for (const CrashState &state : crashStatesOf(step, before, after, volumeStart)) {
                const QByteArray image = crashImage(before, after, state, volumeStart);
                const QByteArray hash = QCryptographicHash::hash(image, QCryptographicHash::Sha1);
                if (tried.contains(hash))
                    continue;
                tried.insert(hash);
                if (!attachesCrashState(tried.size() - 1))
                    continue;
                QFile written(crash);
                QVERIFY(written.open(QIODevice::WriteOnly | QIODevice::Truncate) && written.write(image) == image.size());
                written.close();
                verifyAttachesByItself(state.name, crash, file, content);
                if (QTest::currentTestFailed())
                    return;
                ++attached;
            }
        }
        qInfo("%lld of %lld crash states attached by themselves", qlonglong(attached), qlonglong(tried.size()));
        QVERIFY2(tried.size() >= (growing ? 15 : 6), qPrintable(QString::number(tried.size())));
    }

    // A volume the server refuses (it exits asking for a check) gets a full
    // check at attach, not preening alone, which trusts a clean mark: a
    // clean volume with one wrong bitmap checksum is mended and attached,
    // as is an unclean one.
    void attachMendsWhatTheServerRefuses_data()
    {
        QTest::addColumn<QByteArray>("damage"); // debugfs requests
        QTest::newRow("clean, a wrong block bitmap checksum")
            << QByteArray("set_bg 0 block_bitmap_csum 0x1234\nset_bg 0 checksum calc\n");
        QTest::newRow("clean, a wrong inode bitmap checksum")
            << QByteArray("set_bg 0 inode_bitmap_csum 0x1234\nset_bg 0 checksum calc\n");
        QTest::newRow("unclean, a wrong block bitmap checksum")
            << QByteArray("set_bg 0 block_bitmap_csum 0x1234\nset_bg 0 checksum calc\nssv state 0\n");
    }

    void attachMendsWhatTheServerRefuses()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(QByteArray, damage);
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const QString image = detachedImageWithData(mountPoint);
        QVERIFY(!image.isEmpty());
        const bool clean = !damage.contains("state");
        {
            BlockViewOf view(image, tools->folder(QStringLiteral("view")));
            QTRY_VERIFY_WITH_TIMEOUT(view.serves(), 60000);
            const ProgramRun damaged = runProgram(systemProgram(QStringLiteral("debugfs")),
                                                  {QStringLiteral("-w"), QStringLiteral("-f"), QStringLiteral("-"), view.volume()}, damage);
            QCOMPARE(damaged.status, 0);
            // The damage is there, behind the mark the row names.
            const ProgramRun found = runProgram(systemProgram(QStringLiteral("e2fsck")), {QStringLiteral("-fn"), view.volume()});
            QVERIFY2(found.status == 4, found.out.constData());
        }
        QCOMPARE(closedCleanly(image), clean);

        const ProcessResult attached = tools->attach(image, mountPoint, password);
        QVERIFY2(attached.status == 0, attached.stderr.constData());
        QCOMPARE(QFileInfo(mountPoint + QStringLiteral("/data.bin")).size(), qint64(3 << 20));
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        BlockViewOf view(image, tools->folder(QStringLiteral("view")));
        QTRY_VERIFY_WITH_TIMEOUT(view.serves(), 60000);
        const ProgramRun checked = runProgram(systemProgram(QStringLiteral("e2fsck")), {QStringLiteral("-fn"), view.volume()});
        QVERIFY2(checked.status == 0, checked.out.constData());
    }

    // A repair puts into lost+found only what has no other place, and makes
    // lost+found only for it: a file no folder names is taken in there with
    // its content; damage that needs no lost+found leaves none behind.
    void repairMakesLostAndFoundOnlyForWhatItTakesIn_data()
    {
        QTest::addColumn<QByteArray>("damage"); // debugfs requests, on a volume left unclean
        QTest::addColumn<QByteArray>("takenIn"); // the content of lost+found's one file, or nothing
        QTest::newRow("an inode of no known type") << QByteArray("sif damaged.txt mode 0\n") << QByteArray();
        QTest::newRow("a file no folder names") << QByteArray("unlink damaged.txt\n") << QByteArray("damaged soon");
    }

    void repairMakesLostAndFoundOnlyForWhatItTakesIn()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(QByteArray, damage);
        QFETCH(QByteArray, takenIn);
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        QVERIFY(keep(mountPoint, "kept"));
        QVERIFY(writeWhole(QFile::encodeName(mountPoint) + "/damaged.txt", "damaged soon", true));
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        {
            BlockViewOf view(image, tools->folder(QStringLiteral("view")));
            QTRY_VERIFY_WITH_TIMEOUT(view.serves(), 60000);
            const ProgramRun damaged = runProgram(systemProgram(QStringLiteral("debugfs")),
                                                  {QStringLiteral("-w"), QStringLiteral("-f"), QStringLiteral("-"), view.volume()},
                                                  damage + "ssv state 0\n");
            QCOMPARE(damaged.status, 0);
        }

        const ProcessResult repaired = tools->attach(image, mountPoint, password);
        QVERIFY2(repaired.status == 0, repaired.stderr.constData());
        QCOMPARE(plistOf(repaired).value(QStringLiteral("volume-repaired")), QVariant(true));
        QCOMPARE(fileBytes(QFile::encodeName(mountPoint) + "/kept.txt"), QByteArray("kept"));
        QVERIFY(!QFileInfo::exists(mountPoint + QStringLiteral("/damaged.txt")));
        const QDir lostAndFound(mountPoint + QStringLiteral("/lost+found"));
        if (takenIn.isEmpty()) {
            QVERIFY(!lostAndFound.exists());
        } else {
            const QStringList found = lostAndFound.entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
            QCOMPARE(found.size(), 1);
            QCOMPARE(fileBytes(QFile::encodeName(lostAndFound.filePath(found.first()))), takenIn);
        }
    }

    // A repair stopped half-way (the machine shutting down, a kill) does not
    // say that the volume cannot be repaired: the next attach repairs it.
    void aRepairStoppedHalfWaySaysSo()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        QVERIFY(writeWhole(QFile::encodeName(mountPoint) + "/damaged.txt", "soon damaged", true));
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        damageBeyondPreening(image);

        // The full check dies the moment it starts.
        const ProcessResult stopped =
            tools->attach(image, mountPoint, password,
                          wrappedStep(QStringLiteral("e2fsck"), "case \" $* \" in *\" -y \"*) kill -KILL $$;; esac"));
        QVERIFY(stopped.status > 0);
        QVERIFY2(stopped.stderr.contains("stopped before it finished"), stopped.stderr.constData());
        QVERIFY2(!stopped.stderr.contains("could not be repaired"), stopped.stderr.constData());

        // With the real check, the next attach repairs it.
        const ProcessResult repaired = tools->attach(image, mountPoint, password);
        QVERIFY2(repaired.status == 0, repaired.stderr.constData());
        QCOMPARE(plistOf(repaired).value(QStringLiteral("volume-repaired")), QVariant(true));
    }

    void changesThePasswordOnly()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const QStringList chpass{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                                 QStringLiteral("chpass"), image};
        const ProcessResult wrongOld = tools->run(QStringLiteral("diskutil"), chpass, "not it\nnew password");
        QCOMPARE(wrongOld.status, 1);
        QVERIFY2(wrongOld.stderr.toLower().contains("incorrect passphrase"), wrongOld.stderr.constData());

        const ProcessResult changed = tools->run(QStringLiteral("diskutil"), chpass, password + "\nnew password");
        QVERIFY2(changed.status == 0, changed.stderr.constData());

        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const ProcessResult old = tools->attach(image, mountPoint, password);
        QCOMPARE(old.status, 1);
        QVERIFY(old.stderr.toLower().contains("incorrect passphrase"));
        const ProcessResult opened = tools->attach(image, mountPoint, "new password");
        QVERIFY2(opened.status == 0, opened.stderr.constData());
    }

    // Whatever core-file limit the caller has, every helper that holds the
    // password, the key or the volume runs without one, and the processes
    // holding the key are closed to other processes of the user.
    void daemonsAndHelpersWriteNoCoreFiles()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const CoreLimit generous(64 << 20);
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        QVERIFY2(attached.status == 0, attached.stderr.constData());
        const QJsonObject record = tools->records().value(QStringLiteral("disk4"));
        const qint64 blockDaemon = record.value(QStringLiteral("blockDaemonPid")).toInteger();
        const qint64 volumeDaemon = record.value(QStringLiteral("volumeDaemonPid")).toInteger();
        for (const qint64 daemon : {blockDaemon, volumeDaemon})
            QCOMPARE(coreLimitOf(daemon), QStringLiteral("0 0"));
        QVERIFY(!isDumpable(blockDaemon));
        // The volume's server decrypts the image: it holds the key too.
        QVERIFY(!isDumpable(volumeDaemon));
        // The probe itself: an ordinary process of ours stays readable.
        QProcess ordinary;
        ordinary.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(ordinary.waitForStarted());
        QVERIFY(isDumpable(ordinary.processId()));
        ordinary.kill();
        ordinary.waitForFinished();
    }

    // A password change asked to stop half-way finishes, and the tool
    // reports what the header then says: an interrupted change must not be
    // reported as failed and then take effect.
    void passwordChangeFinishesWhenAskedToStop_data()
    {
        QTest::addColumn<int>("signal");
        // A terminal's Ctrl+C or hang-up reaches the whole process group.
        QTest::addColumn<bool>("toGroup");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("SIGINT to the group") << int(SIGINT) << true;
        QTest::newRow("SIGHUP to the group") << int(SIGHUP) << true;
    }

    void passwordChangeFinishesWhenAskedToStop()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(int, signal);
        QFETCH(bool, toGroup);
        const CoreLimit generous(64 << 20);
        const QString image = freshImage();
        // A key derivation of about a second for the new key slot: long
        // enough to be interrupted.
        QProcess change;
        change.setChildProcessModifier([] { ::setpgid(0, 0); });
        change.start(ToolHarness::toolPath(QStringLiteral("diskutil")),
                     {QStringLiteral("--state-dir"), tools->stateDir(), QStringLiteral("--kdf-iterations"),
                      QStringLiteral("2000000"), QStringLiteral("image"), QStringLiteral("--stdinpassphrase"),
                      QStringLiteral("--plist"), QStringLiteral("chpass"), image});
        QVERIFY(change.waitForStarted());
        change.write(password + "\nnew password");
        change.closeWriteChannel();
        qint64 helper = 0;
        QTRY_VERIFY_WITH_TIMEOUT((helper = childNamed(change.processId(), QStringLiteral("cryptsetup"))) != 0, 10000);
        // The tool and its helper both hold the passwords.
        QVERIFY(!isDumpable(change.processId()));
        QCOMPARE(coreLimitOf(helper), QStringLiteral("0 0"));

        QVERIFY(::kill(toGroup ? -pid_t(change.processId()) : pid_t(change.processId()), signal) == 0);
        QVERIFY(change.waitForFinished(30000));
        QCOMPARE(change.exitStatus(), QProcess::NormalExit);
        QVERIFY2(change.exitCode() == 0, change.readAllStandardError().constData());
        QVERIFY(change.readAllStandardOutput().contains("<key>Image Path</key>"));
        QVERIFY(!isAlive(helper));

        const QStringList limits{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                                 QStringLiteral("resize"), image};
        QCOMPARE(tools->run(QStringLiteral("diskutil"), limits, "new password").status, 0);
        QCOMPARE(tools->run(QStringLiteral("diskutil"), limits, password).status, 1);
    }

    // Two changes of the same password at once: one is refused, and the
    // password of the one that reports success is the one that opens.
    void twoPasswordChangesAtOnceAgreeWithTheImage()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const auto start = [&](QProcess &change, const QByteArray &newPassword) {
            // A key derivation of about a second for the new key slot: the
            // second change starts while the first one works.
            change.start(ToolHarness::toolPath(QStringLiteral("diskutil")),
                         {QStringLiteral("--state-dir"), tools->stateDir(), QStringLiteral("--kdf-iterations"),
                          QStringLiteral("2000000"), QStringLiteral("image"), QStringLiteral("--stdinpassphrase"),
                          QStringLiteral("--plist"), QStringLiteral("chpass"), image});
            change.write(password + "\n" + newPassword);
            change.closeWriteChannel();
        };
        QProcess first;
        start(first, "first new");
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(childNamed(first.processId(), QStringLiteral("cryptsetup")) != 0, 10000);
        QProcess second;
        start(second, "second new");
        QVERIFY(second.waitForFinished(60000));
        QVERIFY(first.waitForFinished(60000));

        const bool firstChanged = first.exitStatus() == QProcess::NormalExit && first.exitCode() == 0;
        const bool secondChanged = second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0;
        QVERIFY2(firstChanged != secondChanged, second.readAllStandardError().constData());
        const QStringList limits{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                                 QStringLiteral("resize"), image};
        QCOMPARE(tools->run(QStringLiteral("diskutil"), limits, firstChanged ? "first new" : "second new").status, 0);
        QCOMPARE(tools->run(QStringLiteral("diskutil"), limits, firstChanged ? "second new" : "first new").status, 1);
        QCOMPARE(tools->run(QStringLiteral("diskutil"), limits, password).status, 1);
        // The change keeps nothing of its claim on the image.
        QVERIFY(tools->records().isEmpty());
    }

    // The password of an attached image may change (its view holds the key).
    void attachedImageChangesItsPassword()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        const ProcessResult changed = tools->run(
            QStringLiteral("diskutil"),
            {QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"), QStringLiteral("chpass"), image},
            password + "\nnew password");
        QVERIFY2(changed.status == 0, changed.stderr.constData());
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        QCOMPARE(tools->attach(image, mountPoint, "new password").status, 0);
    }

    // Each step that changes the volume of a resize runs to its end when the
    // tool is asked to stop as it starts (the runner's time limit, a
    // terminal's Ctrl+C): the image is never left grown around a volume that
    // is not, or a volume resized half-way.
    void resizeFinishesWhenAskedToStop_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("request");
        QTest::newRow("SIGTERM as the check starts") << "e2fsck" << "kill -TERM $PPID";
        QTest::newRow("SIGTERM as the resize starts") << "resize2fs" << "kill -TERM $PPID";
        QTest::newRow("SIGINT to the group as the resize starts") << "resize2fs" << "kill -INT -$PPID";
    }

    void resizeFinishesWhenAskedToStop()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(QString, step);
        QFETCH(QString, request);
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const QString image = detachedImageWithData(mountPoint);
        QVERIFY(!image.isEmpty());

        // The step itself asks the tool to stop the moment it starts; a
        // request that reaches no one fails the step, and so the row.
        const ProcessResult resized = resizeWithWrappedStep(image, 128 << 20, step, request.toUtf8() + " || exit 99", {});
        QVERIFY2(resized.status == 0, resized.stderr.constData());
        QVERIFY(tools->records().isEmpty());

        QCOMPARE(QFileInfo(image).size(), qint64(128 << 20));
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        QVERIFY2(attached.status == 0, attached.stderr.constData());
        struct statvfs volume;
        QVERIFY(::statvfs(QFile::encodeName(mountPoint).constData(), &volume) == 0);
        QVERIFY2(qint64(volume.f_blocks) * qint64(volume.f_frsize) > qint64(120 << 20), qPrintable(QString::number(volume.f_blocks)));
        QCOMPARE(QFileInfo(mountPoint + QStringLiteral("/data.bin")).size(), qint64(3 << 20));
    }

    // The block view a resize works through ends under one of its steps:
    // the resize says so, not what its helper made of it (damage it could
    // not repair, a connection aborted), and once the volume has grown, that
    // it has, and what is left to do; the next resize does it. A helper that
    // fails by itself is quoted by its reason, not its banner.
    void resizeFailuresGiveTheirReason_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QByteArray>("before"); // shell lines around the step
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<qint64>("sizeAfter");
        // The tool's block view (its child) is killed, and gone.
        const QByteArray killView =
            "for child in $(cat /proc/$PPID/task/*/children); do\n"
            "  if [ \"$(cat /proc/$child/comm)\" = vault-blockd ]; then kill -KILL $child;\n"
            "    while [ -e /proc/$child ] && [ \"$(cut -d' ' -f3 /proc/$child/stat)\" != Z ]; do sleep 0.01; done; fi\n"
            "done";
        const QByteArray ended = "the program that decrypts the image (vault-blockd) ended unexpectedly";
        QTest::newRow("the view ends as the check starts")
            << "e2fsck" << killView << QByteArray() << "Error: the volume could not be checked: " + ended + "\n"
            << qint64(64 << 20);
        QTest::newRow("the view ends as the resize starts")
            << "resize2fs" << killView << QByteArray() << "Error: the volume could not be resized: " + ended + "\n"
            << qint64(384 << 20);
        QTest::newRow("the view ends once the volume has grown")
            << "resize2fs" << QByteArray() << killView
            << "Error: the volume has grown, but preparing its new space failed (" + ended + "); grow it again to finish\n"
            << qint64(384 << 20);
        QTest::newRow("the resize fails by itself")
            << "resize2fs"
            << QByteArray("echo 'resize2fs 1.47.0 (5-Feb-2023)' >&2\n"
                          "echo 'resize2fs: Operation not supported while trying to resize' >&2\nexit 1")
            << QByteArray() << QByteArray("Error: the volume could not be resized: resize2fs: Operation not supported while trying to resize\n")
            << qint64(384 << 20);
    }

    void resizeFailuresGiveTheirReason()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(QString, step);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(QByteArray, message);
        QFETCH(qint64, sizeAfter);
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const QString image = detachedImageWithData(mountPoint);
        QVERIFY(!image.isEmpty());

        const ProcessResult failed = resizeWithWrappedStep(image, 384 << 20, step, before, after);
        QCOMPARE(failed.status, 1);
        QCOMPARE(failed.stderr, message);
        QCOMPARE(QFileInfo(image).size(), sizeAfter);
        QVERIFY(tools->records().isEmpty());

        const ProcessResult finished = tools->run(QStringLiteral("diskutil"),
                                                  {QStringLiteral("image"), QStringLiteral("--stdinpassphrase"),
                                                   QStringLiteral("resize"), QStringLiteral("--size"),
                                                   QString::number(384 << 20), image},
                                                  password);
        QVERIFY2(finished.status == 0, finished.stderr.constData());
        {
            BlockViewOf view(image, tools->folder(QStringLiteral("view")));
            QTRY_VERIFY(view.serves());
            QCOMPARE(groupsWithUnwrittenInodeTables(view.volume()), QString());
        }
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        QCOMPARE(QFileInfo(mountPoint + QStringLiteral("/data.bin")).size(), qint64(3 << 20));
    }

    // A grow stopped once the volume has grown leaves its new inode tables to
    // the next grow; the vault is used in between, and once the first group's
    // inodes run out, new files take theirs in the new group. The grow that
    // finishes writes only what no file ever used: every file reads back.
    void finishingAGrowKeepsTheFilesSavedSince()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const qint64 grownSize = 192 << 20; // a second group, of inodes as many as the first
        const ProcessResult stopped = resizeWithWrappedStep(image, grownSize, QStringLiteral("dumpe2fs"), "exit 1", {});
        QCOMPARE(stopped.status, 1);
        QVERIFY2(stopped.stderr.contains("grow it again to finish"), stopped.stderr.constData());

        // More files than the first group holds inodes (15,872 on a 64 MiB
        // vault), in folders of a few hundred, each holding its own name.
        constexpr int fileCount = 16500;
        constexpr int perFolder = 500;
        const auto pathOf = [&](int i) {
            return QFile::encodeName(mountPoint) + "/" + QByteArray::number(i / perFolder) + "/" + QByteArray::number(i);
        };
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        QVERIFY2(attached.status == 0, attached.stderr.constData());
        for (int i = 0; i < fileCount; ++i) {
            if (i % perFolder == 0)
                QVERIFY(::mkdir((QFile::encodeName(mountPoint) + "/" + QByteArray::number(i / perFolder)).constData(), 0755) == 0);
            QVERIFY2(writeWhole(pathOf(i), QByteArray::number(i), false), pathOf(i).constData());
        }
        // The test stands only if files landed in the new group.
        const QByteArray superblock = superblockOf(image);
        QCOMPARE(superblock.size(), 1024);
        const quint32 inodesPerGroup = qFromLittleEndian<quint32>(superblock.constData() + 0x28);
        struct stat last {};
        QVERIFY(::stat(pathOf(fileCount - 1).constData(), &last) == 0);
        QVERIFY2(inodesPerGroup > 0 && last.st_ino > inodesPerGroup, qPrintable(QString::number(last.st_ino)));
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);

        const ProcessResult finished = grow(image, grownSize);
        QVERIFY2(finished.status == 0, finished.stderr.constData());
        {
            BlockViewOf view(image, tools->folder(QStringLiteral("view")));
            QTRY_VERIFY_WITH_TIMEOUT(view.serves(), 60000);
            QCOMPARE(groupsWithUnwrittenInodeTables(view.volume()), QString());
        }
        const ProcessResult again = tools->attach(image, mountPoint, password);
        QVERIFY2(again.status == 0, again.stderr.constData());
        QVERIFY2(!plistOf(again).contains(QStringLiteral("volume-repaired")), again.stderr.constData());
        QStringList lost;
        for (int i = 0; i < fileCount; ++i) {
            if (fileBytes(pathOf(i)) != QByteArray::number(i))
                lost.append(QString::number(i));
        }
        QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("%1 of %2 files lost, among them %3")
                                                .arg(lost.size())
                                                .arg(fileCount)
                                                .arg(lost.mid(0, 10).join(QStringLiteral(", ")))));
    }

    // A volume made elsewhere without group checksums has no mark of which
    // inodes were ever used, nor of which tables are written (resize2fs
    // writes them itself there): its grow writes no inode table.
    void growKeepsTheFilesOfVolumesWithoutGroupChecksums()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const QString image = detachedImageWithData(mountPoint);
        QVERIFY(!image.isEmpty());
        {
            BlockViewOf view(image, tools->folder(QStringLiteral("view")));
            QTRY_VERIFY_WITH_TIMEOUT(view.serves(), 60000);
            // tune2fs takes checksums away only from a volume just checked.
            const ProgramRun checked = runProgram(systemProgram(QStringLiteral("e2fsck")), {QStringLiteral("-fp"), view.volume()});
            QVERIFY2(checked.status == 0 || checked.status == 1, checked.out.constData());
            const ProgramRun changed = runProgram(systemProgram(QStringLiteral("tune2fs")),
                                                  {QStringLiteral("-O"), QStringLiteral("^metadata_csum,^uninit_bg"), view.volume()});
            QVERIFY2(changed.status == 0, changed.out + changed.err);
            const ProgramRun features = runProgram(systemProgram(QStringLiteral("dumpe2fs")), {QStringLiteral("-h"), view.volume()});
            QVERIFY2(!features.out.contains("metadata_csum") && !features.out.contains("uninit_bg"), features.out.constData());
        }
        const ProcessResult grown = grow(image, 192 << 20);
        QVERIFY2(grown.status == 0, grown.stderr.constData());
        const ProcessResult attached = tools->attach(image, mountPoint, password);
        QVERIFY2(attached.status == 0, attached.stderr.constData());
        QCOMPARE(fileBytes(QFile::encodeName(mountPoint) + "/data.bin"), QByteArray(3 << 20, 'x'));
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);
        // Every inode a check reads there, the new groups' included, is one
        // that was written.
        BlockViewOf view(image, tools->folder(QStringLiteral("grown view")));
        QTRY_VERIFY_WITH_TIMEOUT(view.serves(), 60000);
        const ProgramRun checked = runProgram(systemProgram(QStringLiteral("e2fsck")), {QStringLiteral("-fn"), view.volume()});
        QVERIFY2(checked.status == 0, checked.out.constData());
    }

    // A creation holds its image locked while it runs: whoever clears away
    // images that killed runs left behind leaves it alone.
    void creationHoldsItsImageLocked()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString folder = tools->folder(QStringLiteral("new"));
        const QString image = folder + QStringLiteral("/.vault-creating-")
            + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".asif");
        const QString seen = tools->file(QStringLiteral("seen"));
        const QString wrappers = wrappedStep(QStringLiteral("mkfs.ext4"), "if flock -n -x '" + image.toUtf8()
                                                 + "' true; then echo free; else echo held; fi > '" + seen.toUtf8() + "'");
        const ProcessResult created = tools->create(image, password, 32 << 20, QStringLiteral("V"), wrappers);
        QVERIFY2(created.status == 0, created.stderr.constData());
        QFile result(seen);
        QVERIFY(result.open(QIODevice::ReadOnly));
        QCOMPARE(result.readAll(), QByteArray("held\n"));
    }

    // Nothing on a new or grown volume lies in sectors never written, which
    // decrypt to random bytes.
    void volumesHaveEveryInodeTableWritten()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = tools->file(QStringLiteral("new.asif"));
        QCOMPARE(tools->create(image, password, 64 << 20).status, 0);
        {
            BlockViewOf view(image, tools->folder(QStringLiteral("view")));
            QTRY_VERIFY(view.serves());
            QCOMPARE(groupsWithUnwrittenInodeTables(view.volume()), QString());
        }

        const ProcessResult grown = tools->run(QStringLiteral("diskutil"),
                                               {QStringLiteral("image"), QStringLiteral("--stdinpassphrase"),
                                                QStringLiteral("resize"), QStringLiteral("--size"),
                                                QString::number(256 << 20), image},
                                               password);
        QVERIFY2(grown.status == 0, grown.stderr.constData());
        BlockViewOf view(image, tools->folder(QStringLiteral("grown view")));
        QTRY_VERIFY(view.serves());
        QCOMPARE(groupsWithUnwrittenInodeTables(view.volume()), QString());
    }

    void resizeGrowsTheVolume()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString image = freshImage();
        const QStringList limitsLine{QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("--plist"),
                                     QStringLiteral("resize"), image};
        const ProcessResult wrong = tools->run(QStringLiteral("diskutil"), limitsLine, "nope");
        QCOMPARE(wrong.status, 1);
        QVERIFY(wrong.stderr.toLower().contains("incorrect passphrase"));

        struct statvfs host;
        QVERIFY(::statvfs(QFile::encodeName(tools->file(QString())).constData(), &host) == 0);
        const qint64 hostFree = qint64(host.f_bavail) * qint64(host.f_frsize);
        const QVariantMap limits = plistOf(tools->run(QStringLiteral("diskutil"), limitsLine, password));
        QCOMPARE(PropertyList::integer(limits.value(QStringLiteral("current"))), std::optional<qint64>(64 << 20));
        QCOMPARE(PropertyList::integer(limits.value(QStringLiteral("min"))), std::optional<qint64>(64 << 20));
        const qint64 maximum = PropertyList::integer(limits.value(QStringLiteral("max"))).value_or(0);
        QVERIFY2(qAbs(maximum - (qint64(64 << 20) + hostFree)) < qint64(256 << 20), qPrintable(QString::number(maximum)));

        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        struct statvfs before;
        QVERIFY(::statvfs(QFile::encodeName(mountPoint).constData(), &before) == 0);
        QFile file(mountPoint + QStringLiteral("/data.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(3 << 20, 'x'));
        file.close();

        const auto resize = [&](qint64 size) {
            return tools->run(QStringLiteral("diskutil"),
                              {QStringLiteral("image"), QStringLiteral("--stdinpassphrase"), QStringLiteral("resize"),
                               QStringLiteral("--size"), QString::number(size), image},
                              password);
        };
        const ProcessResult whileAttached = resize(128 << 20);
        QCOMPARE(whileAttached.status, 1);
        QVERIFY2(whileAttached.stderr.toLower().contains("resource busy"), whileAttached.stderr.constData());
        QCOMPARE(QFileInfo(image).size(), qint64(64 << 20));
        QCOMPARE(tools->eject(QStringLiteral("disk4")).status, 0);

        const ProcessResult shrink = resize(32 << 20);
        QCOMPARE(shrink.status, 1);
        QVERIFY2(shrink.stderr.startsWith("Error: an image can only grow"), shrink.stderr.constData());

        const ProcessResult grown = resize(128 << 20);
        QVERIFY2(grown.status == 0, grown.stderr.constData());
        QCOMPARE(QFileInfo(image).size(), qint64(128 << 20));
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        struct statvfs after;
        QVERIFY(::statvfs(QFile::encodeName(mountPoint).constData(), &after) == 0);
        const qint64 gained = qint64(after.f_blocks) * after.f_frsize - qint64(before.f_blocks) * before.f_frsize;
        QVERIFY2(gained >= qint64(60 << 20) && gained <= qint64(64 << 20), qPrintable(QString::number(gained)));
        QCOMPARE(QFileInfo(mountPoint + QStringLiteral("/data.bin")).size(), qint64(3 << 20));
    }

    // A full check runs again while it leaves errors, a few times at most;
    // not when it could not do its work, which another pass would not
    // change. Its own status 128 (a library it could not load) is a failure
    // of the check, not a check that was stopped.
    void fullCheckRunsAgainOnlyWhileErrorsAreLeft_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("runs");
        QTest::newRow("errors left") << 4 << 3;
        QTest::newRow("an operational error") << 8 << 1;
        QTest::newRow("errors left and an operational error") << 12 << 1;
        QTest::newRow("a library it could not load") << 128 << 1;
    }

    void fullCheckRunsAgainOnlyWhileErrorsAreLeft()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        QFETCH(int, status);
        QFETCH(int, runs);
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const QString image = detachedImageWithData(mountPoint);
        QVERIFY(!image.isEmpty());

        // Preening finds errors; each full check answers `status` and
        // repairs nothing.
        const QString fullChecks = tools->file(QStringLiteral("full checks"));
        const QByteArray standIn = "case \" $* \" in *\" -y \"*) echo pass >> '" + fullChecks.toUtf8() +
                                   "'; echo 'e2fsck: stand-in failure' >&2; exit " + QByteArray::number(status) +
                                   ";; esac\nexit 4";
        const ProcessResult resized = resizeWithWrappedStep(image, 128 << 20, QStringLiteral("e2fsck"), standIn, {});
        QCOMPARE(resized.status, 1);
        QCOMPARE(resized.stderr,
                 QByteArray("Error: the volume has errors that could not be repaired (e2fsck -f): e2fsck: stand-in failure\n"));
        QFile passes(fullChecks);
        QVERIFY(passes.open(QIODevice::ReadOnly));
        QCOMPARE(passes.readAll().count("pass\n"), runs);
        QCOMPARE(QFileInfo(image).size(), qint64(64 << 20));
        QVERIFY(tools->records().isEmpty());
    }

    // A block view still in use once a resize has written all it had to is
    // reported as busy: the volume has its new size, and nothing is left
    // for another resize to do.
    void resizeWhoseViewStaysBusyIsComplete()
    {
        REQUIRE_TOOLS_AND_TEMPLATE();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        const QString image = detachedImageWithData(mountPoint);
        QVERIFY(!image.isEmpty());

        // The last step (debugfs marking the new inode tables written)
        // leaves a program behind that holds the volume file open.
        const QString holders = tools->file(QStringLiteral("holders"));
        const auto endHolders = [&holders] {
            QFile pids(holders);
            if (pids.open(QIODevice::ReadOnly))
                for (const QByteArray &pid : pids.readAll().split('\n'))
                    if (pid.toInt() > 0)
                        ::kill(pid.toInt(), SIGKILL);
        };
        auto holdersEnd = qScopeGuard(endHolders);
        const QByteArray holdVolume = "case \" $* \" in *\" -f \"*)\n"
                                      "  for volume; do :; done\n"
                                      "  sleep 300 3<\"$volume\" </dev/null >/dev/null 2>&1 &\n"
                                      "  echo $! >> '" + holders.toUtf8() + "';;\n"
                                      "esac";
        const ProcessResult resized = resizeWithWrappedStep(image, 384 << 20, QStringLiteral("debugfs"), {}, holdVolume);
        QCOMPARE(resized.status, 1);
        QVERIFY2(resized.stderr.startsWith("Error: the decrypted block view is in use (resource busy): "), resized.stderr.constData());
        QVERIFY2(!resized.stderr.contains("grow it again"), resized.stderr.constData());
        QVERIFY(QFileInfo::exists(holders));
        QCOMPARE(QFileInfo(image).size(), qint64(384 << 20));
        QVERIFY(tools->records().isEmpty());
        holdersEnd.dismiss();
        endHolders();

        {
            BlockViewOf view(image, tools->folder(QStringLiteral("view")));
            QTRY_VERIFY(view.serves());
            QCOMPARE(groupsWithUnwrittenInodeTables(view.volume()), QString());
        }
        QCOMPARE(tools->attach(image, mountPoint, password).status, 0);
        QCOMPARE(QFileInfo(mountPoint + QStringLiteral("/data.bin")).size(), qint64(3 << 20));
    }
};

QTEST_GUILESS_MAIN(tst_DiskTool)
#include "tst_DiskTool.moc"
