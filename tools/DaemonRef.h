#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <sys/types.h>

// One process we started, named by its id and its start time so that a
// recycled process id is never taken for it.
struct DaemonRef {
    pid_t pid = 0;
    std::uint64_t startTime = 0;

    static DaemonRef of(pid_t pid);
    // Running (a zombie counts as ended: it holds nothing any more).
    bool isAlive() const;
    // Polls until the process ended, and then until it let go of what it
    // held; false when `limit` passed first.
    bool waitGone(std::chrono::milliseconds limit) const;
    // Asks it to finish (SIGTERM, and SIGCONT should it be stopped), then
    // SIGKILL when it is still there after `grace`, or a while longer while
    // it waits for the disk. False when it had to be killed; `holdUp` then
    // says what kept it, in words.
    bool stop(std::chrono::milliseconds grace, std::string *holdUp = nullptr) const;
    // The executable's name as the kernel knows it (/proc/PID/comm).
    std::string name() const;

    bool operator==(const DaemonRef &) const = default;

private:
    void awaitExit(std::chrono::steady_clock::time_point deadline) const;
};
