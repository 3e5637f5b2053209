#include "DaemonRef.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ProcessStat {
    char state = 0;
    unsigned long flags = 0;
    std::uint64_t startTime = 0;
};

// The kernel's PF_EXITING: the thread has begun to end.
constexpr unsigned long exitingFlag = 0x4;

bool readStat(const std::string &statPath, ProcessStat &stat)
{
    std::ifstream file(statPath);
    std::string text;
    if (!std::getline(file, text))
        return false;
    // The name in parentheses may hold spaces: fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Field 3 is the state, field 9 the flags, field 22 the start time.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 3)
            stat.state = field.empty() ? 0 : field[0];
        if (index == 9)
            stat.flags = std::stoul(field);
        if (index == 22) {
            stat.startTime = std::stoull(field);
            return true;
        }
    }
    return false;
}

bool readStat(pid_t pid, ProcessStat &stat)
{
    return readStat("/proc/" + std::to_string(pid) + "/stat", stat);
}

// A process killed with SIGKILL can take a moment to end (its threads leave
// FUSE waits one by one); it is dying from the moment the signal is pending.
// `statusPath`: the process's status (the signals pending for all its
// threads) or one thread's.
bool isBeingKilled(const std::string &statusPath)
{
    std::ifstream file(statusPath);
    std::string line;
    const std::uint64_t killBit = std::uint64_t(1) << (SIGKILL - 1);
    while (std::getline(file, line)) {
        if (line.rfind("ShdPnd:", 0) != 0 && line.rfind("SigPnd:", 0) != 0)
            continue;
        try {
            if (std::stoull(line.substr(7), nullptr, 16) & killBit)
                return true;
        } catch (const std::exception &) {
        }
    }
    return false;
}

// A process that writes out what it holds waits for the disk (a thread in
// state D) and gets on with it: it gets this long in all to end.
constexpr std::chrono::minutes writingGrace{2};

// Calls `visit` with the /proc folder and the stat of each thread of `pid`
// that can still be read, until it returns true.
template<class Visit>
void forEachThread(pid_t pid, Visit visit)
{
    const std::string tasksPath = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = ::opendir(tasksPath.c_str());
    if (!tasks)
        return;
    while (const dirent *entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = tasksPath + "/" + entry->d_name;
        ProcessStat thread;
        if (readStat(task + "/stat", thread) && visit(task, thread))
            break;
    }
    ::closedir(tasks);
}

// The one-letter states of a process's threads.
std::string threadStates(pid_t pid)
{
    std::string states;
    forEachThread(pid, [&states](const std::string &, const ProcessStat &thread) {
        states += thread.state;
        return false;
    });
    return states;
}

// Why a process that was asked to end is still there.
std::string holdUpOf(pid_t pid)
{
    const std::string states = threadStates(pid);
    if (states.find('t') != std::string::npos)
        return "it is held by a debugger";
    if (states.find('T') != std::string::npos)
        return "it is stopped";
    if (states.find('D') != std::string::npos)
        return "it is waiting for the system";
    return "it does not respond";
}

} // namespace

DaemonRef DaemonRef::of(pid_t pid)
{
    ProcessStat stat;
    if (pid <= 0 || !readStat(pid, stat))
        return {};
    return {pid, stat.startTime};
}

bool DaemonRef::isAlive() const
{
    ProcessStat stat;
    if (pid <= 0 || !readStat(pid, stat))
        return false;
    if (stat.startTime != startTime)
        return false;
    if (isBeingKilled("/proc/" + std::to_string(pid) + "/status"))
        return false;
    // Alive while one of its threads stays: a main thread that ended before
    // the others still leaves a process, but the threads of a killed one are
    // each ending, or about to, while the main thread is long a zombie.
    bool staying = false;
    forEachThread(pid, [&staying](const std::string &task, const ProcessStat &thread) {
        staying = thread.state != 'Z' && thread.state != 'X' && (thread.flags & exitingFlag) == 0
            && !isBeingKilled(task + "/status");
        return staying;
    });
    // Our own child: collect it so it does not linger.
    if (!staying && (stat.state == 'Z' || stat.state == 'X'))
        ::waitpid(pid, nullptr, WNOHANG);
    return staying;
}

bool DaemonRef::waitGone(std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (isAlive()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    awaitExit(deadline);
    return true;
}

// Threads that are ending still hold what the process opened (the image and
// its lock) until the last of them is gone: the caller may use the image
// next. A thread can hang in its exit, so the wait is bounded.
void DaemonRef::awaitExit(std::chrono::steady_clock::time_point deadline) const
{
    const int handle = int(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0)
        return; // collected already
    ProcessStat stat;
    if (readStat(pid, stat) && stat.startTime == startTime) {
        const auto left = std::max<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
            std::chrono::seconds(1));
        pollfd ended{handle, POLLIN, 0};
        ::poll(&ended, 1, int(left.count()));
    }
    ::close(handle);
}

bool DaemonRef::stop(std::chrono::milliseconds grace, std::string *holdUp) const
{
    if (!isAlive())
        return true;
    ::kill(pid, SIGTERM);
    // Stopped, it could not act on the request.
    ::kill(pid, SIGCONT);
    const auto started = std::chrono::steady_clock::now();
    while (!waitGone(grace)) {
        if (threadStates(pid).find('D') == std::string::npos || std::chrono::steady_clock::now() - started >= writingGrace)
            break;
    }
    if (!isAlive())
        return true;
    if (holdUp)
        *holdUp = holdUpOf(pid);
    ::kill(pid, SIGKILL);
    waitGone(std::chrono::seconds(5));
    return false;
}

std::string DaemonRef::name() const
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string text;
    std::getline(file, text);
    return text;
}
