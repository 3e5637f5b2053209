#pragma once

#include "ProcessResult.h"
#include "SecretBytes.h"
#include "SystemTool.h"

#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <span>

// Runs one tool as a child process: a fixed minimal environment, an optional
// password on standard input, both outputs collected whole. It never interprets
// what the tool prints. A value type; copies behave the same.
//
// The child is spawned with our own pipes instead of QProcess, because QProcess
// keeps its own copy of what it writes to the child, and that copy of the
// password could not be wiped.
class ProcessRunner
{
public:
    static constexpr std::chrono::milliseconds defaultTimeLimit = std::chrono::minutes(10);
    static constexpr std::chrono::milliseconds defaultKillGrace = std::chrono::seconds(5);

    // The tools at their configured places.
    ProcessRunner();
    ProcessRunner(QString diskutilPath, QString hdiutilPath);

    QString toolPath(SystemTool tool) const;

    // A run that has not ended after `limit` is sent SIGTERM, and SIGKILL when
    // it is still there `killGrace` later; the run then fails, unless the tool
    // exited by itself within the grace, whose result then stands.
    void setTimeLimit(std::chrono::milliseconds limit, std::chrono::milliseconds killGrace = defaultKillGrace);
    std::chrono::milliseconds timeLimit() const { return m_timeLimit; }

    // Runs the tool on a worker thread and resumes the caller with the result.
    // A tool that cannot be started throws SystemError; one that does not end
    // in time throws VaultError commandFailed. A tool that runs and fails is a
    // normal result. The password holder is read, never wiped.
    QCoro::Task<ProcessResult> run(SystemTool tool, QStringList arguments, SecretPtr stdinSecret = {}) const;

    // The same, blocking the calling thread until the tool has ended.
    ProcessResult runBlocking(SystemTool tool, const QStringList &arguments, const SecretPtr &stdinSecret) const;

    // Told of every run as it starts, on the caller's thread, with what the
    // tool gets; lets a test see the password holder a run was handed.
    using Observer = std::function<void(SystemTool tool, const QStringList &arguments, const SecretPtr &stdinSecret)>;
    void setObserver(Observer observer) { m_observer = std::move(observer); }

    // Told on the worker thread once the password was handed to the tool (or
    // the tool left) and the runner's copy was zeroed, with that copy while it
    // is still allocated: lets a test see that nothing of it is left.
    using PasswordCopyObserver = std::function<void(std::span<const std::uint8_t> copy)>;
    void setPasswordCopyObserver(PasswordCopyObserver observer) { m_passwordCopyObserver = std::move(observer); }

    // Once per process: writing a password to a tool that already exited must
    // fail with EPIPE instead of ending the application.
    static void ignoreSIGPIPE();

    // The child's whole environment.
    static QStringList childEnvironment();

private:
    QString m_diskutilPath;
    QString m_hdiutilPath;
    std::chrono::milliseconds m_timeLimit = defaultTimeLimit;
    std::chrono::milliseconds m_killGrace = defaultKillGrace;
    Observer m_observer;
    PasswordCopyObserver m_passwordCopyObserver;
};
