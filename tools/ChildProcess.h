#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// Bytes a child reads from one of its file descriptors: they are put into a
// pipe whose write end is closed at once, so the child sees them and then end
// of file. This is how passwords reach helpers: never argv, environment or file.
struct ChildInput {
    int childFd = 0;
    std::string_view bytes;
};

struct ChildResult {
    int status = -1; // exit status, or 128 + signal number
    int signal = 0;  // the signal that ended it; 0 when it exited
    std::string out;
    std::string err;

    bool succeeded() const { return status == 0; }
    // Ended by a signal, not by exiting (with whatever status).
    bool killed() const { return signal != 0; }
    // The first non-empty line of standard error, else of standard output,
    // trimmed; lines that `skip` accepts do not count.
    std::string firstLine(const std::function<bool(std::string_view)> &skip = {}) const;
    // Whether either output contains `text`, ignoring case.
    bool mentions(std::string_view text) const;
};

// Runs the helper programs, each without a shell, found on the tool's search
// path, with an environment of only PATH and the C locale (so their messages
// are the English ones we look for).
class ChildProcess
{
public:
    // The full path of a helper program; throws ToolError when it is missing.
    static std::string locate(const std::string &program);

    // Runs to completion and collects both outputs. argv[0] is the program name.
    static ChildResult run(const std::vector<std::string> &argv, const std::vector<ChildInput> &inputs = {});
    // The same for a helper that must never be stopped half-way (one that
    // rewrites an image's header): in a session of its own, so that a signal
    // to our process group misses it, and without the signal that ends the
    // others with the tool. Hold HeldSignals around it.
    static ChildResult runToCompletion(const std::vector<std::string> &argv, const std::vector<ChildInput> &inputs);

    // Starts a program that may outlive the tool: standard input and output on
    // /dev/null, standard error on `stderrFd` (an anonymous in-memory file, so
    // a start-up failure can be reported and no pipe of ours stays open), in a
    // session of its own; with `dieWithTool` it gets SIGTERM when the tool
    // ends. Returns its process id; it is our child until we end.
    static pid_t spawn(const std::vector<std::string> &argv, const std::vector<ChildInput> &inputs, int stderrFd,
                       bool dieWithTool);

    // An anonymous in-memory file for a daemon's standard error.
    static int makeLog();
    // What has been written to such a file so far.
    static std::string readLog(int fd);

    // The search path for helpers: ours, then the standard system folders.
    static std::string searchPath();

private:
    static ChildResult runChild(const std::vector<std::string> &argv, const std::vector<ChildInput> &inputs,
                                bool endsWithTool);
};

// Whether some lower-cased `haystack` contains lower-cased `needle`.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);
