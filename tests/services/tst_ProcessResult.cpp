/*
 * Tests ProcessResult::propertyList, which finds an XML property list in a tool's stdout and
 * returns its root dictionary, along with the PropertyList readers that convert the parsed
 * QVariants. Each test sets result.stdout directly from a fragment passed through plist, so no
 * process runs. The cases cover finding the document after progress text and rejecting
 * non-dictionary roots or cut-off input. They also cover the value types the parser yields, which
 * values read as booleans or integers, and strict rejection of malformed integers and NUL
 * characters, where the whole output must count as unparsed.
 */
#include "FakeTools.h"

#include "services/ProcessResult.h"
#include "services/PropertyList.h"

#include <QtTest>

class TestProcessResult : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void propertyList_data();
    void propertyList();
    void valueTypes();
    void readers_data();
    void readers();
    void strictValues_data();
    void strictValues();
};

void TestProcessResult::propertyList_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<bool>("found");

    // A root dictionary with one true value; every found row must parse to exactly this map.
    const QByteArray dictionary = plist("<dict><key>encrypted</key><true/></dict>");
    QTest::newRow("dictionary") << dictionary << true;
    // Text ahead of the document is skipped, so progress lines printed before it do not stop
    // parsing.
    QTest::newRow("progress text before the marker") << QByteArray("Creating image...\n50%...\n") + dictionary << true;
    // Key-value text without the document marker is not parsed at all.
    QTest::newRow("no marker") << QByteArray("encrypted: true\n") << false;
    QTest::newRow("empty output") << QByteArray() << false;
    // A well-formed document whose root is not a dictionary still gives no result.
    QTest::newRow("array root") << plist("<array><string>x</string></array>") << false;
    QTest::newRow("string root") << plist("<string>x</string>") << false;
    // A document cut off after its opening yields nothing rather than a partial map.
    QTest::newRow("broken after the marker") << QByteArray("<?xml version=\"1.0\"?><plist><dict><key>a</key>") << false;
}

void TestProcessResult::propertyList()
{
    QFETCH(QByteArray, output);
    QFETCH(bool, found);
    ProcessResult result;
    // No process runs: the parser sees exactly these bytes.
    result.stdout = output;
    const std::optional<QVariantMap> parsed = result.propertyList();
    QCOMPARE(parsed.has_value(), found);
    if (found)
        QCOMPARE(*parsed, QVariantMap({{QStringLiteral("encrypted"), true}}));
}

void TestProcessResult::valueTypes()
{
    ProcessResult result;
    result.stdout = plist("<dict>"
                          "<key>negative</key><integer>-5</integer>"
                          "<key>big</key><integer>9223372036854775807</integer>"
                          "<key>real</key><real>2.5</real>"
                          "<key>no</key><false/>"
                          "<key>text</key><string>Grüße &amp; more</string>"
                          "<key>nested</key><array><dict><key>dev-entry</key><string>/dev/disk4</string></dict></array>"
                          "</dict>");
    // std::optional::value throws if parsing failed, so this test also requires the document to
    // parse.
    const QVariantMap map = result.propertyList().value();
    QCOMPARE(PropertyList::integer(map[QStringLiteral("negative")]), qint64(-5));
    // The largest qint64 must come through exactly.
    QCOMPARE(PropertyList::integer(map[QStringLiteral("big")]), std::numeric_limits<qint64>::max());
    QCOMPARE(map[QStringLiteral("real")].toDouble(), 2.5);
    QCOMPARE(PropertyList::boolean(map[QStringLiteral("no")]), false);
    // Entity references are decoded, so &amp; becomes &.
    QCOMPARE(PropertyList::text(map[QStringLiteral("text")]), QStringLiteral("Grüße & more"));
    const QVariantList nested = map[QStringLiteral("nested")].toList();
    QCOMPARE(nested.size(), 1);
    // An array of dictionaries arrives as a QVariantList of QVariantMap.
    QCOMPARE(nested[0].toMap()[QStringLiteral("dev-entry")].toString(), QStringLiteral("/dev/disk4"));
}

void TestProcessResult::readers_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("boolean"); // -1: not a boolean
    QTest::addColumn<qint64>("integer");
    QTest::addColumn<bool>("isInteger");

    // true and false read as integers 1 and 0, and integers 1 and 0 read as booleans; any other
    // integer is not a boolean.
    QTest::newRow("true") << QByteArray("<true/>") << 1 << qint64(1) << true;
    QTest::newRow("false") << QByteArray("<false/>") << 0 << qint64(0) << true;
    QTest::newRow("integer 1") << QByteArray("<integer>1</integer>") << 1 << qint64(1) << true;
    QTest::newRow("integer 0") << QByteArray("<integer>0</integer>") << 0 << qint64(0) << true;
    QTest::newRow("integer 2") << QByteArray("<integer>2</integer>") << -1 << qint64(2) << true;
    // A real with no fraction reads as an integer, 256 from 256, while 1.5 gives none.
    QTest::newRow("integral real") << QByteArray("<real>256</real>") << -1 << qint64(256) << true;
    QTest::newRow("fractional real") << QByteArray("<real>1.5</real>") << -1 << qint64(0) << false;
    // A string is not converted, even when its text is a number.
    QTest::newRow("string") << QByteArray("<string>1</string>") << -1 << qint64(0) << false;
}

void TestProcessResult::readers()
{
    QFETCH(QByteArray, value);
    QFETCH(int, boolean);
    QFETCH(qint64, integer);
    QFETCH(bool, isInteger);

    ProcessResult result;
    result.stdout = plist("<dict><key>v</key>" + value + "</dict>");
    const QVariant parsed = result.propertyList().value().value(QStringLiteral("v"));
    const std::optional<bool> asBoolean = PropertyList::boolean(parsed);
    // boolean >= 0 turns the -1 sentinel into the expected has_value result.
    QCOMPARE(asBoolean.has_value(), boolean >= 0);
    if (asBoolean)
        QCOMPARE(*asBoolean, boolean == 1);
    const std::optional<qint64> asInteger = PropertyList::integer(parsed);
    QCOMPARE(asInteger.has_value(), isInteger);
    if (asInteger)
        QCOMPARE(*asInteger, integer);
}

void TestProcessResult::strictValues_data()
{
    // What the value of "v" reads as; an invalid QVariant when the whole
    // output must count as unexpected (and the process must not abort).
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QVariant>("expected");
    const QVariant rejected;

    // Both qint64 limits parse exactly; one past either limit is rejected rather than wrapped or
    // clamped.
    QTest::newRow("lowest integer") << QByteArray("<integer>-9223372036854775808</integer>")
                                    << QVariant(std::numeric_limits<qint64>::min());
    QTest::newRow("highest integer") << QByteArray("<integer>9223372036854775807</integer>")
                                     << QVariant(std::numeric_limits<qint64>::max());
    QTest::newRow("zero") << QByteArray("<integer>0</integer>") << QVariant(qint64(0));
    QTest::newRow("one past the highest") << QByteArray("<integer>9223372036854775808</integer>") << rejected;
    QTest::newRow("highest unsigned") << QByteArray("<integer>18446744073709551615</integer>") << rejected;
    QTest::newRow("one below the lowest") << QByteArray("<integer>-9223372036854775809</integer>") << rejected;
    // Only plain decimal digits with an optional leading minus are accepted: hexadecimal, leading
    // zeros, plus signs, blanks, letters and empty text all reject the output.
    QTest::newRow("hexadecimal") << QByteArray("<integer>0x100</integer>") << rejected;
    // libplist would read this as octal 8.
    QTest::newRow("leading zero") << QByteArray("<integer>010</integer>") << rejected;
    // Trailing letters reject the whole value rather than leaving the numeric prefix 12.
    QTest::newRow("trailing letters") << QByteArray("<integer>12abc</integer>") << rejected;
    QTest::newRow("plus sign") << QByteArray("<integer>+5</integer>") << rejected;
    QTest::newRow("blank inside") << QByteArray("<integer> 5</integer>") << rejected;
    QTest::newRow("empty integer") << QByteArray("<integer></integer>") << rejected;
    QTest::newRow("lone minus") << QByteArray("<integer>-</integer>") << rejected;
    // A self-closed integer has no digits, like the empty one above.
    QTest::newRow("self-closed integer") << QByteArray("<integer/>") << rejected;

    QTest::newRow("string") << QByteArray("<string>a&amp;b</string>") << QVariant(QStringLiteral("a&b"));
    // Decimal and hexadecimal character references both decode: &#65;&#x42; gives AB.
    QTest::newRow("character reference") << QByteArray("<string>&#65;&#x42;</string>") << QVariant(QStringLiteral("AB"));
    // The explicit length 20 keeps the embedded NUL that would otherwise end the literal:
    // "<string>" is 8 bytes, "a", NUL and "b" are 3, "</string>" is 9.
    QTest::newRow("NUL byte in a string") << QByteArray("<string>a\0b</string>", 20) << rejected;
    // A NUL written as a reference, decimal or hex, rejects the output just as a raw one does.
    QTest::newRow("NUL reference in a string") << QByteArray("<string>a&#0;b</string>") << rejected;
    QTest::newRow("NUL hex reference in a string") << QByteArray("<string>a&#x00;b</string>") << rejected;
}

void TestProcessResult::strictValues()
{
    QFETCH(QByteArray, value);
    QFETCH(QVariant, expected);
    ProcessResult result;
    // The key w after v means a rejected v must still discard a map that otherwise parses.
    result.stdout = plist("<dict><key>v</key>" + value + "<key>w</key><true/></dict>");
    const std::optional<QVariantMap> parsed = result.propertyList();
    // Parsing must succeed exactly when the row expects a value.
    QCOMPARE(parsed.has_value(), expected.isValid());
    if (parsed)
        QCOMPARE(parsed->value(QStringLiteral("v")), expected);
}

// Runs the tests without creating a GUI application object.
QTEST_GUILESS_MAIN(TestProcessResult)
#include "tst_ProcessResult.moc"
