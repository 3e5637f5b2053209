/*
 * Starts the volume server as a child with the password on a descriptor. It then polls every 5 ms
 * until the FUSE mount of the source shows in the mount table, the child exits, or the start limit
 * passes. The child's log supplies the ext4 superblock on success and the error text on failure,
 * which failWith turns into the lines the tool reports. findHolder walks /proc for another process
 * still using a mount.
 */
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
#include <vector>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string linkTarget(const std::string &path)
{
    char buffer[4096];
    // Empty when the link cannot be read.
    const ssize_t size = ::readlink(path.c_str(), buffer, sizeof buffer);
    return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

bool isInside(const std::string &path, const std::string &mountPoint)
{
    // A prefix must end at a path separator: /mnt/a holds /mnt/a/x but not /mnt/ab.
    return path == mountPoint || (path.size() > mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
                                  path[mountPoint.size()] == '/');
}

bool holds(const std::string &process, const std::string &mountPoint)
{
    // Checks the working and root folder, then each open descriptor, then file mappings; entries
    // that cannot be read count as not holding.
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
        // In a maps line the file path starts at the first slash; anonymous mappings have none and
        // are skipped.
        const auto slash = line.find('/');
        if (slash != std::string::npos && isInside(line.substr(slash), mountPoint))
            return true;
    }
    return false;
}

// The server's program: beside ours, else on the search path.
std::string serverProgram()
{
    char self[4096];
    // One byte of the buffer is left unused so a full-length result is still short of the buffer
    // size.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string folder(self, static_cast<std::size_t>(length));
        // Keeps everything through the last slash, the folder of our own program.
        folder.resize(folder.rfind('/') + 1);
        const std::string beside = folder + "vault-volumed";
        if (::access(beside.c_str(), X_OK) == 0)
            return beside;
    }
    return ChildProcess::locate("vault-volumed");
}

// The server's exit status for a volume that must be checked before use; serve returns nothing for
// it.
constexpr int needsCheckStatus = 3;
constexpr std::string_view superblockPrefix = "Superblock: ";

std::optional<Ext4Superblock> superblockIn(const std::string &log)
{
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(superblockPrefix, 0) != 0)
            continue;
        const std::string hex = line.substr(superblockPrefix.size());
        std::vector<unsigned char> bytes;
        // Pairs of hex digits become bytes; an odd last digit is dropped, and
        // Ext4Superblock::parse judges the result.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return Ext4Superblock::parse(bytes.data(), bytes.size());
    }
    return std::nullopt;
}

// The text of the server's own "Error: ..." line; empty without one.
std::string errorLineIn(const std::string &log)
{
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Error: ", 0) == 0)
            return line.substr(7);
    }
    return {};
}

// The server's own "Error: ..." line, as the tool reports it.
[[noreturn]] void failWith(const std::string &log, const std::string &fallback)
{
    // The two known phrases come first and are thrown as whole lines rather than through plain,
    // because the disk image service looks for exactly these words.
    if (containsIgnoringCase(log, "incorrect passphrase"))
        throw ToolError("Error: incorrect passphrase");
    if (containsIgnoringCase(log, "no space left"))
        throw ToolError("Error: not enough space on the disk that holds the image");
    if (const std::string error = errorLineIn(log); !error.empty())
        throw ToolError::plain("the encrypted image could not be opened: " + error);
    throw ToolError::plain(fallback);
}

} // namespace

std::optional<VolumeMount::Served> VolumeMount::serve(const std::string &image, const std::string &source,
                                                      const std::string &mountPoint, std::string_view password,
                                                      std::string *why)
{
    const int log = ChildProcess::makeLog();
    pid_t pid;
    try {
        pid = ChildProcess::spawn({serverProgram(), image, mountPoint, source}, {{3, password}}, log, false);
    } catch (...) {
        ::close(log);
        throw;
    }
    const auto deadline = std::chrono::steady_clock::now() + ToolSettings::startLimit;
    for (;;) {
        // The mount table is checked before the child's status, so a server that has mounted
        // counts as served.
        if (isListed(mountPoint, source)) {
            const std::string messages = ChildProcess::readLog(log);
            ::close(log);
            Served served;
            served.daemon = DaemonRef::of(pid);
            const auto superblock = superblockIn(messages);
            // Without an ext4 superblock the mount is detached lazily and the daemon stopped, so
            // no mount outlives the error.
            if (!superblock) {
                ChildProcess::run({"fusermount3", "-u", "-z", mountPoint});
                served.daemon.stop(std::chrono::seconds(10));
                throw ToolError::plain("the volume inside " + image + " is not an ext4 file system");
            }
            served.superblock = *superblock;
            return served;
        }
        int status = 0;
        // WNOHANG only polls: a match means the server ended before its mount appeared.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            const std::string messages = ChildProcess::readLog(log);
            ::close(log);
            if (WIFEXITED(status) && WEXITSTATUS(status) == needsCheckStatus) {
                if (why)
                    *why = errorLineIn(messages);
                return std::nullopt;
            }
            failWith(messages, "the volume could not be mounted");
        }
        // On timeout the server is killed and reaped, and a mount it managed to list meanwhile is
        // detached, before the log is read for a reason.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            if (isListed(mountPoint, source))
                ChildProcess::run({"fusermount3", "-u", "-z", mountPoint});
            const std::string messages = ChildProcess::readLog(log);
            ::close(log);
            failWith(messages, "the volume was not mounted in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool VolumeMount::isListed(const std::string &mountPoint, const std::string &device)
{
    const auto entry = MountTable::find(mountPoint);
    // Only a fuse-type entry for the same source counts; the entry can stay listed after its
    // daemon dies, which isMounted covers with isAlive.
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
        // Only numeric /proc entries are processes; our own is skipped.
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
        // The first holder found is enough.
        break;
    }
    ::closedir(proc);
    return found;
}
