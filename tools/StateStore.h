#pragma once

#include "AttachmentRecord.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// An advisory lock (flock) on a file of the state folder, released when the
// holder goes or the process ends, also by a crash.
class FileLock
{
public:
    FileLock(FileLock &&other) noexcept;
    FileLock &operator=(FileLock &&other) noexcept;
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    ~FileLock();

    static std::optional<FileLock> tryAcquire(const std::string &path);
    // Waits up to `limit`; nothing when another process kept it that long.
    static std::optional<FileLock> acquire(const std::string &path, std::chrono::milliseconds limit);

private:
    explicit FileLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// The tool's folder of attachment records ("diskN.json"), their locks
// ("diskN.lock", held by whoever works on that disk) and the mount folders of
// the decrypted block views ("diskN/"). The default is private to the user:
// /run/user/UID/vault-disktools, or ~/.local/state/vault-disktools without a
// runtime folder, both found without the environment (the tool runs with
// PATH, LANG and LC_ALL only).
class StateStore
{
public:
    explicit StateStore(std::string directory);
    static std::string defaultDirectory();

    const std::string &directory() const { return m_directory; }

    // Held while disk numbers are handed out and stale records swept.
    FileLock lockAll() const;
    std::optional<FileLock> tryLockDisk(int disk) const;
    std::optional<FileLock> lockDisk(int disk, std::chrono::milliseconds limit) const;

    std::vector<int> disks() const;
    std::optional<AttachmentRecord> load(int disk) const;
    // Written whole under a temporary name, then renamed over the old one.
    void save(const AttachmentRecord &record) const;
    void remove(int disk) const;
    std::string blockDirFor(int disk) const;
    // A new private folder for a short-lived block view (create, resize).
    std::string makeWorkDir() const;

private:
    std::string recordPath(int disk) const;
    std::string m_directory;
};
