// diskutil and hdiutil for Linux: one program under two names, chosen by the
// name it is started as. It answers the command lines of the disk image
// service with real LUKS1 images mounted through FUSE.

#include "DiskTool.h"
#include "ToolSettings.h"

#include <charconv>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <sys/prctl.h>

namespace {

std::string baseName(const char *path)
{
    const std::string text = path ? path : "";
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

} // namespace

int main(int argc, char **argv)
{
    // The password lives in this process: no core file, no ptrace by others.
    ::prctl(PR_SET_DUMPABLE, 0);
    // A caller that stops reading must not kill us half-way through an eject.
    ::signal(SIGPIPE, SIG_IGN);

    ToolSettings settings;
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Options for test and benchmark runs, honoured only before the tool's own
    // arguments: --state-dir DIR, --iter-time MS, --kdf-iterations N,
    // --block-size BYTES (of new volumes).
    std::size_t used = 0;
    while (used + 1 < arguments.size()) {
        if (arguments[used] == "--state-dir") {
            settings.stateDir = arguments[used + 1];
        } else if (arguments[used] == "--iter-time" || arguments[used] == "--kdf-iterations" ||
                   arguments[used] == "--block-size") {
            const std::string &text = arguments[used + 1];
            int value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            const bool blockSize = arguments[used] == "--block-size";
            if (error != std::errc() || end != text.data() + text.size() || value <= 0 ||
                (blockSize && (value < 1024 || value > 65536 || (value & (value - 1)) != 0))) {
                std::cerr << "Error: unsupported command" << std::endl;
                return 1;
            }
            if (blockSize)
                settings.volumeBlockSize = static_cast<std::uint32_t>(value);
            else
                (arguments[used] == "--iter-time" ? settings.iterTimeMs : settings.kdfIterations) = value;
        } else {
            break;
        }
        used += 2;
    }
    arguments.erase(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(used));

    DiskTool tool(settings);
    return tool.run(baseName(argc > 0 ? argv[0] : nullptr), arguments);
}
