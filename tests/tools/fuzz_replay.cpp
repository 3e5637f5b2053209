// Runs the volume fuzz target once over each file named, or each file in a
// folder named, as libFuzzer runs the inputs given to it, under the same
// sanitizers: the fuzz target's test in every build (its seeds, and the
// inputs of past findings). A seed, named as make-volume-seeds names them,
// must also reach what it is there for: a fuzz run from seeds that stop
// short never gets further. Journal seeds of 1 KiB blocks ("-1k") also take
// the log round the journal's end.

#include "VolumeFuzzing.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct SeedKind {
    const char *prefix;
    // Commits through the journal at least: the exploration's regular one
    // and its sync's, and one for each round of the journal walk.
    std::size_t commits;
};

// Every seed opens and closes cleanly; none is left out of a run of seeds.
constexpr SeedKind seedKinds[] = {
    {"volume-", 0},
    {"journal-csum-", 10},
    {"journal-nocsum-", 10},
};

std::vector<std::filesystem::path> inputsOf(const char *argument)
{
    std::vector<std::filesystem::path> inputs;
    const std::filesystem::path named(argument);
    if (!std::filesystem::is_directory(named))
        return {named};
    for (const auto &entry : std::filesystem::directory_iterator(named)) {
        if (entry.is_regular_file())
            inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

} // namespace

int main(int argc, char **argv)
{
    int failures = 0;
    std::size_t ran = 0;
    std::vector<std::size_t> seeds(std::size(seedKinds));
    for (int k = 1; k < argc; ++k) {
        for (const std::filesystem::path &input : inputsOf(argv[k])) {
            std::ifstream file(input, std::ios::binary);
            const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            if (!file) {
                std::fprintf(stderr, "%s: cannot be read\n", input.c_str());
                ++failures;
                continue;
            }
            const FuzzOutcome outcome = fuzzVolume(bytes.data(), bytes.size());
            ++ran;
            std::printf("%s: %s, %zu commits through the journal, %zu times round its end, closed with %d\n", input.c_str(),
                        outcome.opened ? "opened" : "refused", outcome.commits, outcome.wraps, outcome.closed);
            const std::string name = input.filename().string();
            for (std::size_t s = 0; s < std::size(seedKinds); ++s) {
                if (!name.starts_with(seedKinds[s].prefix))
                    continue;
                ++seeds[s];
                const bool roundTheEnd = seedKinds[s].commits > 0 && name.ends_with("-1k");
                if (!outcome.opened || outcome.closed != 0 || outcome.commits < seedKinds[s].commits ||
                    (roundTheEnd && outcome.wraps == 0)) {
                    std::fprintf(stderr, "%s: a seed that does not reach what it is there for (%zu commits wanted%s)\n",
                                 input.c_str(), seedKinds[s].commits, roundTheEnd ? ", round the journal's end" : "");
                    ++failures;
                }
            }
        }
    }
    if (std::any_of(seeds.begin(), seeds.end(), [](std::size_t count) { return count > 0; })) {
        for (std::size_t s = 0; s < std::size(seedKinds); ++s) {
            if (seeds[s] == 0) {
                std::fprintf(stderr, "no %s* seed among the inputs\n", seedKinds[s].prefix);
                ++failures;
            }
        }
    }
    std::printf("%zu inputs run, %d failures\n", ran, failures);
    return ran > 0 && failures == 0 ? 0 : 1;
}
