/*
 * Tests JsonCoder, the strict reader and fixed writer of the stored JSON form. It covers auto-lock
 * preferences, vault records, app settings, primitives, strings, numbers, the parser itself and
 * dates. Decoding failures arrive as thrown CodingError, which outcomeOf catches into an Outcome
 * holding the kind, description and coding path. That lets data-driven rows state either success
 * or the exact failure. Successful decodes are usually encoded and decoded again to check that the
 * written form reads back to the same value. datesIgnoreTimeZone sets TZ through ZoneOverride to
 * show that local time plays no part in reading or writing dates.
 */
#include "model/JsonCoder.h"

#include "support/ProcessorTime.h"

#include <QtTest>

#include <ctime>
#include <limits>

// The strict reading and the fixed writing of the stored JSON form.
class TestJsonCoder : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void autoLock_data();
    void autoLock();
    void recordMembers_data();
    void recordMembers();
    void primitives_data();
    void primitives();
    void settings_data();
    void settings();
    void writtenText();
    void strings_data();
    void strings();
    void numbersKeepTheirType();
    void parsing_data();
    void parsing();
    void largeObject();
    void writeDates_data();
    void writeDates();
    void readDates_data();
    void readDates();
    void datesIgnoreTimeZone_data();
    void datesIgnoreTimeZone();
};

namespace {
// Milliseconds since the epoch. Its last three digits, 589, are the fraction that the whole-second
// rows subtract.
constexpr qint64 sampleInstant = 1741944413589; // 2025-03-14T09:26:53.589 UTC

// Parses through JsonCoder::parse, which throws CodingError on malformed text, so it is only given
// literals known to be valid.
QCborValue json(const char *text)
{
    return JsonCoder::parse(QByteArray(text));
}

// A valid stored record to change one member of.
QCborMap recordObject()
{
    // A complete record with a lower-case id, no bookmark or encryptionUUID member, and the
    // useDefault auto-lock; recordMembers rows change one member of it.
    return json(R"({
        "id": "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "name": "Notes", "symbol": "lock.fill",
        "color": "teal", "imagePath": "/home/anna/Notes.img", "capacityBytes": 1073741824,
        "createdAt": "2025-03-14T09:26:53.589", "autoLock": {"useDefault": {}}, "touchIDEnabled": false
    })").toMap();
}

// A default Outcome means success; kind, description and path matter only when ok is false.
struct Outcome
{
    bool ok = true;
    CodingError::Kind kind = CodingError::Kind::dataCorrupted;
    QString description;
    QStringList path;
};

// Returns a default Outcome if the function does not throw. Only CodingError is caught; anything
// else propagates. A failing QCOMPARE inside the function returns from it only, so callers check
// QTest::currentTestFailed afterwards.
template <typename Function>
Outcome outcomeOf(Function function)
{
    try {
        function();
        return {};
    } catch (const CodingError &error) {
        return {false, error.kind(), error.description(), error.codingPath()};
    }
}

// Sets TZ for the life of the object, for code that might read local time.
class ZoneOverride
{
public:
    // Saves the old value and whether TZ was set at all, so an unset variable is not restored as
    // an empty one.
    explicit ZoneOverride(const QByteArray &zone)
        : m_saved(qgetenv("TZ"))
        , m_wasSet(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        // tzset makes the C library read TZ again; without it the new zone might not take effect.
        tzset();
    }
    ~ZoneOverride()
    {
        // Puts TZ back as it was, or unsets it, and rereads it.
        if (m_wasSet)
            qputenv("TZ", m_saved);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray m_saved;
    bool m_wasSet;
};
} // namespace

// When description is empty, a failing row does not check the error kind or text.
void TestJsonCoder::autoLock_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<AutoLockPreference>("expected");
    QTest::addColumn<QString>("description");
    const QString keys = QStringLiteral("Invalid number of keys found, expected one.");
    const auto custom = AutoLockPreference::custom;

    QTest::newRow("useDefault") << QByteArray(R"({"useDefault":{}})") << true << AutoLockPreference::useDefault() << QString();
    // Members inside useDefault are ignored.
    QTest::newRow("useDefault with members") << QByteArray(R"({"useDefault":{"x":1}})") << true << AutoLockPreference::useDefault() << QString();
    QTest::newRow("custom") << QByteArray(R"({"custom":{"_0":"tenMinutes"}})") << true << custom(IdleTimeout::tenMinutes) << QString();
    // A member other than useDefault or custom is allowed alongside one of them. Only those two
    // names count towards the one-key rule, as the "only other members" row shows.
    QTest::newRow("custom and another member") << QByteArray(R"({"custom":{"_0":"never"},"other":1})") << true
                                               << custom(IdleTimeout::never) << QString();
    QTest::newRow("empty object") << QByteArray(R"({})") << false << AutoLockPreference() << keys;
    QTest::newRow("only other members") << QByteArray(R"({"other":{}})") << false << AutoLockPreference() << keys;
    QTest::newRow("both") << QByteArray(R"({"useDefault":{},"custom":{"_0":"never"}})") << false << AutoLockPreference() << keys;
    // useDefault must hold an object; true fails.
    QTest::newRow("useDefault true") << QByteArray(R"({"useDefault":true})") << false << AutoLockPreference() << QString();
    QTest::newRow("custom without _0") << QByteArray(R"({"custom":{}})") << false << AutoLockPreference() << QString();
    QTest::newRow("custom unknown timeout") << QByteArray(R"({"custom":{"_0":"fortyMinutes"}})") << false << AutoLockPreference() << QString();
    QTest::newRow("custom number") << QByteArray(R"({"custom":{"_0":5}})") << false << AutoLockPreference() << QString();
    QTest::newRow("custom string") << QByteArray(R"({"custom":"never"})") << false << AutoLockPreference() << QString();
    QTest::newRow("array") << QByteArray(R"([{"useDefault":{}}])") << false << AutoLockPreference() << QString();
}

void TestJsonCoder::autoLock()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(AutoLockPreference, expected);
    QFETCH(QString, description);

    AutoLockPreference decoded;
    // Parsing is inside the lambda too, so a parse error would also become an Outcome.
    const Outcome outcome = outcomeOf([&] { decoded = JsonCoder::decodeAutoLockPreference(JsonCoder::parse(text)); });
    QCOMPARE(outcome.ok, ok);
    if (ok) {
        // A successful row must match the expected value and survive encode then decode unchanged.
        QCOMPARE(decoded, expected);
        // And it writes back in its one stored form.
        QCOMPARE(JsonCoder::decodeAutoLockPreference(JsonCoder::encode(decoded)), decoded);
    } else if (!description.isEmpty()) {
        // Key-count failures are type mismatches carrying the fixed text in keys.
        QCOMPARE(outcome.kind, CodingError::Kind::typeMismatch);
        QCOMPARE(outcome.description, description);
    }
}

void TestJsonCoder::recordMembers_data()
{
    QTest::addColumn<QCborMap>("object");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("path");
    // Passing QCborValue::Undefined removes the member; any other value replaces or adds it.
    const auto with = [](const QString &key, const QCborValue &value) {
        QCborMap object = recordObject();
        if (value.isUndefined())
            object.remove(key);
        else
            object.insert(key, value);
        return object;
    };
    QTest::newRow("as written") << recordObject() << true << QStringList();
    // A null bookmark is accepted, as is a null encryptionUUID.
    QTest::newRow("bookmark null") << with("bookmark", QCborValue::Null) << true << QStringList();
    QTest::newRow("encryptionUUID null") << with("encryptionUUID", QCborValue::Null) << true << QStringList();
    // Unknown members are ignored.
    QTest::newRow("unknown member") << with("extra", QCborArray{1, 2}) << true << QStringList();
    // A missing name fails, but the expected path adds nothing past the record, unlike a null or
    // mistyped name.
    QTest::newRow("name missing") << with("name", QCborValue::Undefined) << false << QStringList();
    QTest::newRow("name null") << with("name", QCborValue::Null) << false << QStringList{"name"};
    QTest::newRow("name number") << with("name", 5) << false << QStringList{"name"};
    QTest::newRow("color magenta") << with("color", "magenta") << false << QStringList{"color"};
    QTest::newRow("touchIDEnabled string") << with("touchIDEnabled", "true") << false << QStringList{"touchIDEnabled"};
    QTest::newRow("createdAt bad") << with("createdAt", "14/03/2025") << false << QStringList{"createdAt"};
    QTest::newRow("autoLock both") << with("autoLock", QCborMap{{"useDefault", QCborMap()}, {"custom", QCborMap()}})
                                   << false << QStringList{"autoLock"};
    QTest::newRow("bookmark number") << with("bookmark", 5) << false << QStringList{"bookmark"};
    QTest::newRow("encryptionUUID number") << with("encryptionUUID", 5) << false << QStringList{"encryptionUUID"};
}

void TestJsonCoder::recordMembers()
{
    QFETCH(QCborMap, object);
    QFETCH(bool, ok);
    QFETCH(QStringList, path);
    VaultRecord record;
    // The record is decoded under a base path of {"vaults", "Index 3"}, which every failure path
    // must start with.
    const Outcome outcome = outcomeOf([&] { record = JsonCoder::decodeVaultRecord(object, {"vaults", "Index 3"}); });
    QCOMPARE(outcome.ok, ok);
    if (ok) {
        // Lower case reads; absent and null both leave the optionals out.
        QCOMPARE(record.id, QUuid::fromString(QStringLiteral("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9")));
        QCOMPARE(record.bookmark, std::nullopt);
        QCOMPARE(record.encryptionUUID, std::nullopt);
        // createdAt keeps its milliseconds exactly.
        QCOMPARE(record.createdAt.toMSecsSinceEpoch(), sampleInstant);
        QCOMPARE(record.color, VaultColor::teal);
    } else {
        // The failure path is the base path plus the failing member's name, if any.
        QCOMPARE(outcome.path, QStringList({"vaults", "Index 3"}) + path);
    }
}

void TestJsonCoder::primitives_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("ok");

    // A UUID must be hex in 8-4-4-4-12 groups with hyphens, without braces; upper case is
    // accepted.
    QTest::newRow("uuid upper") << "uuid" << QByteArray(R"("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9")") << true;
    // The all-zero UUID is accepted like any other.
    QTest::newRow("uuid nil") << "uuid" << QByteArray(R"("00000000-0000-0000-0000-000000000000")") << true;
    QTest::newRow("uuid braces") << "uuid" << QByteArray(R"("{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}")") << false;
    QTest::newRow("uuid no hyphens") << "uuid" << QByteArray(R"("0F1E2D3C4B5A49788695A4B3C2D1E0F9")") << false;
    QTest::newRow("uuid hyphen moved") << "uuid" << QByteArray(R"("0F1E2D3-C4B5A-4978-8695-A4B3C2D1E0F9")") << false;
    QTest::newRow("uuid not hex") << "uuid" << QByteArray(R"("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FG")") << false;
    QTest::newRow("uuid short") << "uuid" << QByteArray(R"("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F")") << false;
    QTest::newRow("uuid number") << "uuid" << QByteArray("12") << false;

    // Base64 must use the standard alphabet with padding; the empty string is accepted and gives
    // no bytes.
    QTest::newRow("base64") << "base64" << QByteArray(R"("Ym9va21hcms=")") << true;
    QTest::newRow("base64 empty") << "base64" << QByteArray(R"("")") << true;
    QTest::newRow("base64 unpadded") << "base64" << QByteArray(R"("Ym9va21hcms")") << false;
    QTest::newRow("base64 bad letter") << "base64" << QByteArray(R"("Ym9v*21hcms=")") << false;
    QTest::newRow("base64 url alphabet") << "base64" << QByteArray(R"("-_8=")") << false;
    QTest::newRow("base64 blank") << "base64" << QByteArray(R"("Ym9v a21hcms=")") << false;
    QTest::newRow("base64 padding inside") << "base64" << QByteArray(R"("QQ==QQ==")") << false;
    // A non-ASCII character inside the text fails like any other bad letter.
    QTest::newRow("base64 non-ASCII") << "base64" << QByteArray("\"Ym9v\xc3\xa9" "21hcms=\"") << false;

    // Integers cover the full signed 64-bit range and nothing past either end.
    QTest::newRow("int max") << "integer" << QByteArray("9223372036854775807") << true;
    QTest::newRow("int min") << "integer" << QByteArray("-9223372036854775808") << true;
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it must be read as an integer.
    QTest::newRow("int beyond 2^53") << "integer" << QByteArray("9007199254740993") << true;
    QTest::newRow("int 2^63") << "integer" << QByteArray("9223372036854775808") << false;
    QTest::newRow("int below min") << "integer" << QByteArray("-9223372036854775809") << false;
    // An integer must be written with neither a fraction nor an exponent, even when its value is
    // whole.
    QTest::newRow("int written 1.0") << "integer" << QByteArray("1.0") << false;
    QTest::newRow("int written 1e3") << "integer" << QByteArray("1e3") << false;
    QTest::newRow("int fraction") << "integer" << QByteArray("1.5") << false;
    QTest::newRow("int huge exponent") << "integer" << QByteArray("1e300") << false;
    QTest::newRow("int string") << "integer" << QByteArray(R"("12")") << false;
    QTest::newRow("int true") << "integer" << QByteArray("true") << false;
}

void TestJsonCoder::primitives()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, value);
    QFETCH(bool, ok);
    // The value is wrapped in an array so a bare scalar can be parsed, then taken back out with
    // at(0).
    const QCborValue parsed = JsonCoder::parse("[" + value + "]").toArray().at(0);
    const Outcome outcome = outcomeOf([&] {
        if (kind == u"uuid") {
            const QUuid uuid = JsonCoder::decodeUuid(parsed, {"id"});
            // uuidText always writes upper case, so it matches the upper-cased input.
            QCOMPARE(JsonCoder::uuidText(uuid), parsed.toString().toUpper());
        } else if (kind == u"base64") {
            const QByteArray bytes = JsonCoder::decodeBase64(parsed, {"id"});
            // Encoding the bytes again gives back the exact text, padding included.
            QCOMPARE(QString::fromLatin1(bytes.toBase64()), parsed.toString());
        } else {
            // Exact, also beyond the 53 bits of a double.
            QCOMPARE(QByteArray::number(JsonCoder::decodeInteger(parsed, {"id"})), value);
        }
    });
    // A QCOMPARE that failed inside the lambda only returned from it, so the test stops here.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(outcome.ok, ok);
    // Every failing primitive reports the path it was given, {"id"}.
    if (!ok)
        QCOMPARE(outcome.path, QStringList{"id"});
}

void TestJsonCoder::settings_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<AppSettings>("expected");
    // Builds default settings with one change applied.
    const auto changed = [](auto change) {
        AppSettings settings;
        change(settings);
        return settings;
    };
    // An empty object gives every default.
    QTest::newRow("empty object") << QByteArray("{}") << true << AppSettings();
    QTest::newRow("all set") << QByteArray(R"({"defaultLocationPath":"/home/anna/Vaults","defaultViewMode":"grid",
        "appearance":"dark","idleTimeout":"oneHour","lockOnScreenLock":false,"lockOnSleep":false,
        "lockOnSessionSwitch":false,"lockOnExit":false,"previewsEnabled":false,"unknown":[]})")
                             << true << AppSettings{QStringLiteral("/home/anna/Vaults"), BrowserViewMode::grid,
                                                    AppearancePreference::dark, IdleTimeout::oneHour, false, false, false, false, false};
    // An unknown timeout keeps the default timeout while the other members are still read.
    QTest::newRow("unknown timeout keeps default") << QByteArray(R"({"idleTimeout":"fortyMinutes","lockOnSleep":false})") << true
                                                   << changed([](AppSettings &s) { s.lockOnSleep = false; });
    QTest::newRow("string switch keeps default") << QByteArray(R"({"lockOnExit":"false","appearance":"light"})") << true
                                                 << changed([](AppSettings &s) { s.appearance = AppearancePreference::light; });
    // Wrong types for these members keep their defaults instead of failing the decode.
    QTest::newRow("wrong types keep defaults") << QByteArray(R"({"defaultViewMode":1,"appearance":null,"idleTimeout":{},
        "lockOnScreenLock":0,"previewsEnabled":null,"lockOnSessionSwitch":[false]})") << true << AppSettings();
    // Enum texts compare exactly, so "Grid" and "Dark" keep the defaults.
    QTest::newRow("raw values compare exactly") << QByteArray(R"({"defaultViewMode":"Grid","appearance":"Dark"})") << true << AppSettings();
    // A null location reads as if it were absent.
    QTest::newRow("location null") << QByteArray(R"({"defaultLocationPath":null,"defaultViewMode":"grid"})") << true
                                   << changed([](AppSettings &s) { s.defaultViewMode = BrowserViewMode::grid; });
    QTest::newRow("empty location is present") << QByteArray(R"({"defaultLocationPath":""})") << true
                                               << changed([](AppSettings &s) { s.defaultLocationPath = QString(); });
    // A location of the wrong type fails the whole decode, unlike the other members.
    QTest::newRow("location number") << QByteArray(R"({"defaultLocationPath":5,"appearance":"dark"})") << false << AppSettings();
    QTest::newRow("location object") << QByteArray(R"({"defaultLocationPath":{}})") << false << AppSettings();
    // Settings must be an object; an array fails.
    QTest::newRow("array") << QByteArray(R"([])") << false << AppSettings();
}

void TestJsonCoder::settings()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(AppSettings, expected);
    AppSettings decoded;
    const Outcome outcome = outcomeOf([&] { decoded = JsonCoder::decodeAppSettings(JsonCoder::parse(text)); });
    QCOMPARE(outcome.ok, ok);
    if (ok) {
        QCOMPARE(decoded, expected);
        // Decoded settings survive encode then decode unchanged.
        QCOMPARE(JsonCoder::decodeAppSettings(JsonCoder::encode(decoded)), decoded);
    }
}

void TestJsonCoder::writtenText()
{
    AppSettings settings;
    settings.idleTimeout = IdleTimeout::tenMinutes;
    // Members are written in name order with two-space indent, " : " between name and value, and a
    // final newline. The unset location is left out entirely.
    const QByteArray withoutLocation = JsonCoder::write(JsonCoder::encode(settings));
    QCOMPARE(withoutLocation, QByteArray(R"({
  "appearance" : "system",
  "defaultViewMode" : "list",
  "idleTimeout" : "tenMinutes",
  "lockOnExit" : true,
  "lockOnScreenLock" : true,
  "lockOnSessionSwitch" : true,
  "lockOnSleep" : true,
  "previewsEnabled" : true
}
)"));

    VaultRecord record;
    record.id = QUuid::fromString(QStringLiteral("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"));
    record.name = QStringLiteral("Notes");
    record.symbol = QStringLiteral("lock.fill");
    record.color = VaultColor::graphite;
    record.imagePath = QStringLiteral("/home/anna/Notes.img");
    record.bookmark = QByteArray("bookmark");
    // The largest qint64 is written as an exact integer.
    record.capacityBytes = std::numeric_limits<qint64>::max();
    // A whole-second instant, which is written with ".000" as its fraction.
    record.createdAt = QDateTime::fromMSecsSinceEpoch(sampleInstant - 589, Qt::UTC);
    record.autoLock = AutoLockPreference::custom(IdleTimeout::oneMinute);
    // encryptionUUID is a string and is written exactly as set.
    record.encryptionUUID = QStringLiteral("8E0C1D1A-5B2F-4C8E-9F5A-2D7C3B9E6A41");
    // Inside an array the record's members are indented four spaces, and nested objects two more
    // at each level.
    QCOMPARE(JsonCoder::write(QCborArray{JsonCoder::encode(record)}), QByteArray(R"([
  {
    "autoLock" : {
      "custom" : {
        "_0" : "oneMinute"
      }
    },
    "bookmark" : "Ym9va21hcms=",
    "capacityBytes" : 9223372036854775807,
    "color" : "graphite",
    "createdAt" : "2025-03-14T09:26:53.000",
    "encryptionUUID" : "8E0C1D1A-5B2F-4C8E-9F5A-2D7C3B9E6A41",
    "id" : "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9",
    "imagePath" : "/home/anna/Notes.img",
    "name" : "Notes",
    "symbol" : "lock.fill",
    "touchIDEnabled" : false
  }
]
)"));

    record.autoLock = AutoLockPreference::useDefault();
    const QByteArray useDefault = JsonCoder::write(JsonCoder::encode(record));
    // useDefault is written as an empty object.
    QVERIFY2(useDefault.contains(R"("useDefault" : {})"), useDefault.constData());

    // A date with no text form fails the encoding instead of writing nonsense.
    record.createdAt = QDateTime();
    // A default QDateTime has no text form, so encoding fails with invalidValue. The path is the
    // given base plus "createdAt".
    const Outcome invalid = outcomeOf([&] { JsonCoder::encode(record, {"vaults", "Index 0"}); });
    QVERIFY(!invalid.ok);
    QCOMPARE(invalid.kind, CodingError::Kind::invalidValue);
    QCOMPARE(invalid.path, QStringList({"vaults", "Index 0", "createdAt"}));
}

void TestJsonCoder::strings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("written");
    // Quote and backslash are escaped with a backslash.
    QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c") << QByteArray(R"("a\"b\\c")");
    QTest::newRow("controls") << QStringLiteral("\b\f\n\r\t") + QChar(0x01) + QChar(0x1F) << QByteArray(R"("\b\f\n\r\t\u0001\u001f")");
    // The slash is written as it is.
    QTest::newRow("slash as is") << QStringLiteral("/a/b") << QByteArray(R"("/a/b")");
    // Non-ASCII text is written as raw UTF-8, not escaped.
    QTest::newRow("non-ASCII as UTF-8") << QStringLiteral("Tagebuch – 日記 🔒") << QStringLiteral("\"Tagebuch – 日記 🔒\"").toUtf8();
    // A lone surrogate cannot be UTF-8, so it is escaped with lower-case hex.
    QTest::newRow("lone surrogate escaped") << QString(QChar(0xD800)) + u'x' << QByteArray(R"("\ud800x")");
}

void TestJsonCoder::strings()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, written);
    // A one-element array is written as "[", newline, two spaces, the value, newline, "]" and a
    // final newline.
    QCOMPARE(JsonCoder::write(QCborArray{text}), "[\n  " + written + "\n]\n");
    // The written text reads back to the same string, the lone surrogate included.
    QCOMPARE(JsonCoder::parse(JsonCoder::write(QCborArray{text})).toArray().at(0).toString(), text);
}

void TestJsonCoder::numbersKeepTheirType()
{
    // A double written as 1024 would come back as an integer.
    const QCborArray numbers{1024.0, -0.5, 1e300, 7, std::numeric_limits<qint64>::min()};
    // Doubles always keep a fraction or an exponent (1024.0, 1e+300); integers are written bare.
    const QByteArray text = JsonCoder::write(numbers);
    QCOMPARE(text, QByteArray("[\n  1024.0,\n  -0.5,\n  1e+300,\n  7,\n  -9223372036854775808\n]\n"));
    // Reading the text back gives equal values of the same types.
    QCOMPARE(JsonCoder::parse(text), QCborValue(numbers));
    // Infinity has no JSON form, so writing it throws.
    QVERIFY_THROWS_EXCEPTION(CodingError, JsonCoder::write(QCborArray{std::numeric_limits<double>::infinity()}));
}

void TestJsonCoder::parsing_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QCborValue>("expected");
    // Blanks of any of the four JSON kinds are allowed around values and punctuation.
    QTest::newRow("blanks around") << QByteArray(" \t\r\n{ \"a\" : [ 1 , -2 ] }\n") << QCborValue(QCborMap{{"a", QCborArray{1, -2}}});
    // A UTF-8 byte order mark at the start is skipped.
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf[]") << QCborValue(QCborArray());
    // The escaped slash reads as a plain slash.
    QTest::newRow("escaped slash") << QByteArray(R"(["\/Users\/anna"])") << QCborValue(QCborArray{"/Users/anna"});
    QTest::newRow("escapes") << QByteArray(R"(["\"\\\b\f\n\r\t\u00e9\u00C9"])") << QCborValue(QCborArray{QStringLiteral("\"\\\b\f\n\r\téÉ")});
    // An escaped surrogate pair combines into one character.
    QTest::newRow("surrogate pair") << QByteArray(R"(["\ud83d\udd12"])") << QCborValue(QCborArray{QStringLiteral("🔒")});
    QTest::newRow("raw UTF-8") << QStringLiteral(R"(["日記 🔒"])").toUtf8() << QCborValue(QCborArray{QStringLiteral("日記 🔒")});
    QTest::newRow("literals") << QByteArray("[true,false,null]") << QCborValue(QCborArray{true, false, nullptr});
    // -0 reads as the integer 0, and 1E+2 as the double 100.
    QTest::newRow("numbers") << QByteArray("[0,-0,12,1.5,-2e-3,1E+2]") << QCborValue(QCborArray{0, 0, 12, 1.5, -0.002, 100.0});
    // With a repeated name the last value wins, leaving one member.
    QTest::newRow("repeated name keeps last") << QByteArray(R"({"a":1,"a":2})") << QCborValue(QCborMap{{"a", 2}});
    // A bare string at top level is accepted.
    QTest::newRow("bare value") << QByteArray(R"("x")") << QCborValue("x");

    // From here on the expected value is undefined, which marks rows that must fail with
    // dataCorrupted.
    QTest::newRow("empty") << QByteArray() << QCborValue();
    QTest::newRow("only blanks") << QByteArray(" \n") << QCborValue();
    QTest::newRow("garbage after") << QByteArray("{} x") << QCborValue();
    QTest::newRow("two values") << QByteArray("{} {}") << QCborValue();
    QTest::newRow("truncated") << QByteArray(R"({"vaults":[)") << QCborValue();
    QTest::newRow("trailing comma") << QByteArray("[1,]") << QCborValue();
    QTest::newRow("missing comma") << QByteArray(R"({"a":1 "b":2})") << QCborValue();
    QTest::newRow("name not string") << QByteArray(R"({a:1})") << QCborValue();
    QTest::newRow("single quotes") << QByteArray("['a']") << QCborValue();
    QTest::newRow("leading zero") << QByteArray("[01]") << QCborValue();
    QTest::newRow("plus sign") << QByteArray("[+1]") << QCborValue();
    QTest::newRow("bare fraction") << QByteArray("[.5]") << QCborValue();
    QTest::newRow("empty fraction") << QByteArray("[1.]") << QCborValue();
    QTest::newRow("empty exponent") << QByteArray("[1e]") << QCborValue();
    QTest::newRow("NaN") << QByteArray("[NaN]") << QCborValue();
    QTest::newRow("truncated literal") << QByteArray("[tru]") << QCborValue();
    QTest::newRow("unknown escape") << QByteArray(R"(["\x"])") << QCborValue();
    QTest::newRow("short unicode escape") << QByteArray(R"(["\u12"])") << QCborValue();
    // A raw tab inside a string is rejected; it must be escaped.
    QTest::newRow("control character") << QByteArray("[\"a\tb\"]") << QCborValue();
    QTest::newRow("unterminated string") << QByteArray(R"(["abc)") << QCborValue();
    QTest::newRow("invalid UTF-8") << QByteArray("{\"a\":\"\xff\"}") << QCborValue();
    QTest::newRow("cut UTF-8") << QByteArray("[\"\xe2\x80") << QCborValue();
    // 100000 nested opening brackets must be rejected as corrupted data, not parsed.
    QTest::newRow("nesting bomb") << QByteArray(100000, '[') << QCborValue();
}

void TestJsonCoder::largeObject()
{
    // 200,000 members, each name once and the first one again at the end.
    // Member by member insertion that searches the map took 27.7 s for half
    // as many; a linear parse takes well under a second.
    constexpr int count = 200000;
    QByteArray text = "{";
    for (int i = 0; i < count; ++i)
        text += "\"m" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
    // The final member repeats "m0" with a string value, so it must replace the first "m0".
    text += "\"m0\":\"last\"}";
    // Processor time, not wall time, is measured, so a busy machine does not make the check fail.
    const qint64 used = processorMilliseconds();
    const QCborMap map = JsonCoder::parse(text).toMap();
    const qint64 took = processorMilliseconds() - used;
    QVERIFY2(took < 10000, qPrintable(QStringLiteral("%1 ms of the processor").arg(took)));
    // The repeated name replaces the first one, so the map holds exactly count members.
    QCOMPARE(map.size(), count);
    QCOMPARE(map.value(QStringLiteral("m0")), QCborValue(QStringLiteral("last")));
    QCOMPARE(map.value(QStringLiteral("m199999")), QCborValue(199999));
}

void TestJsonCoder::parsing()
{
    QFETCH(QByteArray, text);
    QFETCH(QCborValue, expected);
    QCborValue parsed;
    const Outcome outcome = outcomeOf([&] { parsed = JsonCoder::parse(text); });
    // A row succeeds exactly when its expected value is defined; every failure must be
    // dataCorrupted.
    QCOMPARE(outcome.ok, !expected.isUndefined());
    if (outcome.ok)
        QCOMPARE(parsed, expected);
    else
        QCOMPARE(outcome.kind, CodingError::Kind::dataCorrupted);
}

void TestJsonCoder::writeDates_data()
{
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QString>("text");
    // Dates are written in UTC with three fraction digits and no zone suffix.
    QTest::newRow("UTC") << QDateTime::fromMSecsSinceEpoch(sampleInstant, Qt::UTC) << "2025-03-14T09:26:53.589";
    // An offset date is written as its UTC time, giving the same text as the UTC row.
    QTest::newRow("offset") << QDateTime::fromMSecsSinceEpoch(sampleInstant, Qt::OffsetFromUTC, -5 * 3600) << "2025-03-14T09:26:53.589";
    // A whole second still gets ".000".
    QTest::newRow("whole second") << QDateTime(QDate(2026, 12, 15), QTime(2, 5, 43), Qt::UTC) << "2026-12-15T02:05:43.000";
    // The year is padded to four digits and the milliseconds to three.
    QTest::newRow("early year") << QDateTime(QDate(987, 1, 2), QTime(3, 4, 5, 6), Qt::UTC) << "0987-01-02T03:04:05.006";
}

void TestJsonCoder::writeDates()
{
    QFETCH(QDateTime, date);
    QFETCH(QString, text);
    QCOMPARE(JsonCoder::dateText(date), text);
    // Decoding what encodeDate gives returns an equal QDateTime; equality compares instants, so
    // the offset row passes.
    QCOMPARE(JsonCoder::decodeDate(JsonCoder::encodeDate(date)), date);
}

void TestJsonCoder::readDates_data()
{
    QTest::addColumn<QString>("text");
    // -1 marks text that must fail to read.
    QTest::addColumn<qint64>("msecs"); // -1: unreadable
    QTest::newRow("written form") << "2025-03-14T09:26:53.589" << sampleInstant;
    // Two forms are accepted: three fraction digits with no zone, or whole seconds with a zone. A
    // fraction with a zone fails, as the later row shows.
    QTest::newRow("Z, whole seconds") << "2025-03-14T09:26:53Z" << sampleInstant - 589;
    // 14:56:53 at +05:30 is 09:26:53 in UTC, which is the sample instant without its 589 ms.
    QTest::newRow("offset east") << "2025-03-14T14:56:53+05:30" << sampleInstant - 589;
    // 05:26:53 at -04:00 plus four hours is again 09:26:53 in UTC.
    QTest::newRow("offset west") << "2025-03-14T05:26:53-04:00" << sampleInstant - 589;
    QTest::newRow("leap day") << "2024-02-29T00:00:00.000" << qint64(1709164800000);
    QTest::newRow("other pattern") << "14/03/2025" << qint64(-1);
    QTest::newRow("bare date") << "2025-03-14" << qint64(-1);
    // Whole seconds without a zone are rejected.
    QTest::newRow("no zone, no fraction") << "2025-03-14T09:26:53" << qint64(-1);
    QTest::newRow("two fractional digits") << "2025-03-14T09:26:53.58" << qint64(-1);
    QTest::newRow("fraction and zone") << "2025-03-14T09:26:53.589Z" << qint64(-1);
    QTest::newRow("blank for T") << "2025-03-14 09:26:53.589" << qint64(-1);
    QTest::newRow("hour 24") << "2025-03-14T24:00:00.000" << qint64(-1);
    QTest::newRow("30 February") << "2025-02-30T09:26:53.589" << qint64(-1);
    QTest::newRow("second 60") << "2025-03-14T09:26:60.000" << qint64(-1);
    QTest::newRow("offset without colon") << "2025-03-14T09:26:53+0530" << qint64(-1);
    // Only ASCII digits are accepted.
    QTest::newRow("Arabic-Indic digits") << QStringLiteral("٢٠٢٥-03-14T09:26:53.589") << qint64(-1);
    QTest::newRow("empty") << "" << qint64(-1);
    // The zone moves these into years that have no written form.
    QTest::newRow("past year 9999 in UTC") << "9999-12-31T23:59:59-05:00" << qint64(-1);
    // An offset that moves the instant outside the four-digit year range fails, even when the text
    // itself is in range.
    QTest::newRow("before year 1 in UTC") << "0001-01-01T00:00:00+01:00" << qint64(-1);
    // The last millisecond of year 9999 is still readable.
    QTest::newRow("last second of year 9999") << "9999-12-31T23:59:59.999" << qint64(253402300799999);
    // 00:30 at +01:00 is 23:30 UTC the day before, which is still in range.
    QTest::newRow("into the year before, still in range") << "2000-01-01T00:30:00+01:00" << qint64(946683000000);
}

void TestJsonCoder::readDates()
{
    QFETCH(QString, text);
    QFETCH(qint64, msecs);
    const Outcome outcome = outcomeOf([&] {
        // Decoded under the path {"createdAt"}, which each failure must report.
        const QDateTime date = JsonCoder::decodeDate(text, {"createdAt"});
        QCOMPARE(date.toMSecsSinceEpoch(), msecs);
        // Whatever is read can be written again.
        QCOMPARE(JsonCoder::decodeDate(JsonCoder::encodeDate(date)), date);
    });
    // A QCOMPARE that failed inside the lambda only returned from it, so the test stops here.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(outcome.ok, msecs >= 0);
    if (!outcome.ok) {
        QCOMPARE(outcome.kind, CodingError::Kind::dataCorrupted);
        // Every unreadable date gives the same "Invalid date" text.
        QCOMPARE(outcome.description, QStringLiteral("Invalid date"));
        QCOMPARE(outcome.path, QStringList{"createdAt"});
    }
}

void TestJsonCoder::datesIgnoreTimeZone_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("New York") << QByteArray("America/New_York");
    QTest::newRow("Kolkata") << QByteArray("Asia/Kolkata");
}

void TestJsonCoder::datesIgnoreTimeZone()
{
    QFETCH(QByteArray, zone);
    // Lives until the function returns, then restores TZ.
    const ZoneOverride override(zone);
    // Local time here is hours away from UTC; a reader that took a zoneless
    // text as local time would be off by that much.
    QVERIFY(QDateTime::fromMSecsSinceEpoch(sampleInstant).offsetFromUtc() != 0);
    // Zoneless text is read as UTC, whatever the local zone.
    QCOMPARE(JsonCoder::decodeDate(QStringLiteral("2025-03-14T09:26:53.589")).toMSecsSinceEpoch(), sampleInstant);
    QCOMPARE(JsonCoder::decodeDate(QStringLiteral("2025-03-14T09:26:53Z")).toMSecsSinceEpoch(), sampleInstant - 589);
    // fromMSecsSinceEpoch without a spec gives local time, yet the written text is still the UTC
    // time.
    QCOMPARE(JsonCoder::dateText(QDateTime::fromMSecsSinceEpoch(sampleInstant)), QStringLiteral("2025-03-14T09:26:53.589"));
}

QTEST_GUILESS_MAIN(TestJsonCoder)
#include "tst_JsonCoder.moc"
