#pragma once

#include <stdexcept>
#include <string>

// A failure that ends the command: its text goes to standard error as one line
// and the tool exits with status 1. The disk image service reads these lines
// for known phrases ("incorrect passphrase", "No such file", "resource busy",
// "not enough space", "File exists"), so every other message must avoid them.
class ToolError : public std::runtime_error
{
public:
    explicit ToolError(const std::string &line) : std::runtime_error(line) {}

    // The usual form: "Error: " and the text.
    static ToolError plain(const std::string &text) { return ToolError("Error: " + text); }
};
