#include "BlockView.h"

#include "ChildProcess.h"
#include "MountTable.h"
#include "ToolError.h"
#include "ToolSettings.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool isFuseMount(const std::string &path)
{
    const auto entry = MountTable::find(path);
    return entry && entry->fsType.rfind("fuse", 0) == 0;
}

// nbdkit is the child nbdfuse started.
DaemonRef findServer(pid_t daemon)
{
    const std::string tasks = "/proc/" + std::to_string(daemon) + "/task";
    DIR *folder = ::opendir(tasks.c_str());
    if (!folder)
        return {};
    DaemonRef found;
    while (const dirent *entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream children(tasks + "/" + entry->d_name + "/children");
        pid_t child;
        while (children >> child) {
            const DaemonRef candidate = DaemonRef::of(child);
            if (candidate.name() == "nbdkit")
                found = candidate;
        }
    }
    ::closedir(folder);
    return found;
}

// The one line of the helpers' messages that says what went wrong.
std::string failureOf(const std::string &log)
{
    if (containsIgnoringCase(log, "passphrase is not correct"))
        return "Error: incorrect passphrase";
    if (containsIgnoringCase(log, "no space left"))
        return "Error: not enough space on the disk that holds the image";
    std::istringstream lines(log);
    std::string line, first;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        if (first.empty())
            first = line;
        if (containsIgnoringCase(line, "error"))
            return "Error: the encrypted image could not be opened: " + line;
    }
    return "Error: the encrypted image could not be opened" + (first.empty() ? std::string() : ": " + first);
}

class LogFd
{
public:
    LogFd() : m_fd(ChildProcess::makeLog()) {}
    ~LogFd() { ::close(m_fd); }
    LogFd(const LogFd &) = delete;
    LogFd &operator=(const LogFd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

void unmount(const std::string &folder, bool lazy)
{
    if (isFuseMount(folder))
        ChildProcess::run(lazy ? std::vector<std::string>{"fusermount3", "-u", "-z", folder}
                               : std::vector<std::string>{"fusermount3", "-u", folder});
}

} // namespace

BlockView BlockView::start(const std::string &image, const std::string &folder, std::string_view password,
                           bool persistent)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw ToolError::plain("cannot create the folder " + folder);
    LogFd log;
    const std::vector<std::string> argv{
        "nbdfuse", "-o", "auto_unmount", deviceIn(folder), "[",
        "nbdkit", "--exit-with-parent", "--threads", std::to_string(ToolSettings::serverThreads),
        "--filter=blocksize", "--filter=luks", "file", "file=" + image, "minblock=512", "passphrase=-4", "]"};
    const pid_t pid = ChildProcess::spawn(argv, {{4, password}}, log.get(), !persistent);

    const auto deadline = std::chrono::steady_clock::now() + ToolSettings::startLimit;
    for (;;) {
        if (isFuseMount(folder)) {
            BlockView view;
            view.m_folder = folder;
            view.m_daemon = DaemonRef::of(pid);
            view.m_server = findServer(pid);
            if (view.m_daemon.pid != 0 && view.m_server.pid != 0)
                return view;
            // Mounted, but its server is already gone.
            view.stop(true);
            throw ToolError(failureOf(ChildProcess::readLog(log.get())));
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            unmount(folder, true);
            ::rmdir(folder.c_str());
            throw ToolError(failureOf(ChildProcess::readLog(log.get())));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            unmount(folder, true);
            ::rmdir(folder.c_str());
            throw ToolError::plain("the encrypted image did not open in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void BlockView::stop(const std::string &folder, const DaemonRef &daemon, const DaemonRef &server, bool force)
{
    // fuse2fs's auto-unmount helper inherited the volume file and lets go of
    // it only a moment after fuse2fs ended: a busy view gets a short while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (isFuseMount(folder)) {
        const ChildResult result = ChildProcess::run({"fusermount3", "-u", folder});
        if (result.succeeded())
            break;
        if (!force && result.mentions("busy") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (!force)
            throw ToolError::plain("the decrypted block view is in use (resource busy): " + result.firstLine());
        unmount(folder, true);
        break;
    }
    if (!daemon.waitGone(ToolSettings::stopLimit))
        daemon.stop(std::chrono::seconds(5));
    if (!server.waitGone(std::chrono::seconds(10)))
        server.stop(std::chrono::seconds(5));
    ::rmdir(folder.c_str());
}

bool BlockView::isServing(const std::string &folder, const DaemonRef &daemon, const DaemonRef &server)
{
    return daemon.isAlive() && server.isAlive() && isFuseMount(folder);
}
