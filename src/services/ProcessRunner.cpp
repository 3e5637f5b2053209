#include "ProcessRunner.h"


#include "model/Localized.h"
#include "model/SystemError.h"
#include "model/VaultError.h"
#include "platform/UniqueFd.h"

#include <QFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec, and never 0, 1 or 2: the child's dup2 sequence onto the
// standard descriptors must not overwrite a pipe end it still has to place.
UniqueFd aboveStandardDescriptors(UniqueFd fd)
{
    if (fd.get() > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        throw SystemError(errno);
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw SystemError(errno);
    UniqueFd read(fds[0]);
    UniqueFd write(fds[1]);
    return Pipe{aboveStandardDescriptors(std::move(read)), aboveStandardDescriptors(std::move(write))};
}

QThreadPool &toolThreads()
{
    // Tool runs block a thread for as long as the tool takes; keeping them off
    // the global pool leaves that free for short work.
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(16);
        created->setExpiryTimeout(30000);
        return created;
    }();
    return *pool;
}

class SpawnActions
{
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    posix_spawn_file_actions_t actions;
};

class SpawnAttributes
{
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    posix_spawnattr_t attributes;
};

int waitStatusToExitStatus(int waitStatus)
{
    if (waitStatus == -1)
        return -1;
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    // A tool ended by a signal reports as a shell would, never as success.
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

QCoro::Task<ProcessResult> awaitResult(QFuture<ProcessResult> future)
{
    co_return co_await future;
}

} // namespace

ProcessRunner::ProcessRunner()
    : ProcessRunner(SystemTools::defaultPath(SystemTool::diskutil), SystemTools::defaultPath(SystemTool::hdiutil))
{
}

ProcessRunner::ProcessRunner(QString diskutilPath, QString hdiutilPath)
    : m_diskutilPath(std::move(diskutilPath))
    , m_hdiutilPath(std::move(hdiutilPath))
{
}

QString ProcessRunner::toolPath(SystemTool tool) const
{
    return tool == SystemTool::diskutil ? m_diskutilPath : m_hdiutilPath;
}

void ProcessRunner::setTimeLimit(std::chrono::milliseconds limit, std::chrono::milliseconds killGrace)
{
    m_timeLimit = limit;
    m_killGrace = killGrace;
}

void ProcessRunner::ignoreSIGPIPE()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

QStringList ProcessRunner::childEnvironment()
{
    return {
        QStringLiteral("PATH=/usr/bin:/bin:/usr/sbin:/sbin"),
        QStringLiteral("LANG=en_US.UTF-8"),
        QStringLiteral("LC_ALL=en_US.UTF-8"),
    };
}

QCoro::Task<ProcessResult> ProcessRunner::run(SystemTool tool, QStringList arguments, SecretPtr stdinSecret) const
{
    if (m_observer)
        m_observer(tool, arguments, stdinSecret);
    // Not a coroutine itself: g++ 12 lets a lambda's init-capture of a
    // coroutine parameter reach the caller's object instead of the frame's copy.
    // The worker gets its own copy of the runner, which may be gone by then.
    QFuture<ProcessResult> future = QtConcurrent::run(
        &toolThreads(), [runner = *this, tool, arguments = std::move(arguments), secret = std::move(stdinSecret)]() {
            return runner.runBlocking(tool, arguments, secret);
        });
    return awaitResult(std::move(future));
}

ProcessResult ProcessRunner::runBlocking(SystemTool tool, const QStringList &arguments, const SecretPtr &stdinSecret) const
{
    const QByteArray path = QFile::encodeName(toolPath(tool));

    std::vector<QByteArray> argumentBytes;
    argumentBytes.reserve(arguments.size() + 1);
    argumentBytes.push_back(path);
    for (const QString &argument : arguments)
        argumentBytes.push_back(argument.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &argument : argumentBytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> environmentBytes;
    for (const QString &entry : childEnvironment())
        environmentBytes.push_back(entry.toUtf8());
    std::vector<char *> envp;
    for (QByteArray &entry : environmentBytes)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    Pipe input = makePipe();
    Pipe output = makePipe();
    Pipe errors = makePipe();

    SpawnActions actions;
    posix_spawn_file_actions_adddup2(&actions.actions, input.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, output.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, errors.write.get(), STDERR_FILENO);
    // Nothing else of ours reaches the tool, also no descriptor another thread
    // opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);

    // Ignored signals survive exec: the tool gets default dispositions (SIGPIPE
    // above all) and an empty signal mask, whatever this thread has.
    SpawnAttributes attributes;
    sigset_t allSignals;
    sigfillset(&allSignals);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigdefault(&attributes.attributes, &allSignals);
    posix_spawnattr_setsigmask(&attributes.attributes, &noSignals);
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, path.constData(), &actions.actions, &attributes.attributes,
                                         argv.data(), envp.data());
    if (spawnError != 0)
        throw SystemError(spawnError, toolPath(tool));

    input.read.reset();
    output.write.reset();
    errors.write.reset();

    // The password's copy, zeroed once written or on any way out. The write
    // never blocks: a tool that reads nothing must not hold a password larger
    // than the pipe past the time limit. What the pipe does not take at once
    // is written as the tool reads. A tool that exits without reading makes a
    // write fail with EPIPE (SIGPIPE is ignored), which the result then explains.
    SecretBytes::Storage copy;
    if (stdinSecret) {
        copy = stdinSecret->withBytes([](std::span<const std::uint8_t> bytes) {
            return SecretBytes::Storage(bytes.begin(), bytes.end());
        });
    }
    struct ZeroOnExit {
        SecretBytes::Storage &bytes;
        ~ZeroOnExit()
        {
            if (!bytes.empty())
                ::explicit_bzero(bytes.data(), bytes.size());
        }
    } zeroCopy{copy};
    std::size_t sent = 0;
    const auto sendPassword = [&] {
        while (sent < copy.size()) {
            const ssize_t written = ::write(input.write.get(), copy.data() + sent, copy.size() - sent);
            if (written > 0) {
                sent += std::size_t(written);
                continue;
            }
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            break; // the tool closed its input: the rest is not wanted
        }
        if (!copy.empty())
            ::explicit_bzero(copy.data(), copy.size());
        if (m_passwordCopyObserver && input.write.isValid())
            m_passwordCopyObserver(std::span<const std::uint8_t>(copy.data(), copy.size()));
        input.write.reset();
    };
    ::fcntl(input.write.get(), F_SETFL, ::fcntl(input.write.get(), F_GETFL) | O_NONBLOCK);
    sendPassword();

    for (UniqueFd *fd : {&output.read, &errors.read})
        ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

    // Without a pidfd the loop looks at the child every few milliseconds.
    // (glibc 2.36 declares pidfd_open without C linkage, hence the raw call.)
    UniqueFd processFd(int(::syscall(SYS_pidfd_open, pid, 0)));

    ProcessResult result;
    bool exited = false;
    int waitStatus = 0;
    enum class Phase { running, terminating } phase = Phase::running;
    bool timedOut = false;
    Clock::time_point deadline = Clock::now() + m_timeLimit;

    const auto reap = [&](int options) {
        if (exited)
            return;
        pid_t reaped;
        do {
            reaped = ::waitpid(pid, &waitStatus, options);
        } while (reaped < 0 && errno == EINTR);
        if (reaped == pid) {
            exited = true;
        } else if (reaped < 0 && errno == ECHILD) {
            // Reaped behind our back (SIGCHLD ignored): the status is lost,
            // which must never read as success.
            exited = true;
            waitStatus = -1;
        }
    };

    // Both outputs are drained together, so a tool that fills both pipes
    // never blocks; the status is taken once both are complete.
    while (output.read.isValid() || errors.read.isValid() || !exited) {
        pollfd fds[4];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1, processIndex = -1, inIndex = -1;
        if (input.write.isValid()) {
            inIndex = int(count);
            fds[count++] = pollfd{input.write.get(), POLLOUT, 0};
        }
        if (output.read.isValid()) {
            outIndex = int(count);
            fds[count++] = pollfd{output.read.get(), POLLIN, 0};
        }
        if (errors.read.isValid()) {
            errIndex = int(count);
            fds[count++] = pollfd{errors.read.get(), POLLIN, 0};
        }
        if (!exited && processFd.isValid()) {
            processIndex = int(count);
            fds[count++] = pollfd{processFd.get(), POLLIN, 0};
        }

        const auto now = Clock::now();
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline > now ? deadline - now : Clock::duration::zero());
        if (!exited && !processFd.isValid())
            wait = std::min(wait, std::chrono::milliseconds(20));
        const int ready = ::poll(fds, count, int(std::min<std::chrono::milliseconds::rep>(wait.count(), INT_MAX)));
        if (ready < 0 && errno != EINTR) {
            const int error = errno;
            if (!exited) {
                ::kill(pid, SIGKILL);
                reap(0);
            }
            throw SystemError(error);
        }

        const auto drain = [](UniqueFd &fd, QByteArray &into) {
            char buffer[65536];
            for (;;) {
                const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
                if (got > 0) {
                    into.append(buffer, got);
                    continue;
                }
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return;
                fd.reset(); // end of file, or an error that ends this output
                return;
            }
        };
        if (ready > 0) {
            if (inIndex >= 0 && fds[inIndex].revents)
                sendPassword();
            if (outIndex >= 0 && fds[outIndex].revents)
                drain(output.read, result.stdout);
            if (errIndex >= 0 && fds[errIndex].revents)
                drain(errors.read, result.stderr);
        }
        if (!exited && (processIndex < 0 || (ready > 0 && fds[processIndex].revents)))
            reap(WNOHANG);

        if (Clock::now() >= deadline && (output.read.isValid() || errors.read.isValid() || !exited)) {
            timedOut = true;
            if (phase == Phase::running && !exited) {
                ::kill(pid, SIGTERM);
                phase = Phase::terminating;
                deadline = Clock::now() + m_killGrace;
            } else {
                // Still there after the grace, or gone while something else
                // holds its outputs open: stop waiting either way. A reaped
                // child is never signalled, its number may be reused already.
                if (!exited) {
                    ::kill(pid, SIGKILL);
                    reap(0);
                }
                break;
            }
        }
    }

    // A tool that was asked to stop and then ended by itself, its outputs
    // complete, has reported what it did (a password change runs to its end
    // rather than leave the header half-written): that result stands.
    const bool endedByItself = exited && waitStatus != -1 && WIFEXITED(waitStatus) && !output.read.isValid()
        && !errors.read.isValid();
    if (timedOut && !endedByItself)
        throw VaultError::commandFailed(localized("The disk image command did not finish."));
    result.status = waitStatusToExitStatus(waitStatus);
    return result;
}
