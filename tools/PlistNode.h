#pragma once

#include <cstdint>
#include <string>

#include <plist/plist.h>

// An owned libplist node, for building the property lists the tool prints.
class PlistNode
{
public:
    static PlistNode dictionary();
    static PlistNode array();
    static PlistNode string(const std::string &value);
    static PlistNode integer(std::uint64_t value);
    static PlistNode boolean(bool value);

    PlistNode(PlistNode &&other) noexcept;
    PlistNode &operator=(PlistNode &&other) noexcept;
    PlistNode(const PlistNode &) = delete;
    PlistNode &operator=(const PlistNode &) = delete;
    ~PlistNode();

    // Both hand `value` over to this node.
    PlistNode &set(const std::string &key, PlistNode value);
    PlistNode &append(PlistNode value);

    // The XML form, as the tools print it on standard output.
    std::string xml() const;

private:
    explicit PlistNode(plist_t node) : m_node(node) {}
    plist_t release();
    plist_t m_node = nullptr;
};
