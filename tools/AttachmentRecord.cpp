/*
 * Writes an AttachmentRecord as a flat JSON object and reads one back. toJson gathers each field
 * under a key in a sorted map, then prints strings through appendString and numbers in decimal.
 * fromJson parses with FlatJsonReader, which accepts only one object whose values are strings or
 * unsigned integers, then takes each field by key. It refuses the record when a required key is
 * missing or holds the other kind of value, when the stage word is unknown, or when the disk
 * number is not positive. The three mount-folder keys are optional and default to zero.
 */
#include "AttachmentRecord.h"

#include <charconv>
#include <map>
#include <variant>

namespace {

using Value = std::variant<std::string, std::uint64_t>;

void appendString(std::string &out, std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        // Taken as unsigned so that bytes from 0x80 up, negative as a plain char, do not fall into
        // the control-character branch.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            out += "\\u00";
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// A reader for the flat objects we write: string and unsigned integer values.
class FlatJsonReader
{
public:
    // Keeps only a view, so the text must stay alive while read runs.
    explicit FlatJsonReader(std::string_view text) : m_text(text) {}

    // Parses exactly one object with nothing after it but whitespace; a trailing comma, a nested
    // value, a negative number, true, false or null all give nullopt. An empty object gives an
    // empty map, and a repeated key keeps its last value.
    std::optional<std::map<std::string, Value>> read()
    {
        std::map<std::string, Value> values;
        skipSpace();
        if (!consume('{'))
            return std::nullopt;
        skipSpace();
        if (consume('}'))
            return values;
        for (;;) {
            skipSpace();
            std::string key;
            if (!readString(key))
                return std::nullopt;
            skipSpace();
            if (!consume(':'))
                return std::nullopt;
            skipSpace();
            if (peek() == '"') {
                std::string text;
                if (!readString(text))
                    return std::nullopt;
                values[key] = std::move(text);
            } else {
                // Anything not starting with a quote must be a decimal unsigned integer; a value
                // above 2^64-1 makes from_chars report out of range, which is refused like a value
                // with no digits.
                std::uint64_t number = 0;
                const char *begin = m_text.data() + m_at;
                const auto [end, error] = std::from_chars(begin, m_text.data() + m_text.size(), number);
                if (error != std::errc() || end == begin)
                    return std::nullopt;
                m_at += static_cast<std::size_t>(end - begin);
                values[key] = number;
            }
            skipSpace();
            // A closing brace ends the object; otherwise a comma must separate this pair from the
            // next.
            if (consume('}'))
                break;
            if (!consume(','))
                return std::nullopt;
        }
        skipSpace();
        // Text after the closing brace is refused, so two records run together are not read as the
        // first alone.
        if (m_at != m_text.size())
            return std::nullopt;
        return values;
    }

private:
    // Returns '\0' past the end, which matches none of the characters the parser looks for, so
    // running off the end fails instead of reading beyond the text.
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
    bool consume(char c)
    {
        if (peek() != c)
            return false;
        ++m_at;
        return true;
    }
    void skipSpace()
    {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\n' || m_text[m_at] == '\t' ||
                                        m_text[m_at] == '\r'))
            ++m_at;
    }
    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    bool readString(std::string &out)
    {
        if (!consume('"'))
            return false;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            const char escaped = peek();
            // Steps past the escape letter even at the end of the text, where peek gave '\0' and
            // the last branch fails.
            ++m_at;
            if (escaped == '"' || escaped == '\\' || escaped == '/') {
                out.push_back(escaped);
            } else if (escaped == 'u' && m_at + 4 <= m_text.size()) {
                int code = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = hexValue(m_text[m_at + static_cast<std::size_t>(i)]);
                    if (digit < 0)
                        return false;
                    code = code * 16 + digit;
                }
                m_at += 4;
                // We only ever escape control characters this way.
                if (code > 0xFF)
                    return false;
                out.push_back(static_cast<char>(code));
            } else {
                return false;
            }
        }
        return false;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

} // namespace

// Keys come out in std::map's sorted order, one per line with two spaces of indent. disk, the mode
// and the process ids are widened to uint64_t so they fit the number alternative.
std::string AttachmentRecord::toJson() const
{
    std::map<std::string, Value> values{
        {"disk", std::uint64_t(disk)},
        {"stage", std::string(stage == Stage::attached ? "attached" : "attaching")},
        {"image", image},
        {"imageDevice", imageDevice},
        {"imageInode", imageInode},
        {"mountPoint", mountPoint},
        {"mountFolderMode", std::uint64_t(mountFolderMode)},
        {"mountFolderDevice", mountFolderDevice},
        {"mountFolderInode", mountFolderInode},
        {"blockDir", blockDir},
        {"volumeUUID", volumeUUID},
        {"volumeName", volumeName},
        {"blockDaemonPid", std::uint64_t(blockDaemon.pid)},
        {"blockDaemonStart", blockDaemon.startTime},
        {"volumeDaemonPid", std::uint64_t(volumeDaemon.pid)},
        {"volumeDaemonStart", volumeDaemon.startTime},
    };
    std::string out = "{\n";
    bool first = true;
    for (const auto &[key, value] : values) {
        if (!first)
            out += ",\n";
        first = false;
        out += "  ";
        appendString(out, key);
        out += ": ";
        if (const auto *text = std::get_if<std::string>(&value))
            appendString(out, *text);
        else
            out += std::to_string(std::get<std::uint64_t>(value));
    }
    out += "\n}\n";
    return out;
}

// Returns nullopt both for text the reader refuses and for a parsed object that lacks a valid
// required field.
std::optional<AttachmentRecord> AttachmentRecord::fromJson(std::string_view text)
{
    const auto values = FlatJsonReader(text).read();
    if (!values)
        return std::nullopt;
    // number and string clear this when a key is missing or holds the other kind of value. They
    // return 0 or an empty string then, so every field is still tried and the record is refused
    // once at the end.
    bool complete = true;
    const auto number = [&](const char *key) -> std::uint64_t {
        const auto it = values->find(key);
        if (it == values->end() || !std::holds_alternative<std::uint64_t>(it->second)) {
            complete = false;
            return 0;
        }
        return std::get<std::uint64_t>(it->second);
    };
    // Not in the records of older tools, whose attachments still stand.
    const auto optionalNumber = [&](const char *key) -> std::uint64_t {
        const auto it = values->find(key);
        return it != values->end() && std::holds_alternative<std::uint64_t>(it->second) ? std::get<std::uint64_t>(it->second) : 0;
    };
    const auto string = [&](const char *key) -> std::string {
        const auto it = values->find(key);
        if (it == values->end() || !std::holds_alternative<std::string>(it->second)) {
            complete = false;
            return {};
        }
        return std::get<std::string>(it->second);
    };
    AttachmentRecord record;
    record.disk = static_cast<int>(number("disk"));
    const std::string stage = string("stage");
    // Any word other than attached maps to attaching here, but an unknown word is still refused by
    // the check below.
    record.stage = stage == "attached" ? Stage::attached : Stage::attaching;
    record.image = string("image");
    record.imageDevice = number("imageDevice");
    record.imageInode = number("imageInode");
    record.mountPoint = string("mountPoint");
    // Keeps the permission, setuid, setgid and sticky bits and drops any file-type bits, so 040755
    // becomes 0755.
    record.mountFolderMode = static_cast<std::uint32_t>(optionalNumber("mountFolderMode") & 07777);
    record.mountFolderDevice = optionalNumber("mountFolderDevice");
    record.mountFolderInode = optionalNumber("mountFolderInode");
    record.blockDir = string("blockDir");
    record.volumeUUID = string("volumeUUID");
    record.volumeName = string("volumeName");
    record.blockDaemon = {static_cast<pid_t>(number("blockDaemonPid")), number("blockDaemonStart")};
    record.volumeDaemon = {static_cast<pid_t>(number("volumeDaemonPid")), number("volumeDaemonStart")};
    // A disk number of 0 or below is refused, since the device names disk<N> and disk<N>s1 are
    // built from it.
    if (!complete || (stage != "attached" && stage != "attaching") || record.disk <= 0)
        return std::nullopt;
    return record;
}
