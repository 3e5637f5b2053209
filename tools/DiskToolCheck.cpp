#include "DiskToolInternals.h"

#include <string>
#include <vector>

namespace disktool {

// Checks a volume and repairs it; true when it needed more than preening.
// Our volumes are served without a journal, so a daemon killed mid-write
// leaves damage that preening may refuse; nobody but us can reach the volume file to repair it, so
// a full check that answers yes does, rather than keep the vault out of
// reach. Hold HeldSignals around it: a repair must not stop half-way.
bool checkVolume(const std::string &device, bool forced)
{
    const ChildResult preened =
        ChildProcess::runToCompletion(forced ? std::vector<std::string>{"e2fsck", "-f", "-p", device}
                                             : std::vector<std::string>{"e2fsck", "-p", device},
                                      {});
    bool repaired = false;
    if (preened.status >= 4) {
        // A repair can leave what only a second pass mends (a folder it
        // salvaged, then relinked): e2fsck is run again while it says errors
        // are left, a few times at most; not when it could not do its work
        // (8), which another pass would not change.
        ChildResult full;
        for (int pass = 0; pass < 3; ++pass) {
            full = ChildProcess::runToCompletion({"e2fsck", "-f", "-y", device}, {});
            // Stopped by a signal or cancelled (32): the volume may well be
            // repairable, the check only did not finish. An exit status of
            // 128 (a library it could not load) is a failure like others.
            if (full.killed() || (full.status >= 0 && (full.status & 32)))
                fail("the check of the volume was stopped before it finished; try again");
            if (!(full.status & 4) || (full.status & 8))
                break;
        }
        if (full.status >= 4)
            helperFailed(full, "the volume has errors that could not be repaired (e2fsck -f)");
        repaired = true;
    }
    // The check makes a lost+found; it goes again unless it took in something
    // (debugfs keeps a folder that is not empty).
    ChildProcess::runToCompletion({"debugfs", "-w", "-R", "rmdir lost+found", device}, {});
    return repaired;
}

} // namespace disktool
