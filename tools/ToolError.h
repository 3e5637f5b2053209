#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// A failure that ends the command: its text goes to standard error as one line
// and the tool exits with status 1. The disk image service reads these lines
// for known phrases ("incorrect passphrase", "No such file", "resource busy",
// "not enough space", "File exists"), so every other message must avoid them.
class ToolError : public std::runtime_error
{
public:
    explicit ToolError(const std::string &line) : std::runtime_error(line) {}

    // The usual form: "Error: " and the text.
    static ToolError plain(const std::string &text)
    {
        ToolError error(std::string(prefix) + text);
        error.m_textStart = prefix.size();
        return error;
    }

    // The text of the usual form, to quote in another message; else the line.
    std::string_view text() const { return std::string_view(what()).substr(m_textStart); }

private:
    static constexpr std::string_view prefix = "Error: ";
    std::size_t m_textStart = 0;
};
