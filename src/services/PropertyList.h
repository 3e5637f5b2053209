#pragma once

#include <QByteArray>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// Reads the XML property lists the disk image tools print. Dictionaries become
// QVariantMap, arrays QVariantList, strings QString, booleans bool, integers
// qint64 (the tools' numbers are signed 64-bit), reals double, data QByteArray
// and dates QDateTime in UTC.
class PropertyList
{
public:
    // The dictionary at the root of `xml`, or nothing when the text does not
    // parse or its root is something else. An integer that is not a decimal
    // of the signed 64-bit range, or a NUL anywhere (also as a character
    // reference), makes the whole text unreadable.
    static std::optional<QVariantMap> parseDictionary(const QByteArray &xml);

    // A boolean as the tools write it: true/false, or the number 0 or 1.
    static std::optional<bool> boolean(const QVariant &value);

    // Any property-list number as a signed 64-bit integer; true reads as 1 and
    // false as 0. A real counts only when it is integral and in range.
    static std::optional<qint64> integer(const QVariant &value);

    // A text value, nothing for any other type.
    static std::optional<QString> text(const QVariant &value);
};
