/*
 * Runs helper programs with a fixed environment and exactly the descriptors asked for. Both paths
 * resolve the program with locate and start it with forkExec. forkExec places the descriptors,
 * resets signal state and the core limit in the child, and reports a failed exec back through a
 * close-on-exec pipe. runChild collects all of stdout and stderr and waits for the exit status.
 * spawn leaves the child running with stderr on a caller's descriptor, such as a memfd from
 * makeLog that readLog reads back. Input bytes such as passwords reach the child through pipes
 * filled before the fork.
 */
#include "ChildProcess.h"

#include "platform/UniqueFd.h"

#include "ToolError.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Added after the caller's PATH so the usual system tools are found even when PATH is empty or
// narrow.
constexpr const char *systemPath = "/usr/bin:/bin:/usr/sbin:/sbin";

using Fd = UniqueFd;

struct PipePair {
    Fd read;
    Fd write;
};

// Both ends are close-on-exec, so a child keeps a pipe end only where forkExec places it
// explicitly with dup2.
PipePair makePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw ToolError::plain("cannot create a pipe");
    return {Fd(fds[0]), Fd(fds[1])};
}

Fd openDevNull()
{
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw ToolError::plain("cannot open /dev/null");
    return Fd(fd);
}

// A pipe already holding `bytes`, write end closed. Pipes hold 64 KiB, far
// more than any password we accept, so this never blocks.
Fd pipeHolding(std::string_view bytes)
{
    PipePair pipe = makePipe();
    std::size_t done = 0;
    // Retries a write interrupted by a signal and goes on from the bytes already written.
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(pipe.write.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            throw ToolError::plain("cannot hand data to a helper program");
        }
        done += static_cast<std::size_t>(wrote);
    }
    // The write end closes when pipe goes out of scope, so the child sees end of file after the
    // bytes.
    return std::move(pipe.read);
}

struct FdMapping {
    int source;
    int target;
};

// Used only in error messages: /usr/bin/mount gives mount.
std::string programName(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// fork and exec with the given descriptors in place and every other one
// closed. Everything the child touches is prepared before the fork.
pid_t forkExec(const std::string &path, const std::vector<std::string> &argv, const std::vector<FdMapping> &mappings,
               bool newSession, bool dieWithParent)
{
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // The environment is replaced, not inherited: PATH from searchPath and the C locale, so helper
    // messages stay untranslated for the text matching done on them.
    const std::array<std::string, 3> environmentText = {
        std::string("PATH=") + ChildProcess::searchPath(), std::string("LANG=C"), std::string("LC_ALL=C")};
    std::vector<char *> environment;
    for (const std::string &entry : environmentText)
        environment.push_back(const_cast<char *>(entry.c_str()));
    environment.push_back(nullptr);

    // The highest descriptor the child keeps, at least 2 for stdio; every other descriptor above 2
    // gets closed.
    int maxTarget = 2;
    for (const FdMapping &mapping : mappings)
        maxTarget = std::max(maxTarget, mapping.target);

    // A successful exec closes this pipe's write end, so the parent reads end of file; a failed
    // exec writes errno into it instead.
    PipePair errorPipe = makePipe();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw ToolError::plain("cannot start " + programName(path));
    if (pid == 0) {
        if (newSession)
            ::setsid();
        if (dieWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl took effect, the signal will never come, so the
            // child ends at once.
            if (::getppid() != parent)
                ::_exit(127);
        }
        ::signal(SIGPIPE, SIG_DFL);
        // A helper may hold the password or the volume key: never in a core
        // file, whatever limit our caller set (the limit survives exec, our
        // own undumpable flag does not).
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        // Signals we hold back while a header changes are the helper's own.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Move every source out of the way first, so that placing one cannot
        // overwrite another that is still to be placed.
        std::array<int, 16> moved{};
        const std::size_t count = std::min(mappings.size(), moved.size());
        for (std::size_t i = 0; i < count; ++i)
            moved[i] = ::fcntl(mappings[i].source, F_DUPFD_CLOEXEC, 64);
        for (std::size_t i = 0; i < count; ++i)
            ::dup2(moved[i], mappings[i].target);
        // Closes inherited descriptors from 3 to maxTarget that no mapping placed.
        for (int fd = 3; fd <= maxTarget; ++fd) {
            bool wanted = false;
            for (std::size_t i = 0; i < count; ++i)
                wanted = wanted || mappings[i].target == fd;
            if (!wanted)
                ::close(fd);
        }
        const int errorFd = errorPipe.write.get();
        // Everything above maxTarget except the error pipe is closed, so nothing else the tool
        // held reaches the helper.
        if (errorFd > maxTarget + 1)
            ::close_range(static_cast<unsigned>(maxTarget + 1), static_cast<unsigned>(errorFd - 1), 0);
        ::close_range(static_cast<unsigned>(errorFd + 1), ~0U, 0);
        ::execve(path.c_str(), args.data(), environment.data());
        // Reached only when execve failed; 127 is the status a shell gives for a program it could
        // not run.
        const int error = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(errorFd, &error, sizeof error);
        ::_exit(127);
    }
    // The parent drops its own write end, or the read below would never see end of file.
    errorPipe.write.reset();
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(errorPipe.read.get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    // A full int means exec failed, so the child is reaped and its errno reported; zero bytes
    // means the program is running.
    if (got == static_cast<ssize_t>(sizeof childError)) {
        int status;
        ::waitpid(pid, &status, 0);
        throw ToolError::plain("cannot start the helper program " + programName(path) + " (error " +
                               std::to_string(childError) + ")");
    }
    return pid;
}

// The exit code for a normal exit, 128 plus the signal for a killed child (143 for SIGTERM, signal
// 15), and -1 otherwise.
int statusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

bool isExecutableFile(const std::string &path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

// Compares bytes after tolower; an empty needle matches any nonempty haystack but not an empty
// one.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle)
{
    const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != haystack.end();
}

// Searches stderr before stdout and returns the first nonblank line, with spaces, tabs and CRs
// trimmed at both ends, skipping lines the optional skip accepts; empty when none is left.
std::string ChildResult::firstLine(const std::function<bool(std::string_view)> &skip) const
{
    for (const std::string *text : {&err, &out}) {
        std::size_t start = 0;
        while (start < text->size()) {
            std::size_t end = text->find('\n', start);
            if (end == std::string::npos)
                end = text->size();
            std::string line = text->substr(start, end - start);
            const auto first = line.find_first_not_of(" \t\r");
            if (first != std::string::npos) {
                line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
                if (!skip || !skip(line))
                    return line;
            }
            start = end + 1;
        }
    }
    return {};
}

bool ChildResult::mentions(std::string_view text) const
{
    return containsIgnoringCase(err, text) || containsIgnoringCase(out, text);
}

// The caller's PATH comes first, then the system folders; an unset or empty PATH gives the system
// folders alone.
std::string ChildProcess::searchPath()
{
    std::string path;
    if (const char *own = std::getenv("PATH"); own && *own)
        path = std::string(own) + ":";
    return path + systemPath;
}

std::string ChildProcess::locate(const std::string &program)
{
    // A name with a slash is taken as a path and must itself be an executable regular file.
    if (program.find('/') != std::string::npos) {
        if (isExecutableFile(program))
            return program;
        throw ToolError::plain("the helper program " + program + " is not installed");
    }
    const std::string path = searchPath();
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string folder = path.substr(start, end - start);
        // Empty and relative entries are skipped, so the current folder is never searched.
        if (!folder.empty() && folder.front() == '/') {
            const std::string candidate = folder + "/" + program;
            if (isExecutableFile(candidate))
                return candidate;
        }
        start = end + 1;
    }
    throw ToolError::plain("the helper program " + program + " is not installed");
}

ChildResult ChildProcess::run(const std::vector<std::string> &argv, const std::vector<ChildInput> &inputs)
{
    return runChild(argv, inputs, true);
}

ChildResult ChildProcess::runToCompletion(const std::vector<std::string> &argv, const std::vector<ChildInput> &inputs)
{
    return runChild(argv, inputs, false);
}

// Through run, the child gets SIGTERM when the tool ends and stays in our session; through
// runToCompletion it gets its own session and may outlive the tool.
ChildResult ChildProcess::runChild(const std::vector<std::string> &argv, const std::vector<ChildInput> &inputs,
                                   bool endsWithTool)
{
    const std::string path = locate(argv.at(0));
    Fd devNull = openDevNull();
    PipePair out = makePipe();
    PipePair err = makePipe();
    std::vector<Fd> held;
    std::vector<FdMapping> mappings{{devNull.get(), 0}, {out.write.get(), 1}, {err.write.get(), 2}};
    for (const ChildInput &input : inputs) {
        held.push_back(pipeHolding(input.bytes));
        // An input for descriptor 0 replaces /dev/null as stdin; any other descriptor adds a
        // mapping.
        if (input.childFd == 0)
            mappings[0].source = held.back().get();
        else
            mappings.push_back({held.back().get(), input.childFd});
    }
    const pid_t pid = forkExec(path, argv, mappings, !endsWithTool, endsWithTool);
    // Closing the parent's copies leaves the child as the only holder of the input read ends and
    // the output write ends, so end of file on out and err means the child closed them.
    held.clear();
    out.write.reset();
    err.write.reset();

    ChildResult result;
    // Both pipes are drained together, so a child that fills one pipe while we wait on the other
    // cannot stall.
    std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
    std::array<std::string *, 2> sinks{&result.out, &result.err};
    int open = 2;
    char buffer[8192];
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // Waits for the exit only after both streams have closed, retrying interrupted waits.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = statusOf(status);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

// Stdin and stdout go to /dev/null and stderr to stderrFd. The child is returned still running,
// and the caller must reap it.
pid_t ChildProcess::spawn(const std::vector<std::string> &argv, const std::vector<ChildInput> &inputs, int stderrFd,
                          bool dieWithTool)
{
    const std::string path = locate(argv.at(0));
    Fd devNull = openDevNull();
    std::vector<Fd> held;
    std::vector<FdMapping> mappings{{devNull.get(), 0}, {devNull.get(), 1}, {stderrFd, 2}};
    for (const ChildInput &input : inputs) {
        held.push_back(pipeHolding(input.bytes));
        mappings.push_back({held.back().get(), input.childFd});
    }
    // Always a session of its own: a terminal's Ctrl+C or hang-up to our
    // group must not end a view under a volume change we hold signals for.
    return forkExec(path, argv, mappings, true, dieWithTool);
}

int ChildProcess::makeLog()
{
    // An anonymous in-memory file. It is close-on-exec here, but placing it on a child's stderr
    // with dup2 gives the child its own copy.
    const int fd = ::memfd_create("vault-disktool-log", MFD_CLOEXEC);
    if (fd < 0)
        throw ToolError::plain("cannot create a log for a helper program");
    return fd;
}

std::string ChildProcess::readLog(int fd)
{
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // pread from an explicit offset ignores the file position the child moved while writing.
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
        // Stops once more than 64 KiB are read, which can overshoot by up to one 4 KiB buffer.
        if (text.size() > 65536)
            break;
    }
    return text;
}
