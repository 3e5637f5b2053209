/*
 * Keeps the tool's per-user state in one folder: JSON records named after disk numbers, flock lock
 * files beside them, and temporary work folders. FileLock wraps a descriptor whose exclusive flock
 * lasts as long as the object, and acquire retries tryAcquire until a deadline. StateStore trims
 * and creates its folder on construction and builds every path from it. save writes a temporary
 * file, flushes it and renames it over the record, so a reader sees either the old text or the
 * new.
 */
#include "StateStore.h"

#include "ToolError.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *folderName = "vault-disktools";

void makeFolders(const std::string &path)
{
    // Creates each prefix in turn with mode 0700, e.g. /a/b/c as /a, then /a/b, then /a/b/c;
    // folders that already exist are accepted and keep their own mode.
    std::string partial;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start + 1);
        if (end == std::string::npos)
            end = path.size();
        partial = path.substr(0, end);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throw ToolError::plain("cannot create the state folder " + path);
        start = end;
    }
    struct stat info;
    // This check catches a path that exists but is a file, which mkdir reports only as EEXIST.
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw ToolError::plain("the state folder " + path + " is not a folder");
}

} // namespace

FileLock::FileLock(FileLock &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FileLock &FileLock::operator=(FileLock &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileLock::~FileLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<FileLock> FileLock::tryAcquire(const std::string &path)
{
    // O_CLOEXEC keeps spawned children from inheriting the descriptor, which would keep the flock
    // held after this object closes it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw ToolError::plain("cannot open the lock " + path);
    // Any flock failure, not only a lock held elsewhere, gives nothing rather than an error.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return FileLock(fd);
}

std::optional<FileLock> FileLock::acquire(const std::string &path, std::chrono::milliseconds limit)
{
    // The monotonic clock keeps wall-clock changes out of the wait; at least one attempt is made
    // even for a zero limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto lock = tryAcquire(path))
            return lock;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

StateStore::StateStore(std::string directory) : m_directory(std::move(directory))
{
    // Trailing slashes are removed so that joined paths get a single '/', e.g. /tmp/s// becomes
    // /tmp/s; a lone / stays.
    while (m_directory.size() > 1 && m_directory.back() == '/')
        m_directory.pop_back();
    makeFolders(m_directory);
}

std::string StateStore::defaultDirectory()
{
    const uid_t uid = ::getuid();
    const std::string runtime = "/run/user/" + std::to_string(uid);
    struct stat info;
    // The runtime folder is used only if it is a folder owned by this user.
    if (::stat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid)
        return runtime + "/" + folderName;
    const passwd *entry = ::getpwuid(uid);
    if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/')
        throw ToolError::plain("cannot find the home folder of user " + std::to_string(uid));
    return std::string(entry->pw_dir) + "/.local/state/" + folderName;
}

FileLock StateStore::lockAll() const
{
    auto lock = FileLock::acquire(m_directory + "/state.lock", std::chrono::seconds(60));
    if (!lock)
        throw ToolError::plain("the disk image state is locked by another run of this tool");
    return std::move(*lock);
}

std::optional<FileLock> StateStore::tryLockDisk(int disk) const
{
    return FileLock::tryAcquire(m_directory + "/disk" + std::to_string(disk) + ".lock");
}

std::optional<FileLock> StateStore::lockDisk(int disk, std::chrono::milliseconds limit) const
{
    return FileLock::acquire(m_directory + "/disk" + std::to_string(disk) + ".lock", limit);
}

std::vector<int> StateStore::disks() const
{
    std::vector<int> numbers;
    DIR *folder = ::opendir(m_directory.c_str());
    if (!folder)
        return numbers;
    while (const dirent *entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        const std::string suffix = ".json";
        // Only names of the form disk, digits, .json count, e.g. disk12.json gives 12; lock files
        // and the dot-prefixed temporaries of save do not match.
        if (name.size() <= 4 + suffix.size() || name.rfind("disk", 0) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = name.substr(4, name.size() - 4 - suffix.size());
        // At most six digits, so stoi cannot overflow.
        if (digits.empty() || digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
            continue;
        numbers.push_back(std::stoi(digits));
    }
    ::closedir(folder);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::string StateStore::recordPath(int disk) const { return m_directory + "/disk" + std::to_string(disk) + ".json"; }

std::string StateStore::blockDirFor(int disk) const { return m_directory + "/disk" + std::to_string(disk); }

std::optional<AttachmentRecord> StateStore::load(int disk) const
{
    std::ifstream file(recordPath(disk));
    if (!file)
        return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    auto record = AttachmentRecord::fromJson(text.str());
    // A record whose own number disagrees with its file name is treated as absent.
    if (record && record->disk != disk)
        return std::nullopt;
    return record;
}

void StateStore::save(const AttachmentRecord &record) const
{
    // The temporary lies in the same folder, so the rename stays on one file system, and its
    // leading dot keeps it out of disks().
    std::string temporary = m_directory + "/.disk" + std::to_string(record.disk) + ".json.XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        throw ToolError::plain("cannot write to the state folder " + m_directory);
    const std::string text = record.toJson();
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // fsync runs before the rename, so the record's name never points at contents not yet on disk;
    // close runs even after a failure.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary is removed and the previous record stays in place.
    if (!ok || ::rename(temporary.c_str(), recordPath(record.disk).c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw ToolError::plain("cannot write to the state folder " + m_directory);
    }
}

// A missing record or a failed unlink is ignored.
void StateStore::remove(int disk) const { ::unlink(recordPath(disk).c_str()); }

std::string StateStore::makeWorkDir() const
{
    std::string path = m_directory + "/work-XXXXXX";
    if (!::mkdtemp(path.data()))
        throw ToolError::plain("cannot create a folder in the state folder " + m_directory);
    return path;
}
