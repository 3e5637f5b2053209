#pragma once

// The volume fuzz target's work on one input (fuzz_ExtVolume.cpp), for
// libFuzzer and for the run of its seeds in every build (fuzz_replay.cpp),
// which checks that each seed reaches what it is there for.

#include <cstddef>
#include <cstdint>

struct FuzzOutcome {
    bool opened = false;
    // Transactions whose commit block reached the volume's journal.
    std::size_t commits = 0;
    // Times the log went round the journal's end.
    std::size_t wraps = 0;
    // What close() answered, once the volume opened.
    int closed = -1;
};

FuzzOutcome fuzzVolume(const std::uint8_t *data, std::size_t size);
