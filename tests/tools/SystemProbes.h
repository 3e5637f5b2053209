#pragma once

// What the tools' tests ask of the system around the tools: a program's run,
// a file read or written whole, whether a folder is in the mount table,
// whether a process lives.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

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
