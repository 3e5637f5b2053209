#pragma once

// How both daemons start: the process is kept out of core files and from
// other processes' ptrace, and OpenSSL's copies of the key are bound for key
// memory, before the key exists; a start that fails ends with one
// "Error: ..." line on standard error and its status.

#include "KeyMemory.h"
#include "Passphrase.h"
#include "VolumeKey.h"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/prctl.h>
#include <sys/resource.h>

struct StartFailure {
    std::string message;
    int status = 1;
};

// Thrown, not exited, so that the key and the passphrase are wiped on the way out.
[[noreturn]] inline void failStart(const std::string &message, int status = 1) { throw StartFailure{message, status}; }

// The image's volume key, unwrapped with the passphrase on descriptor 3,
// which is wiped on return; an incorrect passphrase ends the start with 2.
inline void unlockWithPassphrase(const std::string &image, std::optional<VolumeKey> &key)
{
    try {
        const Passphrase passphrase(3);
        key.emplace(VolumeKey::unlock(image, passphrase.view()));
    } catch (const VolumeKey::Failure &failure) {
        failStart(failure.message, failure.incorrectPassphrase ? 2 : 1);
    } catch (const std::runtime_error &failure) {
        failStart(failure.what());
    }
}

template<class Run>
int runDaemon(Run run, int argc, char **argv)
{
    // Before anything reaches OpenSSL.
    KeyMemory::install();
    // Set here too, for a daemon started by something other than our tool.
    ::prctl(PR_SET_DUMPABLE, 0);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    try {
        return run(argc, argv);
    } catch (const StartFailure &failure) {
        std::cerr << "Error: " << failure.message << std::endl;
        return failure.status;
    }
}
