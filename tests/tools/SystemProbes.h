#pragma once

// What the tools' tests ask of the system around the tools: a program's run,
// whether a folder is in the mount table, whether a process lives.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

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

// A zombie has ended, though its parent has not reaped it yet.
inline bool isAlive(qint64 pid)
{
    const QString state = processState(pid);
    return !state.isEmpty() && state != QLatin1String("Z");
}
