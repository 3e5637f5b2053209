#include "DaemonRef.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <sys/wait.h>

namespace {

struct ProcessStat {
    char state = 0;
    std::uint64_t startTime = 0;
};

bool readStat(pid_t pid, ProcessStat &stat)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text))
        return false;
    // The name in parentheses may hold spaces: fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Field 3 is the state; field 22 the start time.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 3)
            stat.state = field.empty() ? 0 : field[0];
        if (index == 22) {
            stat.startTime = std::stoull(field);
            return true;
        }
    }
    return false;
}

// A process killed with SIGKILL can take a moment to end (its threads leave
// FUSE waits one by one); it is dying from the moment the signal is pending.
bool isBeingKilled(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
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
    if (stat.state == 'Z' || stat.state == 'X') {
        // A main thread that ended before the others still leaves a process.
        if (DIR *tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
            int count = 0;
            while (const dirent *entry = ::readdir(tasks))
                count += entry->d_name[0] != '.';
            ::closedir(tasks);
            if (count > 1)
                return true;
        }
        // Our own child: collect it so it does not linger.
        ::waitpid(pid, nullptr, WNOHANG);
        return false;
    }
    return !isBeingKilled(pid);
}

bool DaemonRef::waitGone(std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (isAlive()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void DaemonRef::stop(std::chrono::milliseconds grace) const
{
    if (!isAlive())
        return;
    ::kill(pid, SIGTERM);
    if (!waitGone(grace) && isAlive()) {
        ::kill(pid, SIGKILL);
        waitGone(std::chrono::seconds(5));
    }
}

std::string DaemonRef::name() const
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string text;
    std::getline(file, text);
    return text;
}
