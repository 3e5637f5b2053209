#pragma once

#include <optional>
#include <string>
#include <vector>

struct MountEntry {
    std::string mountPoint;
    std::string fsType;
    std::string source;
};

// The mounts of our mount namespace, read from /proc/self/mountinfo, with the
// kernel's octal escapes (spaces, tabs, line feeds, backslashes) undone.
class MountTable
{
public:
    static std::vector<MountEntry> read();
    // The topmost mount at exactly `path` (already canonical), if any.
    static std::optional<MountEntry> find(const std::string &path);
    // The entries of one mountinfo text; separate for testing the parser.
    static std::vector<MountEntry> parse(const std::string &text);
    static std::string unescape(const std::string &field);
};
