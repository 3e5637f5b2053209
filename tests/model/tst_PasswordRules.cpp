/*
 * Table-driven QtTest cases for `passwordStrength`, `validatePassword`, `isTouchIDAvailable` and
 * `touchIDUnavailableReason`. Each `_data` slot fills a table, and QtTest then runs the slot of
 * the same name once per row. The strength rows fix the grade boundaries, which depend on length,
 * distinct characters and character classes. Length is counted in user-perceived characters, and
 * canonically equivalent spellings count as one distinct character. The class probe reuses
 * `passwordStrength` to read each character's class indirectly. The Touch ID cases run against a
 * `FakeBiometry` whose answer can be swapped between calls.
 */
#include "model/PasswordRules.h"
#include "support/FakeBiometry.h"

#include <QtTest>

#include <optional>

// Lets `Biometry::Status` be a column type in `touchID_data` and be read back with `QFETCH` in
// `touchID`.
Q_DECLARE_METATYPE(Biometry::Status)

class TestPasswordRules : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void strength_data();
    void strength();
    void characterClasses_data();
    void characterClasses();
    void validation_data();
    void validation();
    void touchID_data();
    void touchID();
    void touchIDAsksEveryTime();
};

namespace {
// The exact texts `validatePassword` must return, shared so every row compares against the same
// wording.
const QString tooShort = QStringLiteral("Use at least 8 characters.");
const QString lineBreaks = QStringLiteral("Passwords can’t contain line breaks.");

// Concatenates text `times` times; for zero or fewer the loop never runs and the
// default-constructed string comes back.
QString repeated(const QString &text, int times)
{
    QString result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}
} // namespace

void TestPasswordRules::strength_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("level");

    // A null string grades 0, the same as any password under eight characters.
    QTest::newRow("empty") << QString() << 0;
    // Four classes in seven characters still grade 0: the length floor comes before anything else.
    QTest::newRow("seven characters") << QStringLiteral("Abc1!de") << 0;
    // Eight characters but a single distinct one, so the distinct-character penalty keeps it at 1.
    QTest::newRow("eight identical lowercase") << QStringLiteral("aaaaaaaa") << 1;
    // The next three rows climb with classes and length: three classes in eight characters give 2,
    // four classes in nine give 3, and four classes in twenty distinct give 4.
    QTest::newRow("upper, six lower, digit") << QStringLiteral("Abcdefg1") << 2;
    QTest::newRow("upper, six lower, digit, punctuation") << QStringLiteral("Abcdefg1!") << 3;
    QTest::newRow("twenty distinct, four classes") << QStringLiteral("Abcdefghijklmn12345!") << 4;
    // With only lowercase, the rows place the steps by distinct length: nine grades 1, ten to
    // nineteen grade 2, and twenty grades 3.
    QTest::newRow("nine distinct lowercase") << QStringLiteral("abcdefghi") << 1;
    QTest::newRow("ten distinct lowercase") << QStringLiteral("abcdefghij") << 2;
    QTest::newRow("fourteen distinct lowercase") << QStringLiteral("abcdefghijklmn") << 2;
    QTest::newRow("nineteen distinct lowercase") << QStringLiteral("abcdefghijklmnopqrs") << 2;
    QTest::newRow("twenty distinct lowercase") << QStringLiteral("abcdefghijklmnopqrst") << 3;
    QTest::newRow("twelve alternating two letters") << QStringLiteral("abababababab") << 1;
    // The penalty applies below half the length, rounded down.
    QTest::newRow("eight with four distinct") << QStringLiteral("Aa1!Aa1!") << 3;
    // Length 8, so half is 4; three distinct characters fall below it and the penalty drops the
    // grade to 1. The row above has four distinct characters, not below 4, so it keeps 3.
    QTest::newRow("eight with three distinct") << QStringLiteral("Aa1Aa1Aa") << 1;
    // Length 9 halves to 4 when rounded down, so four distinct characters escape the penalty here
    // too.
    QTest::newRow("nine with four distinct") << QStringLiteral("Aa1!Aa1!A") << 3;
    // Letters without case join no class, so eight of them grade like a single-class password.
    QTest::newRow("eight distinct Chinese") << QStringLiteral("你好世界和平安全") << 1;
    QTest::newRow("eight distinct emoji") << QStringLiteral("😀😁😂🤣😃😄😅😆") << 1;
    // Eight characters with upper, lower, punctuation and U+4E00, which `characterClasses` counts
    // as a number: four classes, so 3.
    QTest::newRow("a Chinese numeral counts as a number") << QStringLiteral("Abcdef!一") << 3;

    // Length counts user-perceived characters, not code units or scalars.
    QTest::newRow("seven decomposed accented letters")
        << QStringLiteral("a\u0301e\u0301i\u0301o\u0301u\u0301y\u0301c\u0301") << 0;
    // Á, b, c, d, é, f, 1, g make eight characters over ten scalars; three classes at length eight
    // give 2, as in the "upper, six lower, digit" row.
    QTest::newRow("eight characters, ten scalars") << QStringLiteral("A\u0301bcde\u0301f1g") << 2;
    // CRLF is one character, making seven, so the grade is 0. The emoji, flag and jamo rows below
    // likewise land at seven characters.
    QTest::newRow("carriage return and line feed count once") << QStringLiteral("Abcdef\r\n") << 0;
    QTest::newRow("emoji with skin tone counts once") << QStringLiteral("Abcdef👍🏽") << 0;
    QTest::newRow("family emoji counts once") << QStringLiteral("Abcdef👨‍👩‍👧‍👦") << 0;
    // Eight characters with upper, lower and the emoji as "other": three classes, so 2.
    QTest::newRow("family emoji as the eighth character") << QStringLiteral("Abcdefg👨‍👩‍👧‍👦") << 2;
    QTest::newRow("flags count once each") << QStringLiteral("Abcd🇩🇪🇫🇷🇮🇹") << 0;
    QTest::newRow("Hangul jamo form one character") << QStringLiteral("Abcdef\u1112\u1161\u11AB") << 0;

    // Canonically equivalent characters are one distinct character.
    QTest::newRow("precomposed and decomposed é")
        << QStringLiteral("\u00E9e\u0301\u00E9e\u0301AAbb") << 1;
    // Eight characters with four distinct (é, ê, A, b), so no penalty applies. Compare the row
    // above, where é in both spellings leaves only three distinct and drops it to 1.
    QTest::newRow("é and ê are distinct") << QStringLiteral("\u00E9\u00EA\u00E9\u00EAAAbb") << 2;
    // The ohm sign is canonically equivalent to omega, so the distinct characters are Ω, a and 1:
    // three of eight, and the penalty applies.
    QTest::newRow("ohm sign and omega") << QStringLiteral("\u2126\u03A9\u2126\u03A9aa11") << 1;
    // The syllable and its three jamo are one character in two spellings, so the distinct set is
    // that syllable, A and b.
    QTest::newRow("Hangul syllable and its jamo")
        << QStringLiteral("\uD55C\u1112\u1161\u11AB\uD55C\u1112\u1161\u11ABAAbb") << 1;
}

void TestPasswordRules::strength()
{
    QFETCH(QString, password);
    QFETCH(int, level);
    QCOMPARE(passwordStrength(password), level);
}

void TestPasswordRules::characterClasses_data()
{
    QTest::addColumn<QString>("character");
    QTest::addColumn<bool>("lowercase");
    QTest::addColumn<bool>("uppercase");
    QTest::addColumn<bool>("number");
    QTest::addColumn<bool>("other");

    // One expectation per class for each probe character, kept on one line so the table reads as a
    // grid.
    struct Row {
        const char *name;
        QString character;
        bool lowercase, uppercase, number, other;
    };
    const Row rows[] = {
        {"ASCII lowercase", QStringLiteral("x"), true, false, false, false},
        {"ASCII uppercase", QStringLiteral("Z"), false, true, false, false},
        {"ASCII digit", QStringLiteral("8"), false, false, true, false},
        {"punctuation", QStringLiteral("~"), false, false, false, true},
        {"space", QStringLiteral(" "), false, false, false, true},
        {"tab", QStringLiteral("\t"), false, false, false, true},
        {"carriage return and line feed", QStringLiteral("\r\n"), false, false, false, true},
        // Unicode properties where Qt's predicates say otherwise.
        // A cased character that the other case mapping leaves unchanged
        // belongs to both classes.
        {"feminine ordinal U+00AA", QStringLiteral("\u00AA"), true, true, false, false},
        {"modifier small h U+02B0", QStringLiteral("\u02B0"), true, true, false, false},
        {"mathematical bold capital A", QStringLiteral("\U0001D400"), true, true, false, false},
        {"CJK one U+4E00", QStringLiteral("\u4E00"), false, false, true, false},
        {"CJK letter without case", QStringLiteral("\u4F60"), false, false, false, false},
        // Case by full mappings.
        {"sharp s", QStringLiteral("ß"), true, false, false, false},
        {"fi ligature", QStringLiteral("\uFB01"), true, false, false, false},
        {"final sigma", QStringLiteral("ς"), true, false, false, false},
        {"capital sigma", QStringLiteral("Σ"), false, true, false, false},
        {"titlecase dz", QStringLiteral("\u01C5"), false, false, false, false},
        {"decomposed é", QStringLiteral("e\u0301"), true, false, false, false},
        {"decomposed É", QStringLiteral("E\u0301"), false, true, false, false},
        {"J with caron, no precomposed capital", QStringLiteral("J\u030C"), false, true, false, false},
        {"circled small a", QStringLiteral("\u24D0"), true, false, false, false},
        {"circled capital A", QStringLiteral("\u24B6"), false, true, false, false},
        // Numbers beyond the ASCII digits; a roman numeral is a cased number.
        {"vulgar fraction", QStringLiteral("½"), false, false, true, false},
        {"Arabic-Indic digit", QStringLiteral("\u0663"), false, false, true, false},
        {"mathematical bold digit", QStringLiteral("\U0001D7CF"), false, false, true, false},
        {"roman numeral twelve", QStringLiteral("\u216B"), false, true, true, false},
        {"small roman numeral twelve", QStringLiteral("\u217B"), true, false, true, false},
        {"keycap one", QStringLiteral("1\uFE0F\u20E3"), false, false, true, false},
        // Symbols and emoji.
        {"euro sign", QStringLiteral("€"), false, false, false, true},
        {"emoji with skin tone", QStringLiteral("👍🏽"), false, false, false, true},
        {"family emoji", QStringLiteral("👨‍👩‍👧‍👦"), false, false, false, true},
        {"flag", QStringLiteral("🇩🇪"), false, false, false, true},
    };
    // The row name doubles as the QtTest data tag.
    for (const Row &row : rows)
        QTest::newRow(row.name) << row.character << row.lowercase << row.uppercase << row.number << row.other;
}

// Each class is probed on its own: seven distinct characters from the other
// three classes grade 2, and the probed character lifts them to 3 exactly when
// it adds the missing class.
void TestPasswordRules::characterClasses()
{
    QFETCH(QString, character);
    QFETCH(bool, lowercase);
    QFETCH(bool, uppercase);
    QFETCH(bool, number);
    QFETCH(bool, other);

    // Three distinct characters per class, all different from every probe character in the table,
    // so a probe never duplicates a base character.
    const QString pools[4] = {QStringLiteral("abc"), QStringLiteral("DEF"), QStringLiteral("234"), QStringLiteral("#%&")};
    const bool member[4] = {lowercase, uppercase, number, other};
    const char *names[4] = {"lowercase", "uppercase", "number", "other"};
    // Each pass leaves one class out. For missing = 0, present is "DEF234#%&" and base is
    // "DEF234#"; probing "x" makes eight characters with four classes (grade 3), while probing "Z"
    // leaves three classes (grade 2).
    for (int missing = 0; missing < 4; ++missing) {
        QString present;
        for (int pool = 0; pool < 4; ++pool)
            if (pool != missing)
                present += pools[pool];
        // Confirms the baseline first, so a wrong grade later can only come from the probe.
        QCOMPARE(passwordStrength(present.left(8)), 2); // eight of them alone are fair
        // Seven base characters plus a one-character probe make eight, the length floor.
        // Multi-unit probes such as CRLF or the keycap sequence count once, which keeps the total
        // at eight.
        const QString base = present.left(7);
        // The probe goes first so that nothing in the base can join it.
        const int level = passwordStrength(character + base);
        // The message names the class that was left out and the grade actually returned.
        QVERIFY2(level == (member[missing] ? 3 : 2),
                 qPrintable(QStringLiteral("class %1: level %2").arg(QLatin1String(names[missing])).arg(level)));
    }
}

void TestPasswordRules::validation_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("problem"); // null when acceptable

    // A null password reports the length problem, not acceptance.
    QTest::newRow("empty") << QString() << tooShort;
    QTest::newRow("seven characters") << QStringLiteral("abcdefg") << tooShort;
    QTest::newRow("eight characters") << QStringLiteral("abcdefgh") << QString();
    // Seven characters containing a line feed report `tooShort`: length is checked before line
    // breaks.
    QTest::newRow("seven with a line feed: length first") << QStringLiteral("abc\ndef") << tooShort;
    // Fourteen UTF-16 units but seven characters, so it is still too short.
    QTest::newRow("seven decomposed accents, fourteen units")
        << QStringLiteral("a\u0301e\u0301i\u0301o\u0301u\u0301y\u0301c\u0301") << tooShort;
    // Each thumbs-up with a skin tone is four UTF-16 units but one character. Eight of them pass,
    // since validation does not grade strength.
    QTest::newRow("eight emoji with modifiers") << repeated(QStringLiteral("👍🏽"), 8) << QString();
    // A tab is not a line break; even eight tabs alone are accepted.
    QTest::newRow("tab") << QStringLiteral("abc\tdefg") << QString();
    QTest::newRow("tabs only") << repeated(QStringLiteral("\t"), 8) << QString();
    // A carriage return and line feed is one character: seven in all here.
    QTest::newRow("seven with CRLF") << QStringLiteral("abc\r\ndef") << tooShort;
    // CRLF counts as one character, giving eight, so the length passes and the line break is what
    // gets reported.
    QTest::newRow("eight with CRLF") << QStringLiteral("abcd\r\nefg") << lineBreaks;
    // A combining accent cannot attach to a line feed, so the break is still found with an accent
    // behind it.
    QTest::newRow("accent after a line feed")
        << QStringLiteral("abcdefg\n\u0301") << lineBreaks;

    // The Unicode newline characters, each tried in four positions.
    const char16_t breaks[] = {0x000A, 0x000B, 0x000C, 0x000D, 0x0085, 0x2028, 0x2029};
    for (char16_t unit : breaks) {
        const QString lineBreak(QChar{unit});
        // Hex in capitals padded to four digits: 0x85 becomes "0085", which names the row "U+0085
        // in the middle".
        const QByteArray code = QByteArray::number(unit, 16).rightJustified(4, '0').toUpper();
        QTest::addRow("U+%s in the middle", code.constData())
            << QStringLiteral("abcd") + lineBreak + QStringLiteral("efg") << lineBreaks;
        QTest::addRow("U+%s first", code.constData())
            << lineBreak + QStringLiteral("abcdefg") << lineBreaks;
        QTest::addRow("U+%s last", code.constData())
            << QStringLiteral("abcdefg") + lineBreak << lineBreaks;
        // Four characters in all, so the length problem wins over the break.
        QTest::addRow("U+%s in a short password", code.constData())
            << QStringLiteral("abc") + lineBreak << tooShort;
    }
}

void TestPasswordRules::validation()
{
    QFETCH(QString, password);
    QFETCH(QString, problem);
    const std::optional<QString> result = validatePassword(password);
    // Checked apart from the text, so an engaged optional holding a null string cannot pass for
    // acceptance.
    QCOMPARE(result.has_value(), !problem.isNull());
    QCOMPARE(result.value_or(QString()), problem);
}

void TestPasswordRules::touchID_data()
{
    QTest::addColumn<Biometry::Status>("status");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("reason");

    using F = Biometry::Failure;
    const QString notAvailable = QStringLiteral("Fingerprint unlock isn’t available on this computer.");
    // Ready Touch ID is available and gives a null reason.
    QTest::newRow("Touch ID ready") << FakeBiometry::touchIDReady() << true << QString();
    // The reason does not look at the kind of biometry.
    QTest::newRow("other biometry ready") << Biometry::Status{true, Biometry::Kind::none, std::nullopt} << false << QString();
    QTest::newRow("locked out") << FakeBiometry::unavailable(F::lockedOut) << false
                                << QStringLiteral("Fingerprint unlock is locked after too many failed attempts. Unlock with your password.");
    QTest::newRow("not enrolled") << FakeBiometry::unavailable(F::notEnrolled) << false
                                  << QStringLiteral("No fingerprints are enrolled for your account.");
    QTest::newRow("not available") << FakeBiometry::unavailable(F::notAvailable) << false << notAvailable;
    // An unrecognised failure and a missing failure both fall back to the generic text.
    QTest::newRow("other failure") << FakeBiometry::unavailable(F::other) << false << notAvailable;
    QTest::newRow("no failure given") << FakeBiometry::unavailable(std::nullopt) << false << notAvailable;
    // The Touch ID kind does not override a lockout; the failure alone picks the text.
    QTest::newRow("Touch ID present but locked out")
        << Biometry::Status{false, Biometry::Kind::touchID, F::lockedOut} << false
        << QStringLiteral("Fingerprint unlock is locked after too many failed attempts. Unlock with your password.");
}

void TestPasswordRules::touchID()
{
    QFETCH(Biometry::Status, status);
    QFETCH(bool, available);
    QFETCH(QString, reason);
    // The fake answers every query with this status.
    const FakeBiometry biometry(status);
    QCOMPARE(isTouchIDAvailable(biometry), available);
    QCOMPARE(touchIDUnavailableReason(biometry), reason);
}

void TestPasswordRules::touchIDAsksEveryTime()
{
    // Nothing is remembered between calls: a fingerprint enrolled or a lockout
    // that ends shows at the next question.
    FakeBiometry biometry(FakeBiometry::unavailable(Biometry::Failure::notEnrolled));
    QVERIFY(!isTouchIDAvailable(biometry));
    QCOMPARE(touchIDUnavailableReason(biometry), QStringLiteral("No fingerprints are enrolled for your account."));
    // Swaps the fake's answer between calls.
    biometry.answer = FakeBiometry::touchIDReady();
    QVERIFY(isTouchIDAvailable(biometry));
    QCOMPARE(touchIDUnavailableReason(biometry), QString());
    // Four queries for four calls: no earlier answer is reused.
    QCOMPARE(biometry.queries.load(), 4);
}

// Runs under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestPasswordRules)
#include "tst_PasswordRules.moc"
