/*
 * Reads this process's mount list from the kernel and keeps the mount point, file system type and
 * source of each line. parse splits the text into fields, unescape restores the characters that
 * the kernel wrote as octal escapes, and find picks the last entry at a path.
 */
#include "MountTable.h"

#include <fstream>
#include <sstream>

std::string MountTable::unescape(const std::string &field)
{
    std::string result;
    result.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three octal digits, the first one 0 to 3, is decoded:
        // "\040" becomes 32, a space. Anything else is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                result.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        result.push_back(field[i]);
    }
    return result;
}

std::vector<MountEntry> MountTable::parse(const std::string &text)
{
    std::vector<MountEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string part;
        while (fields >> part)
            parts.push_back(part);
        // The optional fields start at index 6 and end at a lone "-". A line that is too short, or
        // that lacks two fields after the "-", is skipped.
        std::size_t separator = 6;
        while (separator < parts.size() && parts[separator] != "-")
            ++separator;
        if (parts.size() < 5 || separator + 2 >= parts.size())
            continue;
        entries.push_back({unescape(parts[4]), unescape(parts[separator + 1]), unescape(parts[separator + 2])});
    }
    return entries;
}

std::vector<MountEntry> MountTable::read()
{
    std::ifstream file("/proc/self/mountinfo");
    std::stringstream text;
    text << file.rdbuf();
    return parse(text.str());
}

std::optional<MountEntry> MountTable::find(const std::string &path)
{
    std::optional<MountEntry> found;
    for (MountEntry &entry : read()) {
        if (entry.mountPoint == path)
            found = std::move(entry); // later lines are mounted on top
    }
    return found;
}
