#include "PropertyList.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QVariantList>

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

namespace {

struct PlistDeleter {
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistHolder = std::unique_ptr<void, PlistDeleter>;

struct MallocDeleter {
    void operator()(char *text) const { std::free(text); }
};
using MallocText = std::unique_ptr<char, MallocDeleter>;

// Seconds between 1970-01-01 and the property-list epoch 2001-01-01.
constexpr qint64 plistEpochOffset = 978307200;

// The decimal integer `text` is, when it is one of the signed 64-bit range:
// an optional minus and digits without a leading zero, nothing else. libplist
// reads any base (a leading zero means octal) and keeps values past 2^63
// unsigned, so it is not asked.
std::optional<qint64> decimalInteger(QByteArrayView text)
{
    const bool negative = text.startsWith('-');
    if (negative)
        text = text.sliced(1);
    if (text.isEmpty() || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    // Accumulated as a negative number, whose range reaches one further.
    qint64 value = 0;
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == lowest)
            return std::nullopt;
        value = -value;
    }
    return value;
}

// Whether the text holds nothing libplist would misread or abort on: every
// <integer> a decimal in range, and no NUL, neither as a byte nor as a
// character reference (plist_get_string_val asserts on one inside a string).
bool isSafeToParse(QByteArrayView xml)
{
    if (xml.contains('\0'))
        return false;
    for (qsizetype at = xml.indexOf("&#"); at >= 0; at = xml.indexOf("&#", at + 2)) {
        qsizetype digit = at + 2;
        const bool hex = digit < xml.size() && (xml[digit] == 'x' || xml[digit] == 'X');
        if (hex)
            ++digit;
        // A reference whose digits are all zeros names NUL.
        const qsizetype first = digit;
        while (digit < xml.size() && xml[digit] == '0')
            ++digit;
        if (digit > first && digit < xml.size() && xml[digit] == ';')
            return false;
    }
    const QByteArrayView open = "<integer";
    const QByteArrayView close = "</integer>";
    for (qsizetype at = xml.indexOf(open); at >= 0; at = xml.indexOf(open, at + open.size())) {
        const qsizetype contentStart = at + open.size() + 1;
        if (contentStart > xml.size() || xml[contentStart - 1] != '>')
            return false;
        const qsizetype end = xml.indexOf(close, contentStart);
        if (end < 0 || !decimalInteger(xml.sliced(contentStart, end - contentStart)))
            return false;
    }
    return true;
}

QVariant convert(plist_t node, int depth)
{
    // The tools' lists are shallow; a hostile nesting must not exhaust the stack.
    if (!node || depth > 64)
        return {};
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return QVariant(value != 0);
    }
    case PLIST_UINT: {
        // libplist keeps negative integers as their two's complement.
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return QVariant(static_cast<qint64>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return QVariant(value);
    }
    case PLIST_STRING: {
        // By pointer and length: the copying getter aborts on a NUL inside.
        uint64_t length = 0;
        const char *text = plist_get_string_ptr(node, &length);
        return QVariant(QString::fromUtf8(text ? text : "", text ? qsizetype(length) : 0));
    }
    case PLIST_DATA: {
        char *raw = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &raw, &length);
        MallocText data(raw);
        return QVariant(QByteArray(data ? data.get() : "", data ? qsizetype(length) : 0));
    }
    case PLIST_DATE: {
        int32_t seconds = 0;
        int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        const qint64 msecs = (plistEpochOffset + seconds) * 1000 + microseconds / 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t count = plist_array_get_size(node);
        list.reserve(count);
        for (uint32_t index = 0; index < count; ++index)
            list.append(convert(plist_array_get_item(node, index), depth + 1));
        return list;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        if (!iter)
            return map;
        for (;;) {
            char *rawKey = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &rawKey, &value);
            MallocText key(rawKey);
            if (!value)
                break;
            map.insert(QString::fromUtf8(key ? key.get() : ""), convert(value, depth + 1));
        }
        std::free(iter);
        return map;
    }
    default:
        return {};
    }
}

} // namespace

std::optional<QVariantMap> PropertyList::parseDictionary(const QByteArray &xml)
{
    if (xml.isEmpty() || xml.size() > std::numeric_limits<uint32_t>::max() || !isSafeToParse(xml))
        return std::nullopt;
    plist_t raw = nullptr;
    plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &raw);
    PlistHolder root(raw);
    if (!root || plist_get_node_type(raw) != PLIST_DICT)
        return std::nullopt;
    return convert(raw, 0).toMap();
}

std::optional<bool> PropertyList::boolean(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::LongLong: {
        const qint64 number = value.toLongLong();
        if (number == 0 || number == 1)
            return number == 1;
        return std::nullopt;
    }
    case QMetaType::Double: {
        const double number = value.toDouble();
        if (number == 0.0 || number == 1.0)
            return number == 1.0;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<qint64> PropertyList::integer(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::LongLong:
        return value.toLongLong();
    case QMetaType::Double: {
        const double number = value.toDouble();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0
            && number < 9223372036854775808.0)
            return static_cast<qint64>(number);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<QString> PropertyList::text(const QVariant &value)
{
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return std::nullopt;
}
