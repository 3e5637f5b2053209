/*
 * Owns one libplist node and frees it when destroyed or overwritten. The factories wrap new nodes.
 * set and append hand a value's node to the container through release, so that only the container
 * frees it. Moves pass the pointer on and leave the source null.
 */
#include "PlistNode.h"

#include <utility>

PlistNode PlistNode::dictionary() { return PlistNode(plist_new_dict()); }
PlistNode PlistNode::array() { return PlistNode(plist_new_array()); }
PlistNode PlistNode::string(const std::string &value) { return PlistNode(plist_new_string(value.c_str())); }
PlistNode PlistNode::integer(std::uint64_t value) { return PlistNode(plist_new_uint(value)); }
PlistNode PlistNode::boolean(bool value) { return PlistNode(plist_new_bool(value ? 1 : 0)); }

PlistNode::PlistNode(PlistNode &&other) noexcept : m_node(std::exchange(other.m_node, nullptr)) {}

PlistNode &PlistNode::operator=(PlistNode &&other) noexcept
{
    if (this != &other) {
        if (m_node)
            plist_free(m_node);
        m_node = std::exchange(other.m_node, nullptr);
    }
    return *this;
}

PlistNode::~PlistNode()
{
    if (m_node)
        plist_free(m_node);
}

plist_t PlistNode::release() { return std::exchange(m_node, nullptr); }

PlistNode &PlistNode::set(const std::string &key, PlistNode value)
{
    plist_dict_set_item(m_node, key.c_str(), value.release());
    return *this;
}

PlistNode &PlistNode::append(PlistNode value)
{
    plist_array_append_item(m_node, value.release());
    return *this;
}

std::string PlistNode::xml() const
{
    char *text = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(m_node, &text, &length);
    // libplist allocates the text, which is freed with its own function; a null result gives an
    // empty string.
    std::string result(text ? text : "", length);
    if (text)
        plist_to_xml_free(text);
    return result;
}
