#include "VolumeMount.h"

#include "ChildProcess.h"
#include "MountTable.h"
#include "ToolError.h"
#include "ToolSettings.h"

#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string linkTarget(const std::string &path)
{
    char buffer[4096];
    const ssize_t size = ::readlink(path.c_str(), buffer, sizeof buffer);
    return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

bool isInside(const std::string &path, const std::string &mountPoint)
{
    return path == mountPoint || (path.size() > mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
                                  path[mountPoint.size()] == '/');
}

bool holds(const std::string &process, const std::string &mountPoint)
{
    if (isInside(linkTarget(process + "/cwd"), mountPoint) || isInside(linkTarget(process + "/root"), mountPoint))
        return true;
    if (DIR *fds = ::opendir((process + "/fd").c_str())) {
        bool found = false;
        while (const dirent *entry = ::readdir(fds)) {
            if (entry->d_name[0] != '.' && isInside(linkTarget(process + "/fd/" + entry->d_name), mountPoint)) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
        if (found)
            return true;
    }
    std::ifstream maps(process + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash != std::string::npos && isInside(line.substr(slash), mountPoint))
            return true;
    }
    return false;
}

// fuse2fs's start-up noise that says nothing about a failure.
bool isNoise(const std::string &line)
{
    return line.find_first_not_of(" \t") == std::string::npos || line.find("journal is not supported") != std::string::npos;
}

} // namespace

DaemonRef VolumeMount::mount(const std::string &device, const std::string &mountPoint)
{
    const int log = ChildProcess::makeLog();
    const std::vector<std::string> argv{"fuse2fs", device, mountPoint, "-f", "-o", "auto_unmount"};
    pid_t pid;
    try {
        pid = ChildProcess::spawn(argv, {}, log, false);
    } catch (...) {
        ::close(log);
        throw;
    }
    const auto fail = [&](const std::string &fallback) {
        std::istringstream lines(ChildProcess::readLog(log));
        ::close(log);
        std::string line;
        while (std::getline(lines, line)) {
            if (!isNoise(line))
                throw ToolError::plain("the volume could not be mounted: " + line);
        }
        throw ToolError::plain(fallback);
    };
    const auto deadline = std::chrono::steady_clock::now() + ToolSettings::startLimit;
    for (;;) {
        if (isListed(mountPoint, device)) {
            ::close(log);
            return DaemonRef::of(pid);
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            fail("the volume could not be mounted");
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            if (isListed(mountPoint, device))
                ChildProcess::run({"fusermount3", "-u", "-z", mountPoint});
            fail("the volume was not mounted in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool VolumeMount::isListed(const std::string &mountPoint, const std::string &device)
{
    const auto entry = MountTable::find(mountPoint);
    return entry && entry->fsType.rfind("fuse", 0) == 0 && entry->source == device;
}

bool VolumeMount::isMounted(const std::string &mountPoint, const std::string &device, const DaemonRef &daemon)
{
    return daemon.isAlive() && isListed(mountPoint, device);
}

std::optional<VolumeMount::Holder> VolumeMount::findHolder(const std::string &mountPoint)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return std::nullopt;
    const std::string self = std::to_string(::getpid());
    std::optional<Holder> found;
    while (const dirent *entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])) || name == self)
            continue;
        const std::string process = "/proc/" + name;
        if (!holds(process, mountPoint))
            continue;
        Holder holder;
        holder.pid = std::stoi(name);
        holder.executable = linkTarget(process + "/exe");
        if (holder.executable.empty())
            holder.executable = DaemonRef::of(holder.pid).name();
        found = holder;
        break;
    }
    ::closedir(proc);
    return found;
}
