#pragma once

// Fake diskutil/hdiutil for the service tests: copies of fakes/fake-tool in a
// temporary folder of their own, answering from files the test writes there
// and recording every call.

#include "services/ProcessRunner.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

class FakeTools
{
public:
    struct Call {
        QString tool;
        QStringList arguments;
        QByteArray stdinBytes;
    };

    FakeTools()
    {
        QDir root(m_dir.path());
        root.mkpath(QStringLiteral("tools/calls"));
        root.mkpath(QStringLiteral("tools/answers"));
        root.mkpath(QStringLiteral("files"));
        for (const QString &name : {QStringLiteral("diskutil"), QStringLiteral("hdiutil")})
            install(QStringLiteral("fake-tool"), name);
    }

    // Copies a script of fakes/ into the tool folder under `name`.
    QString install(const QString &script, const QString &name)
    {
        const QString target = toolPath(name);
        QFile::remove(target);
        if (!QFile::copy(QStringLiteral(VAULT_TEST_SOURCE_DIR "/fakes/") + script, target))
            qFatal("cannot install the fake %s", qPrintable(script));
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return target;
    }

    QString toolPath(const QString &name) const { return m_dir.path() + QStringLiteral("/tools/") + name; }
    // A folder for the test's images and mount points.
    QString files() const { return m_dir.path() + QStringLiteral("/files"); }
    QString file(const QString &name) const { return files() + QLatin1Char('/') + name; }

    ProcessRunner runner() const { return ProcessRunner(toolPath(QStringLiteral("diskutil")), toolPath(QStringLiteral("hdiutil"))); }

    // The answer to calls of `key`; `call` 0 answers every call without an
    // answer of its own, 1 the first, 2 the second...
    void answer(const QString &key, const QByteArray &stdoutBytes, int status = 0, const QByteArray &stderrBytes = {},
                int call = 0)
    {
        const QString base = answerBase(key, call);
        write(base + QStringLiteral(".stdout"), stdoutBytes);
        write(base + QStringLiteral(".stderr"), stderrBytes);
        write(base + QStringLiteral(".status"), QByteArray::number(status));
    }

    // Shell commands run before the answer, with the call's arguments as $@.
    void hook(const QString &key, const QByteArray &commands, int call = 0)
    {
        write(answerBase(key, call) + QStringLiteral(".hook"), commands);
    }

    QList<Call> calls() const
    {
        QList<Call> result;
        const QString folder = m_dir.path() + QStringLiteral("/tools/calls/");
        for (int n = 1; QFile::exists(folder + QString::number(n) + QStringLiteral(".tool")); ++n) {
            const QString base = folder + QString::number(n);
            Call call;
            call.tool = QString::fromUtf8(read(base + QStringLiteral(".tool")));
            const QByteArray arguments = read(base + QStringLiteral(".args"));
            for (const QByteArray &argument : arguments.split('\0'))
                call.arguments.append(QString::fromUtf8(argument));
            call.arguments.removeLast(); // after the last NUL
            call.stdinBytes = read(base + QStringLiteral(".stdin"));
            result.append(call);
        }
        return result;
    }

    // Each call as "tool arg1 arg2...", for comparing whole sequences.
    QStringList commandLines() const
    {
        QStringList lines;
        for (const Call &call : calls())
            lines.append((QStringList{call.tool} + call.arguments).join(QLatin1Char(' ')));
        return lines;
    }

    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
    }

private:
    QString answerBase(const QString &key, int call) const
    {
        QString base = m_dir.path() + QStringLiteral("/tools/answers/") + key;
        if (call > 0)
            base += QLatin1Char('.') + QString::number(call);
        return base;
    }

    QTemporaryDir m_dir;
};

// An XML property list around `body` (the root element and what it holds).
inline QByteArray plist(const QByteArray &body)
{
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                             "<plist version=\"1.0\">\n")
        + body + QByteArrayLiteral("\n</plist>\n");
}
