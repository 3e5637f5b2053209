#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// What one run of the tool works with: the leading test and benchmark options
// (given before the tool's own arguments) and the choices of the storage stack.
struct ToolSettings {
    // The state folder; empty means the user's default (StateStore).
    std::string stateDir;
    // cryptsetup's PBKDF2 time per key slot when a password is set. An
    // unlock derives the key once (the block view checks the password,
    // nothing else does), so an attach takes about this long plus the mounts.
    int iterTimeMs = 1000;
    // A fixed PBKDF2 iteration count instead (tests: cryptsetup's benchmark
    // for a time takes seconds); 0 means "use iterTimeMs".
    int kdfIterations = 0;

    // ext4 block size of new volumes. 4 KiB: small files are several times
    // faster than with 64 KiB now that the block view is cheap per request,
    // and the kernel's own ext4 mounts such volumes (scripts/bench-volume).
    std::uint32_t volumeBlockSize = 4096;

    // Bounds for a daemon to come up (the password check is the slow part)
    // and for one asked to finish to write out what it holds and end.
    static constexpr std::chrono::seconds startLimit{60};
    static constexpr std::chrono::seconds finishLimit{10};

    // The smallest image we create: LUKS header, ext4 metadata and some room.
    static constexpr std::int64_t minimumImageSize = 16 * 1024 * 1024;
};
