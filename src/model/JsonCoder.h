#pragma once

#include "AppSettings.h"
#include "AutoLockPreference.h"
#include "CodingError.h"
#include "VaultRecord.h"

#include <QByteArray>
#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QDateTime>
#include <QStringList>

#include <optional>

// The stored JSON form of the shared records, read strictly member by member.
// Every failure is a CodingError naming the member at fault.
//
// JSON values are held as QCborValue, which keeps integers and doubles apart:
// QJsonValue turns 1.0 and -9223372036854775809 into integers, so it cannot
// tell a 64-bit integer from a number that only looks like one.
//
// The text form: pretty-printed, two blanks per level, " : " between a name
// and its value, members sorted by name, optional members left out (never
// null).
class JsonCoder
{
public:
    JsonCoder() = delete;

    // Exactly one JSON value (RFC 8259) in UTF-8, nothing around it but
    // blanks. A number written as an integer that fits 64 bits becomes an
    // integer, every other number a double. Throws dataCorrupted.
    static QCborValue parse(const QByteArray &text);
    // Null, Booleans, integers, finite doubles, strings, arrays and maps with
    // string keys; anything else throws invalidValue.
    static QByteArray write(const QCborValue &value);

    // Dates are UTC text with three fractional digits and no zone, such as
    // 2026-12-15T02:05:43.127. Years outside 1-9999 have no such text.
    static QString dateText(const QDateTime &date);
    // Reads that form as UTC, or else a date and time in whole seconds with a
    // zone ("Z" or "+05:30"); nothing for any other text, and nothing for a
    // moment whose UTC year falls outside 1-9999.
    static std::optional<QDateTime> parseDateText(QStringView text);
    static QCborValue encodeDate(const QDateTime &date, const QStringList &codingPath = {});
    // Throws typeMismatch for a value that is no string, dataCorrupted "Invalid date".
    static QDateTime decodeDate(const QCborValue &value, const QStringList &codingPath = {});

    static QCborMap encode(const VaultRecord &record, const QStringList &codingPath = {});
    static QCborMap encode(const AutoLockPreference &preference);
    static QCborMap encode(const AppSettings &settings);

    static VaultRecord decodeVaultRecord(const QCborValue &value, const QStringList &codingPath = {});
    static AutoLockPreference decodeAutoLockPreference(const QCborValue &value, const QStringList &codingPath = {});
    // Lenient: a member that is absent, null or unreadable keeps its default;
    // only a value that is no object, or a "defaultLocationPath" that is
    // neither a string nor null, fails.
    static AppSettings decodeAppSettings(const QCborValue &value, const QStringList &codingPath = {});

    // Readers for the envelopes built around the records. A required member
    // that is missing throws keyNotFound, one that is null valueNotFound.
    static QCborValue requireMember(const QCborMap &object, const QString &key, const QStringList &codingPath);
    static QCborMap decodeObject(const QCborValue &value, const QStringList &codingPath);
    static QCborArray decodeArray(const QCborValue &value, const QStringList &codingPath);
    static QString decodeString(const QCborValue &value, const QStringList &codingPath);
    static bool decodeBool(const QCborValue &value, const QStringList &codingPath);
    // A number written as an integer of the signed 64-bit range; 1.0 or 1e3 is not one.
    static qint64 decodeInteger(const QCborValue &value, const QStringList &codingPath);
    // Exactly 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits in either case.
    static QUuid decodeUuid(const QCborValue &value, const QStringList &codingPath);
    // Padded standard Base64 and nothing else.
    static QByteArray decodeBase64(const QCborValue &value, const QStringList &codingPath);

    // The text form of a UUID: hyphenated, upper case, no braces.
    static QString uuidText(const QUuid &uuid);
    // The name of an array element in a coding path.
    static QString indexKey(qsizetype index);
};
