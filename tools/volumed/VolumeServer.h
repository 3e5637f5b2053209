#pragma once

#define FUSE_USE_VERSION 314

#include "ExtVolume.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fuse_lowlevel.h>

// vault-volumed's answers to the kernel: a FUSE session over one ExtVolume,
// each request answered from the volume. Only this server changes the
// volume, so what the kernel caches of it stays true.
class VolumeServer
{
public:
    // Every `commitEvery` the volume is synced if anything was written, as
    // ext4 commits its journal.
    explicit VolumeServer(ExtVolume &volume, std::chrono::milliseconds commitEvery = std::chrono::seconds(5));
    // Unmounts, if mounted, and ends the session.
    ~VolumeServer();
    VolumeServer(const VolumeServer &) = delete;
    VolumeServer &operator=(const VolumeServer &) = delete;

    // A session with libfuse's `options` (-o); false when refused.
    bool open(const std::string &options);
    // SIGTERM, SIGINT and SIGHUP end serving.
    bool handleSignals();
    bool mount(const std::string &mountPoint);
    void unmount();
    // Answers requests until the mount goes (or a signal ends it); libfuse's
    // result.
    int serve();

    ExtVolume &volume() { return m_volume; }
    fuse_session *session() { return m_session; }
    // The kernel's cached pages and attributes of `ino` go, once the request
    // at hand is answered: after a write from a shared mapping failed, it
    // would keep showing bytes the volume never stored.
    void forgetCachedLater(fuse_ino_t ino);

private:
    ExtVolume &m_volume;
    const std::chrono::milliseconds m_commitEvery;
    std::mutex m_commitMutex;
    std::condition_variable m_commitWake;
    std::condition_variable m_forgetWake;
    bool m_serving = false;
    std::vector<fuse_ino_t> m_forget;
    fuse_session *m_session = nullptr;
    bool m_signals = false;
    bool m_mounted = false;
};
