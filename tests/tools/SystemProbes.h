#pragma once

// What the tools' tests ask of the system around the tools: a program's run,
// a file read or written whole, whether a folder is in the mount table and
// who else holds a copy of a mount, whether a process lives.

#include "support/ProcessorTime.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

struct ProgramRun {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end with `input` on its standard input; a crash or a
// program that does not start has status -1.
inline ProgramRun runProgram(const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted())
        return {};
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(120000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

// A file's bytes, read to its end (a failed read shows as fewer bytes), or a
// text saying why it could not be opened.
inline QByteArray fileBytes(const QByteArray &path)
{
    QByteArray bytes;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<cannot open: " + QByteArray(std::strerror(errno)) + ">";
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        bytes.append(buffer, got);
    }
    ::close(fd);
    return bytes;
}

// Writes `bytes` as the whole of the file at `path`, synced to its disk when
// `sync`.
inline bool writeWhole(const QByteArray &path, const QByteArray &bytes, bool sync)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    if (ok && sync)
        ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Whether the mount table lists `path` exactly as given (the tests' folders
// are canonical): a mount whose daemon died still counts until it is gone.
inline bool isMountPoint(const QString &path)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray escaped = QFile::encodeName(path).replace(' ', "\\040");
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields[4] == escaped)
            return true;
    }
    return false;
}

// The processes in other mount namespaces whose copy of the mount table
// still lists `path`, one per namespace, as "PID (program)": such a copy
// keeps a FUSE server running, or the kernel's ext4 on its image, after our
// own unmount.
inline QStringList mountHolders(const QString &path)
{
    const QByteArray escaped = ' ' + QFile::encodeName(path).replace(' ', "\\040") + ' ';
    const QString ours = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/mnt"));
    QStringList seen;
    QStringList holders;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const QString space = QFile::symLinkTarget(QStringLiteral("/proc/%1/ns/mnt").arg(pid));
        if (pid.toLongLong() <= 0 || space.isEmpty() || space == ours || seen.contains(space))
            continue;
        seen << space;
        QFile table(QStringLiteral("/proc/%1/mountinfo").arg(pid));
        QFile program(QStringLiteral("/proc/%1/comm").arg(pid));
        if (table.open(QIODevice::ReadOnly) && table.readAll().contains(escaped) && program.open(QIODevice::ReadOnly))
            holders << QStringLiteral("%1 (%2)").arg(pid, QString::fromUtf8(program.readAll().trimmed()));
    }
    return holders;
}

// Unmounts the kernel's file system at `at` and waits until the kernel has
// let go of the loop device beneath it, and so has written its last changes
// to the file: while another mount namespace holds a copy of the mount, the
// umount returns at once and the file system lives on. False, with the
// holders named, when it did not within `timeout` ms.
inline bool unmountKernelVolume(const QString &at, int timeout = 60000)
{
    QByteArray device;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    const QByteArray escaped = QFile::encodeName(at).replace(' ', "\\040");
    if (table.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            const qsizetype separator = fields.indexOf("-");
            if (fields.size() > 4 && fields[4] == escaped && separator > 0 && separator + 2 < fields.size())
                device = fields[separator + 2];
        }
    }
    const QString backing = QStringLiteral("/sys/block/%1/loop/backing_file").arg(QFile::decodeName(device.mid(device.lastIndexOf('/') + 1)));
    const auto backingFile = [&backing] {
        QFile file(backing);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray file = device.startsWith("/dev/loop") ? backingFile() : QByteArray();
    if (QProcess::execute(QStringLiteral("umount"), {at}) != 0)
        return false;
    // The loop device is let go with the file system's last reference; it
    // may serve another file soon after.
    if (file.isEmpty() || QTest::qWaitFor([&] { return backingFile() != file; }, timeout))
        return true;
    qWarning("the kernel still holds %s after its umount; copies of the mount are held by: %s", qPrintable(at),
             qPrintable(mountHolders(at).join(QStringLiteral(", "))));
    return false;
}

// The one-letter state of /proc/PID/stat, empty for no such process.
inline QString processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    return QString::fromLatin1(text.mid(text.lastIndexOf(')') + 2, 1));
}

// Whether this process can have a loop device (root, and the loop driver):
// a refused mount is then the kernel's answer, not a device missing.
inline bool loopDevicesUsable()
{
    return ::geteuid() == 0 && runProgram(QStringLiteral("losetup"), {QStringLiteral("-f")}).status == 0;
}

// A zombie has ended, though its parent has not reaped it yet.
inline bool isAlive(qint64 pid)
{
    const QString state = processState(pid);
    return !state.isEmpty() && state != QLatin1String("Z");
}
