#include "DiskToolInternals.h"

#include "CleanMark.h"

#include <string>
#include <string_view>
#include <vector>

namespace disktool {

namespace {

// e2fsck makes /lost+found wherever it is missing, whether or not it has
// anything to put there; a vault's root shows only what its owner put there.
// Its answers are set through a configuration of its own (on descriptor 3):
// "/lost+found not found. Create?" is answered no, and counts as no error.
constexpr std::string_view withoutLostAndFound = "[problems]\n"
                                                 "\t0x030004 = {\n"
                                                 "\t\tforce_no = true\n"
                                                 "\t\tno_ok = true\n"
                                                 "\t\tno_nomsg = true\n"
                                                 "\t}\n";

// The first repair also leaves alone what only a lost+found could take in
// (a folder or a file no folder names, a folder's ".." that leads nowhere):
// with no lost+found to put it in, e2fsck would clear a file it failed to
// reconnect. It says errors are left, and the next pass, which may make
// lost+found, takes them in.
constexpr std::string_view reconnectingLater = "[problems]\n"
                                               "\t0x030004 = {\n"
                                               "\t\tforce_no = true\n"
                                               "\t\tno_ok = true\n"
                                               "\t\tno_nomsg = true\n"
                                               "\t}\n"
                                               "\t0x030003 = {\n"
                                               "\t\tforce_no = true\n"
                                               "\t}\n"
                                               "\t0x030005 = {\n"
                                               "\t\tforce_no = true\n"
                                               "\t}\n"
                                               "\t0x040002 = {\n"
                                               "\t\tforce_no = true\n"
                                               "\t}\n";

ChildResult runCheck(const std::vector<std::string> &options, const std::string &device, std::string_view configuration)
{
    std::vector<std::string> argv{"e2fsck"};
    if (!configuration.empty())
        argv = {"env", "E2FSCK_CONFIG=/dev/fd/3", "e2fsck"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(device);
    if (configuration.empty())
        return ChildProcess::runToCompletion(argv, {});
    return ChildProcess::runToCompletion(argv, {{3, configuration}});
}

// Stopped by a signal or cancelled (32): the volume may well be repairable,
// the check only did not finish. An exit status of 128 (a library it could
// not load) is a failure like others.
void failIfStopped(const ChildResult &check)
{
    if (check.killed() || (check.status >= 0 && (check.status & 32)))
        fail("the check of the volume was stopped before it finished; try again");
}

} // namespace

// Checks a volume in full and repairs it; true when it needed more than
// preening. A daemon killed mid-write, a power cut, a cut grow leave damage
// that preening may refuse; nobody but us can reach the volume file to
// repair it, so a full check that answers yes does, rather than keep the
// vault out of reach. Hold HeldSignals around it: a repair must not stop
// half-way.
bool checkVolume(const std::string &device)
{
    const CleanMark mark(device);
    // A torn superblock first: nothing opens the volume before.
    mark.settle();
    // Then what the journal holds, before anything reads or changes the
    // clean mark: replaying it rewrites the superblock with the rest.
    failIfStopped(runCheck({"-p", "-E", "journal_only"}, device, {}));
    // The check changes the volume in many writes and marks it clean only
    // after syncing them all: cut before that, the volume is left unclean,
    // and the next attach checks it again.
    mark.clear();
    const ChildResult preened = runCheck({"-f", "-p"}, device, withoutLostAndFound);
    failIfStopped(preened);
    if (preened.status < 4)
        return false;
    // A repair can leave what only a second pass mends (a folder it
    // salvaged, then relinked): e2fsck is run again while it says errors are
    // left, a few times at most; not when it could not do its work (8),
    // which another pass would not change.
    ChildResult full;
    for (int pass = 0; pass < 3; ++pass) {
        full = runCheck({"-f", "-y"}, device, pass == 0 ? reconnectingLater : std::string_view());
        failIfStopped(full);
        if (!(full.status & 4) || (full.status & 8))
            break;
    }
    if (full.status >= 4)
        helperFailed(full, "the volume has errors that could not be repaired (e2fsck -f)");
    return true;
}

} // namespace disktool
