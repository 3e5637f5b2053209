/*
 * Starts, watches and stops the FUSE mount that serves the decrypted volume file. start spawns the
 * daemon with the password on descriptor 3 and its messages going into an in-memory log. It then
 * polls until the folder shows up as a fuse mount, the daemon exits or a time limit passes. On
 * failure it turns the log into one error line through failureOf and leaves nothing mounted. stop
 * unmounts with fusermount3, retrying a busy mount for a while unless forced, then ends the daemon
 * and removes the folder.
 */
#include "BlockView.h"

#include "ChildProcess.h"
#include "MountTable.h"
#include "ToolError.h"
#include "ToolSettings.h"

#include <cerrno>
#include <csignal>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// True when the mount table has an entry at path whose type begins with fuse, as both fuse and
// fuse.<name> do.
bool isFuseMount(const std::string &path)
{
    const auto entry = MountTable::find(path);
    return entry && entry->fsType.rfind("fuse", 0) == 0;
}

// The daemon's program: beside ours, else on the search path.
std::string daemonProgram()
{
    // readlink adds no terminating zero, so the name is built from the returned length; when the
    // call fails, the search path is used instead.
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string folder(self, static_cast<std::size_t>(length));
        // Cuts after the last slash and keeps it, so the folder ends in '/'.
        folder.resize(folder.rfind('/') + 1);
        const std::string beside = folder + "vault-blockd";
        if (::access(beside.c_str(), X_OK) == 0)
            return beside;
    }
    return ChildProcess::locate("vault-blockd");
}

// The one line of the daemon's messages that says what went wrong (its own
// "Error: ..." line, else libfuse's or libcryptsetup's).
std::string failureOf(const std::string &log)
{
    // The two causes a user can act on are looked for first, anywhere in the log and in any letter
    // case.
    if (containsIgnoringCase(log, "incorrect passphrase"))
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
        // A line starting with the daemon's own prefix wins over later lines, with the prefix
        // dropped: 'Error: bad header' yields '... could not be opened: bad header'.
        if (line.rfind("Error: ", 0) == 0)
            return "Error: the encrypted image could not be opened: " + line.substr(7);
        if (containsIgnoringCase(line, "error"))
            return "Error: the encrypted image could not be opened: " + line;
    }
    // When no line mentions an error, the first nonblank line is given as the cause, or none for
    // an empty log.
    return "Error: the encrypted image could not be opened" + (first.empty() ? std::string() : ": " + first);
}

// Owns the log descriptor so it closes on every way out of start, thrown errors included.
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

// Acts only when a fuse mount is there; lazy detaches it even while it is busy, and fusermount3's
// result is not checked.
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
    // An existing folder is accepted; otherwise it is created readable only by its owner.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw ToolError::plain("cannot create the folder " + folder);
    LogFd log;
    const pid_t pid = ChildProcess::spawn({daemonProgram(), image, folder}, {{3, password}}, log.get(), !persistent);

    const auto deadline = std::chrono::steady_clock::now() + ToolSettings::startLimit;
    for (;;) {
        // The mount is checked first, so a daemon that mounted and then died is caught by isAlive
        // and cleaned up with a forced stop.
        if (isFuseMount(folder)) {
            BlockView view;
            view.m_folder = folder;
            view.m_daemon = DaemonRef::of(pid);
            if (view.m_daemon.isAlive())
                return view;
            // Mounted, but its daemon is already gone.
            view.stop(true);
            throw ToolError(failureOf(ChildProcess::readLog(log.get())));
        }
        int status = 0;
        // The daemon ended before mounting; this reaps it, and its log is read to explain why.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            unmount(folder, true);
            ::rmdir(folder.c_str());
            throw ToolError(failureOf(ChildProcess::readLog(log.get())));
        }
        // On timeout the daemon gets SIGTERM, then SIGKILL 200 ms later, and is reaped before the
        // folder is cleaned up.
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

void BlockView::stop(const std::string &folder, const DaemonRef &daemon, bool force)
{
    // A program that used the view may let go of the volume file only a
    // moment after it ended: a busy view gets a short while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (isFuseMount(folder)) {
        const ChildResult result = ChildProcess::run({"fusermount3", "-u", folder});
        if (result.succeeded())
            break;
        // Only a busy answer before the deadline is retried, every 20 ms. Any other failure throws
        // unless force is set, in which case a lazy unmount ends the loop.
        if (!force && result.mentions("busy") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (!force)
            throw ToolError::plain("the decrypted block view is in use (resource busy): " + result.firstLine());
        unmount(folder, true);
        break;
    }
    // A copy of the mount in another mount namespace would keep it serving.
    daemon.stop(ToolSettings::finishLimit);
    ::rmdir(folder.c_str());
}

bool BlockView::isServing(const std::string &folder, const DaemonRef &daemon)
{
    return daemon.isAlive() && isFuseMount(folder);
}
