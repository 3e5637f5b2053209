#pragma once

#include <string>

// The mount of a server that ends without unmounting (killed, crashed) goes
// with it through libfuse's auto_unmount, whose fusermount3 looks at the
// mount once the server has gone and unmounts it if it no longer answers.
// For an ordinary account that look never sees the mount: fusermount3 makes
// it as root, whom a mount without allow_other refuses, and it takes the
// refusal for a live mount. The dead mount ("Transport endpoint is not
// connected") would stay until the tools next swept it. A watcher of the
// account's own makes the same look as the account, and unmounts.
class MountWatcher
{
public:
    // Forks the watcher, which waits for this process to end, however it
    // ends. A copy of this process, it holds nothing of it once started:
    // start it before any secret is in memory. False when it could not
    // start.
    static bool start(const std::string &mountPoint);
};
