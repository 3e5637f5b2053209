/*
 * Reads and writes JSON as QCborValue trees and maps the app's records to and from them. parse
 * checks the bytes as UTF-8, then a recursive-descent Parser builds integers, doubles, strings,
 * arrays and maps; write prints a tree back with two-space indentation and member names in a fixed
 * order. The encode functions build maps from VaultRecord, AutoLockPreference and AppSettings, and
 * the decode functions read them back through typed helpers that throw CodingError carrying the
 * coding path of the failing member. Dates travel as fixed-width UTC text with milliseconds.
 */
#include "JsonCoder.h"

#include <QLocale>
#include <QVariantMap>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>

namespace {

// Objects and arrays count together, and value() recurses once per level, so the 513th nested
// container fails parsing and the recursion stays bounded.
constexpr int maximumDepth = 512;

// Takes the list by value so the caller's path stays as it was: {"settings"} plus "createdAt"
// gives {"settings", "createdAt"} for the member alone.
QStringList appended(QStringList path, const QString &key)
{
    path.append(key);
    return path;
}

// Names the kind of value for error text. Any other type, such as the undefined value that
// QCborMap::value gives for a missing key, reads as "nothing".
QString typeName(const QCborValue &value)
{
    if (value.isNull())
        return QStringLiteral("null");
    if (value.isBool())
        return QStringLiteral("a Boolean");
    if (value.isInteger() || value.isDouble())
        return QStringLiteral("a number");
    if (value.isString())
        return QStringLiteral("a string");
    if (value.isArray())
        return QStringLiteral("an array");
    if (value.isMap())
        return QStringLiteral("an object");
    return QStringLiteral("nothing");
}

// Builds the message from the expected kind and the kind found, for example "Expected a string but
// found a number instead."
[[noreturn]] void typeMismatch(const char *expected, const QCborValue &found, const QStringList &path)
{
    throw CodingError(CodingError::Kind::typeMismatch, path,
                      QStringLiteral("Expected %1 but found %2 instead.").arg(QLatin1String(expected), typeName(found)));
}

// --- Parsing -----------------------------------------------------------------

class Parser
{
public:
    // The parser only views the text, so the string must outlive it; parse keeps the decoded text
    // in a local for the whole call.
    explicit Parser(QStringView text)
        : m_text(text)
    {
    }

    // One value and then only blanks: "1 2" fails with garbage after the value at offset 2, where
    // the second value begins.
    QCborValue document()
    {
        const QCborValue result = value();
        skipBlanks();
        if (m_pos != m_text.size())
            fail("garbage after the value");
        return result;
    }

private:
    // Every parse failure is dataCorrupted with an empty coding path and the UTF-16 offset where
    // parsing stopped.
    [[noreturn]] void fail(const char *what) const
    {
        throw CodingError(CodingError::Kind::dataCorrupted, {},
                          QStringLiteral("The given data was not valid JSON: %1 at offset %2.").arg(QLatin1String(what)).arg(m_pos));
    }

    bool atEnd() const { return m_pos >= m_text.size(); }
    // At the end it gives NUL, which matches none of the characters the parser looks for, so a
    // cut-off text falls through to a failure instead of reading past the view.
    char16_t peek() const { return atEnd() ? u'\0' : m_text.at(m_pos).unicode(); }

    // Only the four JSON blanks; any other space character ends in an unexpected character or
    // garbage failure.
    void skipBlanks()
    {
        while (!atEnd() && (peek() == u' ' || peek() == u'\t' || peek() == u'\n' || peek() == u'\r'))
            ++m_pos;
    }

    // Skips blanks first, so "[1 , 2]" and "{"a" : 1}" pass.
    void expect(char16_t c, const char *what)
    {
        skipBlanks();
        if (peek() != c || atEnd())
            fail(what);
        ++m_pos;
    }

    // The first character picks the kind; numbers may start only with '-' or a digit, so "+1" and
    // ".5" fail as an unexpected character.
    QCborValue value()
    {
        skipBlanks();
        if (atEnd())
            fail("unexpected end of data");
        switch (peek()) {
        case u'{': return object();
        case u'[': return array();
        case u'"': return string();
        case u't': return literal(u"true", QCborValue(true));
        case u'f': return literal(u"false", QCborValue(false));
        case u'n': return literal(u"null", QCborValue(nullptr));
        default: break;
        }
        if (peek() == u'-' || (peek() >= u'0' && peek() <= u'9'))
            return number();
        fail("unexpected character");
    }

    // Checks the whole word, so "tru" fails here; a letter after it is not checked, so "truex"
    // passes this step and fails afterwards as garbage or as a missing comma.
    QCborValue literal(QStringView word, QCborValue result)
    {
        if (!m_text.sliced(m_pos).startsWith(word))
            fail("invalid literal");
        m_pos += word.size();
        return result;
    }

    QCborValue object()
    {
        // Depth rises on entry and falls at 328, so it counts only open containers and siblings do
        // not add up.
        if (++m_depth > maximumDepth)
            fail("too deeply nested");
        ++m_pos;
        // QCborMap::insert looks for the name among all members first, which
        // makes a large object quadratic; a QMap finds a repeated name in
        // log time and fromVariantMap appends the members without a search.
        QVariantMap members;
        skipBlanks();
        if (peek() == u'}') {
            ++m_pos;
        } else {
            for (;;) {
                skipBlanks();
                // Only a quoted name may start a member: "{a:1}" and the trailing comma in
                // "{"a":1,}" both fail here.
                if (peek() != u'"')
                    fail("expected a member name");
                const QString key = string();
                expect(u':', "expected a colon");
                // A repeated name keeps its last value.
                members.insert(key, QVariant::fromValue(value()));
                skipBlanks();
                if (peek() == u',' && !atEnd()) {
                    ++m_pos;
                    continue;
                }
                expect(u'}', "expected a comma or the end of the object");
                break;
            }
        }
        --m_depth;
        // The members come out in the QVariantMap's key order, not the order of the text.
        return QCborMap::fromVariantMap(members);
    }

    QCborValue array()
    {
        if (++m_depth > maximumDepth)
            fail("too deeply nested");
        ++m_pos;
        QCborArray list;
        skipBlanks();
        if (peek() == u']') {
            ++m_pos;
        } else {
            for (;;) {
                // value() skips blanks itself; after a trailing comma as in "[1,]" it meets ']'
                // and fails as an unexpected character.
                list.append(value());
                skipBlanks();
                if (peek() == u',' && !atEnd()) {
                    ++m_pos;
                    continue;
                }
                expect(u']', "expected a comma or the end of the array");
                break;
            }
        }
        --m_depth;
        return list;
    }

    QString string()
    {
        // Callers have already seen the quote at this position.
        ++m_pos; // the opening quote
        QString result;
        for (;;) {
            if (atEnd())
                fail("unterminated string");
            const char16_t c = m_text.at(m_pos++).unicode();
            if (c == u'"')
                return result;
            // Raw units below 0x20 must be escaped; DEL and anything above pass unchanged as
            // UTF-16 units.
            if (c < 0x20)
                fail("control character in a string");
            if (c != u'\\') {
                result.append(QChar(c));
                continue;
            }
            if (atEnd())
                fail("unterminated string");
            switch (m_text.at(m_pos++).unicode()) {
            case u'"': result.append(u'"'); break;
            case u'\\': result.append(u'\\'); break;
            case u'/': result.append(u'/'); break;
            case u'b': result.append(u'\b'); break;
            case u'f': result.append(u'\f'); break;
            case u'n': result.append(u'\n'); break;
            case u'r': result.append(u'\r'); break;
            case u't': result.append(u'\t'); break;
            case u'u': {
                char16_t unit = 0;
                for (int i = 0; i < 4; ++i, ++m_pos) {
                    const char16_t h = peek();
                    if (atEnd() || !((h >= u'0' && h <= u'9') || (h >= u'a' && h <= u'f') || (h >= u'A' && h <= u'F')))
                        fail("invalid escape");
                    unit = char16_t(unit * 16 + (h <= u'9' ? h - u'0' : (h | 0x20) - u'a' + 10));
                }
                // Surrogates pass through as code units, a lone one included.
                result.append(QChar(unit));
                break;
            }
            default: fail("invalid escape");
            }
        }
    }

    // JSON number grammar: an optional '-', then a lone 0 or digits, then an optional fraction and
    // exponent that each need at least one digit. "-" alone, "1." and "1e" fail; "01" reads 0 and
    // leaves "1" to fail as garbage or a missing comma.
    QCborValue number()
    {
        const qsizetype start = m_pos;
        const auto digitsFrom = [&] {
            const qsizetype first = m_pos;
            while (!atEnd() && peek() >= u'0' && peek() <= u'9')
                ++m_pos;
            return m_pos - first;
        };
        if (peek() == u'-')
            ++m_pos;
        // A leading zero takes exactly one unit and stops the integer part.
        if (peek() == u'0' && !atEnd())
            ++m_pos;
        else if (digitsFrom() == 0)
            fail("invalid number");
        bool integer = true;
        if (peek() == u'.' && !atEnd()) {
            integer = false;
            ++m_pos;
            if (digitsFrom() == 0)
                fail("invalid number");
        }
        if ((peek() == u'e' || peek() == u'E') && !atEnd()) {
            integer = false;
            ++m_pos;
            if ((peek() == u'+' || peek() == u'-') && !atEnd())
                ++m_pos;
            if (digitsFrom() == 0)
                fail("invalid number");
        }
        const QStringView token = m_text.sliced(start, m_pos - start);
        if (integer) {
            bool fits = false;
            // A token written as an integer becomes an integer only if it fits in qint64:
            // "9223372036854775807" stays an integer, one more becomes a double. "-0" fits and
            // reads as the integer 0.
            const qint64 value = token.toLongLong(&fits, 10);
            if (fits)
                return QCborValue(value);
        }
        // Out of range or not written as an integer: only ever a double.
        return QCborValue(token.toDouble());
    }

    QStringView m_text;
    qsizetype m_pos = 0;
    int m_depth = 0;
};

// --- Writing -----------------------------------------------------------------

void writeString(QByteArray &out, const QString &text)
{
    // Built as UTF-16 and converted once; every escape is ASCII.
    QString escaped;
    // Two extra units for the quotes; escapes may still grow the text beyond this.
    escaped.reserve(text.size() + 2);
    escaped.append(u'"');
    const auto escape = [&](char16_t unit) { escaped.append(QStringLiteral("\\u%1").arg(uint(unit), 4, 16, QLatin1Char('0'))); };
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        switch (c.unicode()) {
        case u'"': escaped.append(QLatin1String("\\\"")); continue;
        case u'\\': escaped.append(QLatin1String("\\\\")); continue;
        case u'\b': escaped.append(QLatin1String("\\b")); continue;
        case u'\f': escaped.append(QLatin1String("\\f")); continue;
        case u'\n': escaped.append(QLatin1String("\\n")); continue;
        case u'\r': escaped.append(QLatin1String("\\r")); continue;
        case u'\t': escaped.append(QLatin1String("\\t")); continue;
        default: break;
        }
        // Control characters without a short escape; '/' and DEL are written as they are.
        if (c.unicode() < 0x20) {
            escape(c.unicode());
        } else if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            escaped.append(c);
            escaped.append(text.at(++i));
        } else if (c.isSurrogate()) {
            // A lone surrogate has no UTF-8 form; the escape keeps it exactly.
            escape(c.unicode());
        } else {
            escaped.append(c);
        }
    }
    escaped.append(u'"');
    // Every unit left unescaped is valid UTF-16 here, so the conversion loses nothing.
    out.append(escaped.toUtf8());
}

[[noreturn]] void notWritable(const char *what)
{
    // invalidValue with an empty path; the writer tracks no coding path.
    throw CodingError(CodingError::Kind::invalidValue, {}, QStringLiteral("%1 has no JSON form.").arg(QLatin1String(what)));
}

// Containers print one element per line at two spaces per depth, with the closing bracket at the
// container's own depth; empty ones stay inline. {"a": [1]} at depth 0 gives "{", then "  "a" :
// [", "    1", "  ]", "}".
void writeValue(QByteArray &out, const QCborValue &value, int depth)
{
    const auto indent = [&](int level) { out.append(QByteArray(2 * level, ' ')); };
    if (value.isNull()) {
        out.append("null");
    } else if (value.isBool()) {
        out.append(value.toBool() ? "true" : "false");
    } else if (value.isInteger()) {
        out.append(QByteArray::number(value.toInteger()));
    } else if (value.isDouble()) {
        const double number = value.toDouble();
        // NaN and infinities have no JSON literal, so they fail instead of printing text that
        // parse would reject.
        if (!std::isfinite(number))
            notWritable("A number that is not finite");
        // The shortest text that reads back as the same double; 2.0 prints as "2" and becomes
        // "2.0" below, while 0.5 and 1e+21 stay as printed.
        QByteArray text = QByteArray::number(number, 'g', QLocale::FloatingPointShortest);
        // Keep a double a double when it is read again.
        if (!text.contains('.') && !text.contains('e'))
            text.append(".0");
        out.append(text);
    } else if (value.isString()) {
        writeString(out, value.toString());
    } else if (value.isArray()) {
        const QCborArray array = value.toArray();
        if (array.isEmpty()) {
            out.append("[]");
            return;
        }
        out.append("[\n");
        for (qsizetype i = 0; i < array.size(); ++i) {
            indent(depth + 1);
            writeValue(out, array.at(i), depth + 1);
            out.append(i + 1 < array.size() ? ",\n" : "\n");
        }
        indent(depth);
        out.append(']');
    } else if (value.isMap()) {
        const QCborMap map = value.toMap();
        if (map.isEmpty()) {
            out.append("{}");
            return;
        }
        QStringList keys;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            // CBOR allows integer and other keys; only text keys can be written as member names.
            if (!it.key().isString())
                notWritable("A member name that is no string");
            keys.append(it.key().toString());
        }
        // Case-sensitive ordinal order makes the output repeatable for equal maps: "Zeta" sorts
        // before "alpha".
        std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) { return QStringView(a).compare(b) < 0; });
        out.append("{\n");
        for (qsizetype i = 0; i < keys.size(); ++i) {
            indent(depth + 1);
            writeString(out, keys.at(i));
            out.append(" : ");
            writeValue(out, map.value(keys.at(i)), depth + 1);
            out.append(i + 1 < keys.size() ? ",\n" : "\n");
        }
        indent(depth);
        out.append('}');
    } else {
        // Byte arrays, tags, undefined and other CBOR types have no JSON form here.
        notWritable("A value of this type");
    }
}

// --- Dates -------------------------------------------------------------------

// The value of `count` ASCII digits at `from`, or -1.
int digits(QStringView text, qsizetype from, qsizetype count)
{
    // -1 can never be a real value, since digits give zero or more. Callers read at most four
    // digits, so the value stays below 10000.
    if (from + count > text.size())
        return -1;
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// --- Reading members ---------------------------------------------------------

std::optional<QCborValue> optionalMember(const QCborMap &object, const QString &key)
{
    // A missing member and an explicit null both count as absent.
    const QCborValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return value;
}

template <typename Enum, typename FromRaw>
Enum decodeRawValue(const QCborValue &value, const QStringList &path, const char *typeName, FromRaw fromRawValue)
{
    // A value that is not a string fails as typeMismatch before any raw value is tried.
    const QString raw = JsonCoder::decodeString(value, path);
    if (const std::optional<Enum> result = fromRawValue(raw))
        return *result;
    // For IdleTimeout and "twoMinutes" the message reads "Cannot initialize IdleTimeout from
    // invalid String value twoMinutes".
    throw CodingError(CodingError::Kind::dataCorrupted, path,
                      QStringLiteral("Cannot initialize %1 from invalid String value %2").arg(QLatin1String(typeName), raw));
}

} // namespace

QCborValue JsonCoder::parse(const QByteArray &text)
{
    // Stateless, so that a sequence cut off at the end counts as an error too.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Invalid or cut-off UTF-8 is caught here, before the parser sees any text.
    const QString decoded = decoder.decode(text);
    if (decoder.hasError())
        throw CodingError(CodingError::Kind::dataCorrupted, {}, QStringLiteral("The given data was not valid UTF-8."));
    // The decoded text lives until the return, which covers the parser's view of it.
    return Parser(decoded).document();
}

QByteArray JsonCoder::write(const QCborValue &value)
{
    QByteArray out;
    writeValue(out, value, 0);
    // Each written document ends with one newline after the closing bracket or value.
    out.append('\n');
    return out;
}

// Always UTC in the form yyyy-MM-ddTHH:mm:ss.zzz with no zone mark, which parseDateText reads back
// as UTC through its millisecond form.
QString JsonCoder::dateText(const QDateTime &date)
{
    if (!date.isValid())
        throw CodingError(CodingError::Kind::invalidValue, {}, QStringLiteral("An invalid date has no text form."));
    const QDateTime utc = date.toUTC();
    const QDate day = utc.date();
    const QTime time = utc.time();
    // Years outside 1 to 9999 would not fit the four-digit field that parseDateText expects, so
    // they fail instead of writing text that cannot be read again.
    if (day.year() < 1 || day.year() > 9999)
        throw CodingError(CodingError::Kind::invalidValue, {}, QStringLiteral("Only years 1 to 9999 have a date text."));
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", day.year(), day.month(), day.day(), time.hour(),
                             time.minute(), time.second(), time.msec());
}

// Accepts exactly three tails after the seconds: ".zzz" read as UTC, "Z", or "+HH:MM" / "-HH:MM";
// no form combines milliseconds with a zone, and anything else gives nullopt.
std::optional<QDateTime> JsonCoder::parseDateText(QStringView text)
{
    // Both forms begin with yyyy-MM-ddTHH:mm:ss.
    if (text.size() < 20 || text.at(4) != u'-' || text.at(7) != u'-' || text.at(10) != u'T' || text.at(13) != u':'
        || text.at(16) != u':')
        return std::nullopt;
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    // A non-digit field reads as -1 and fails here; month and day get only this sign check,
    // because QDate rejects values such as month 0 or day 31 of a 30-day month. A second of 60
    // fails.
    if (year < 1 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;

    int millisecond = 0;
    int offsetSeconds = 0;
    const QStringView rest = text.mid(19);
    if (rest.size() == 4 && rest.at(0) == u'.') {
        millisecond = digits(rest, 1, 3);
        if (millisecond < 0)
            return std::nullopt;
    } else if (rest == u"Z") {
        offsetSeconds = 0;
    } else if (rest.size() == 6 && (rest.at(0) == u'+' || rest.at(0) == u'-') && rest.at(3) == u':') {
        const int offsetHours = digits(rest, 1, 2), offsetMinutes = digits(rest, 4, 2);
        if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59)
            return std::nullopt;
        // Local time minus the offset is UTC: 12:00 at "+02:00" gives 7200 seconds and 10:00 UTC;
        // "-05:00" gives -18000 and moves the time later.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (rest.at(0) == u'-' ? -1 : 1);
    } else {
        return std::nullopt;
    }

    const QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    // The milliseconds are zero for the "Z" and offset forms.
    const QDateTime utc = QDateTime(date, QTime(hour, minute, second, millisecond), Qt::UTC).addSecs(-offsetSeconds);
    // A zone can carry the moment past either end of the text form
    // ("9999-12-31T23:59:59-05:00"), and a date read must always write again.
    if (utc.date().year() < 1 || utc.date().year() > 9999)
        return std::nullopt;
    return utc;
}

QCborValue JsonCoder::encodeDate(const QDateTime &date, const QStringList &codingPath)
{
    // dateText throws with an empty path; the rethrow keeps kind and text and adds the member's
    // path.
    try {
        return dateText(date);
    } catch (const CodingError &error) {
        throw CodingError(error.kind(), codingPath, error.description());
    }
}

QDateTime JsonCoder::decodeDate(const QCborValue &value, const QStringList &codingPath)
{
    // A value that is not a string fails as typeMismatch through decodeString; malformed text
    // fails as dataCorrupted.
    if (const std::optional<QDateTime> date = parseDateText(decodeString(value, codingPath)))
        return *date;
    throw CodingError(CodingError::Kind::dataCorrupted, codingPath, QStringLiteral("Invalid date"));
}

// createdAt can throw from here, with codingPath plus "createdAt" as its path. The optional
// members are left out when unset, so decodeVaultRecord leaves them unset too.
QCborMap JsonCoder::encode(const VaultRecord &record, const QStringList &codingPath)
{
    QCborMap object{
        {QStringLiteral("id"), uuidText(record.id)},
        {QStringLiteral("name"), record.name},
        {QStringLiteral("symbol"), record.symbol},
        {QStringLiteral("color"), VaultColors::rawValue(record.color)},
        {QStringLiteral("imagePath"), record.imagePath},
        {QStringLiteral("capacityBytes"), record.capacityBytes},
        {QStringLiteral("createdAt"), encodeDate(record.createdAt, appended(codingPath, QStringLiteral("createdAt")))},
        {QStringLiteral("autoLock"), encode(record.autoLock)},
        {QStringLiteral("touchIDEnabled"), record.touchIDEnabled},
    };
    if (record.bookmark)
        object.insert(QStringLiteral("bookmark"), QString::fromLatin1(record.bookmark->toBase64()));
    if (record.encryptionUUID)
        object.insert(QStringLiteral("encryptionUUID"), *record.encryptionUUID);
    return object;
}

// One key names the case: {"custom": {"_0": "fiveMinutes"}} or {"useDefault": {}};
// decodeAutoLockPreference reads exactly this shape.
QCborMap JsonCoder::encode(const AutoLockPreference &preference)
{
    if (const auto timeout = preference.customTimeout())
        return {{QStringLiteral("custom"), QCborMap{{QStringLiteral("_0"), IdleTimeouts::rawValue(*timeout)}}}};
    return {{QStringLiteral("useDefault"), QCborMap()}};
}

QCborMap JsonCoder::encode(const AppSettings &settings)
{
    QCborMap object{
        {QStringLiteral("defaultViewMode"), BrowserViewModes::rawValue(settings.defaultViewMode)},
        {QStringLiteral("appearance"), AppearancePreferences::rawValue(settings.appearance)},
        {QStringLiteral("idleTimeout"), IdleTimeouts::rawValue(settings.idleTimeout)},
        {QStringLiteral("lockOnScreenLock"), settings.lockOnScreenLock},
        {QStringLiteral("lockOnSleep"), settings.lockOnSleep},
        {QStringLiteral("lockOnSessionSwitch"), settings.lockOnSessionSwitch},
        {QStringLiteral("lockOnExit"), settings.lockOnExit},
        {QStringLiteral("previewsEnabled"), settings.previewsEnabled},
    };
    // Left out when unset; decodeAppSettings treats a missing member and null alike.
    if (settings.defaultLocationPath)
        object.insert(QStringLiteral("defaultLocationPath"), *settings.defaultLocationPath);
    return object;
}

// Required members are read in a fixed order, so with several faults the first in that order is
// reported. A missing one is keyNotFound at the record's path, a null one valueNotFound at the
// member's path. Unknown members are ignored.
VaultRecord JsonCoder::decodeVaultRecord(const QCborValue &value, const QStringList &codingPath)
{
    const QCborMap object = decodeObject(value, codingPath);
    const auto required = [&](const char *key) -> std::pair<QCborValue, QStringList> {
        const QString name = QLatin1String(key);
        return {requireMember(object, name, codingPath), appended(codingPath, name)};
    };
    const auto optional = [&](const char *key) { return optionalMember(object, QLatin1String(key)); };

    VaultRecord record;
    {
        auto [member, path] = required("id");
        record.id = decodeUuid(member, path);
    }
    {
        auto [member, path] = required("name");
        record.name = decodeString(member, path);
    }
    {
        auto [member, path] = required("symbol");
        record.symbol = decodeString(member, path);
    }
    {
        auto [member, path] = required("color");
        record.color = decodeRawValue<VaultColor>(member, path, "VaultColor", VaultColors::fromRawValue);
    }
    {
        auto [member, path] = required("imagePath");
        record.imagePath = decodeString(member, path);
    }
    // Missing or null leaves the bookmark unset; any other value must be valid Base64.
    if (const auto member = optional("bookmark"))
        record.bookmark = decodeBase64(*member, appended(codingPath, QStringLiteral("bookmark")));
    {
        auto [member, path] = required("capacityBytes");
        // Only a JSON integer within qint64 passes; 1.0 or 1e3 arrive as doubles and fail.
        record.capacityBytes = decodeInteger(member, path);
    }
    {
        auto [member, path] = required("createdAt");
        record.createdAt = decodeDate(member, path);
    }
    {
        auto [member, path] = required("autoLock");
        record.autoLock = decodeAutoLockPreference(member, path);
    }
    {
        auto [member, path] = required("touchIDEnabled");
        record.touchIDEnabled = decodeBool(member, path);
    }
    if (const auto member = optional("encryptionUUID"))
        record.encryptionUUID = decodeString(*member, appended(codingPath, QStringLiteral("encryptionUUID")));
    return record;
}

// Exactly one of "useDefault" and "custom" must be present; both or neither fail as typeMismatch,
// and any other key is ignored.
AutoLockPreference JsonCoder::decodeAutoLockPreference(const QCborValue &value, const QStringList &codingPath)
{
    const QCborMap object = decodeObject(value, codingPath);
    const QString useDefaultKey = QStringLiteral("useDefault");
    const QString customKey = QStringLiteral("custom");
    const bool hasUseDefault = object.contains(useDefaultKey);
    const bool hasCustom = object.contains(customKey);
    if (hasUseDefault == hasCustom)
        throw CodingError(CodingError::Kind::typeMismatch, codingPath, QStringLiteral("Invalid number of keys found, expected one."));

    if (hasUseDefault) {
        // Its members, if any, carry nothing.
        decodeObject(object.value(useDefaultKey), appended(codingPath, useDefaultKey));
        return AutoLockPreference::useDefault();
    }
    const QStringList customPath = appended(codingPath, customKey);
    const QCborMap payload = decodeObject(object.value(customKey), customPath);
    const QString payloadKey = QStringLiteral("_0");
    // A missing "_0" is keyNotFound at the "custom" path, a null one valueNotFound at "_0".
    const QCborValue raw = requireMember(payload, payloadKey, customPath);
    return AutoLockPreference::custom(
        decodeRawValue<IdleTimeout>(raw, appended(customPath, payloadKey), "IdleTimeout", IdleTimeouts::fromRawValue));
}

// Lenient apart from two checks: the value must be an object, and a present defaultLocationPath
// must be a string. Any other member that is missing, of the wrong type or an unknown raw value
// keeps the field of the default-constructed AppSettings; "idleTimeout": 5 leaves idleTimeout as
// it was.
AppSettings JsonCoder::decodeAppSettings(const QCborValue &value, const QStringList &codingPath)
{
    const QCborMap object = decodeObject(value, codingPath);
    AppSettings settings;

    if (const auto location = optionalMember(object, QStringLiteral("defaultLocationPath")))
        settings.defaultLocationPath = decodeString(*location, appended(codingPath, QStringLiteral("defaultLocationPath")));

    // A member that is not a string gives the empty text, which IdleTimeouts::fromRawValue matches
    // to no case.
    const auto text = [&](const char *key) -> QString {
        const QCborValue member = object.value(QLatin1String(key));
        return member.isString() ? member.toString() : QString();
    };
    const auto flag = [&](const char *key, bool &field) {
        const QCborValue member = object.value(QLatin1String(key));
        if (member.isBool())
            field = member.toBool();
    };
    if (const auto mode = BrowserViewModes::fromRawValue(text("defaultViewMode")))
        settings.defaultViewMode = *mode;
    if (const auto appearance = AppearancePreferences::fromRawValue(text("appearance")))
        settings.appearance = *appearance;
    if (const auto timeout = IdleTimeouts::fromRawValue(text("idleTimeout")))
        settings.idleTimeout = *timeout;
    flag("lockOnScreenLock", settings.lockOnScreenLock);
    flag("lockOnSleep", settings.lockOnSleep);
    flag("lockOnSessionSwitch", settings.lockOnSessionSwitch);
    flag("lockOnExit", settings.lockOnExit);
    flag("previewsEnabled", settings.previewsEnabled);
    return settings;
}

// Separates a missing key (keyNotFound at the object's path) from a null value (valueNotFound at
// the member's path).
QCborValue JsonCoder::requireMember(const QCborMap &object, const QString &key, const QStringList &codingPath)
{
    if (!object.contains(key))
        throw CodingError(CodingError::Kind::keyNotFound, codingPath, QStringLiteral("No value associated with key \"%1\".").arg(key));
    const QCborValue value = object.value(key);
    if (value.isNull())
        throw CodingError(CodingError::Kind::valueNotFound, appended(codingPath, key),
                          QStringLiteral("Expected a value but found null instead."));
    return value;
}

QCborMap JsonCoder::decodeObject(const QCborValue &value, const QStringList &codingPath)
{
    // Gives the map by value; changes to it do not reach the parsed tree.
    if (!value.isMap())
        typeMismatch("an object", value, codingPath);
    return value.toMap();
}

QCborArray JsonCoder::decodeArray(const QCborValue &value, const QStringList &codingPath)
{
    if (!value.isArray())
        typeMismatch("an array", value, codingPath);
    return value.toArray();
}

QString JsonCoder::decodeString(const QCborValue &value, const QStringList &codingPath)
{
    if (!value.isString())
        typeMismatch("a string", value, codingPath);
    return value.toString();
}

bool JsonCoder::decodeBool(const QCborValue &value, const QStringList &codingPath)
{
    if (!value.isBool())
        typeMismatch("a Boolean", value, codingPath);
    return value.toBool();
}

qint64 JsonCoder::decodeInteger(const QCborValue &value, const QStringList &codingPath)
{
    if (value.isInteger())
        return value.toInteger();
    if (!value.isDouble())
        typeMismatch("a number", value, codingPath);
    throw CodingError(CodingError::Kind::dataCorrupted, codingPath,
                      QStringLiteral("Parsed JSON number <%1> does not fit in Int64.").arg(value.toDouble()));
}

QUuid JsonCoder::decodeUuid(const QCborValue &value, const QStringList &codingPath)
{
    // Requires the 8-4-4-4-12 shape: 36 units, dashes at 8, 13, 18 and 23 and hex digits of either
    // case elsewhere; braces fail the length check.
    const QString text = decodeString(value, codingPath);
    // QUuid::fromString also takes braces and silently gives the null UUID
    // for nonsense, so the shape is checked here.
    bool wellFormed = text.size() == 36;
    for (qsizetype i = 0; wellFormed && i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23)
            wellFormed = c == u'-';
        else
            wellFormed = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    }
    if (!wellFormed)
        throw CodingError(CodingError::Kind::dataCorrupted, codingPath,
                          QStringLiteral("Attempted to decode UUID from invalid UUID string."));
    // Reached only with text of the checked shape, so a malformed text never becomes a null UUID
    // here.
    return QUuid::fromString(text);
}

QByteArray JsonCoder::decodeBase64(const QCborValue &value, const QStringList &codingPath)
{
    const QString text = decodeString(value, codingPath);
    // Qt accepts missing padding even when aborting on errors; the standard form requires it.
    if (text.size() % 4 == 0) {
        auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // Units of 0x80 and above fail, because toLatin1 would turn them into bytes the decoder
        // might accept.
        bool latin1 = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
        if (latin1 && result)
            return *result;
    }
    throw CodingError(CodingError::Kind::dataCorrupted, codingPath,
                      QStringLiteral("Encountered Data is not valid Base64."));
}

QString JsonCoder::uuidText(const QUuid &uuid)
{
    // Uppercase, without braces, 36 units: the shape decodeUuid checks.
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

QString JsonCoder::indexKey(qsizetype index)
{
    // The coding-path component for an array element: index 3 gives "Index 3".
    return QStringLiteral("Index %1").arg(index);
}
