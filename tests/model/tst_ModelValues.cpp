/*
 * Checks the model's value types: each enumeration's raw-string and display-name tables, the light
 * and dark colours of each vault colour, and the equality and hashing of the auto-lock preference,
 * vault record and app settings. Data functions build rows that the matching test slot fetches
 * with QFETCH. For the raw-value rows, `rawValuesOf` and `readsBack` are evaluated while the row
 * is built, so each row carries finished results rather than function pointers. `sampleRecord`
 * gives every record row the same starting point, and each row changes one field.
 */
#include "model/AppSettings.h"
#include "model/AppearancePreference.h"
#include "model/AutoLockPreference.h"
#include "model/BrowserViewMode.h"
#include "model/IdleTimeout.h"
#include "model/VaultColor.h"
#include "model/VaultRecord.h"

#include <QSet>
#include <QtTest>

// The enumerations' tables, the two-appearance colours and the records' equality.
class TestModelValues : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rawValues_data();
    void rawValues();
    void displayNames_data();
    void displayNames();
    void colours_data();
    void colours();
    void autoLockEquality();
    void recordEquality_data();
    void recordEquality();
    void settingsDefaults();
};

namespace {
// Collects raw values in the order of `cases`, so comparing the result with an expected list also
// checks the order of `allCases`.
template <typename Enum, std::size_t N>
QStringList rawValuesOf(const std::array<Enum, N> &cases, QString (*rawValue)(Enum))
{
    QStringList values;
    for (Enum value : cases)
        values.append(rawValue(value));
    return values;
}

// Whether every raw value reads back as its own case, and a near miss as nothing.
template <typename Enum, std::size_t N>
bool readsBack(const std::array<Enum, N> &cases, QString (*rawValue)(Enum), std::optional<Enum> (*fromRawValue)(const QString &))
{
    // A case passes only if its raw value parses back to exactly that case. Three near misses must
    // then all parse to nothing: the raw value with its first letter upper-cased, the raw value
    // with a trailing space, and a null string.
    for (Enum value : cases) {
        const QString raw = rawValue(value);
        if (fromRawValue(raw) != value)
            return false;
        // Every expected raw value starts lower-case, so upper-casing the first character gives a
        // different string, such as "blue" to "Blue".
        QString capitalised = raw;
        capitalised[0] = capitalised[0].toUpper();
        if (fromRawValue(capitalised) || fromRawValue(raw + u' ') || fromRawValue(QString()))
            return false;
    }
    return true;
}

// Relative luminance of a 0xRRGGBB value: each channel is linearised from sRGB, then weighted
// 0.2126, 0.7152 and 0.0722. For 0x4F7CAC, the red byte is (rgb >> 16) & 0xFF = 0x4F.
double luminance(quint32 rgb)
{
    const auto channel = [](quint32 byte) {
        const double c = byte / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((rgb >> 16) & 0xFF) + 0.7152 * channel((rgb >> 8) & 0xFF) + 0.0722 * channel(rgb & 0xFF);
}

// Fields not set here, such as bookmark, encryptionUUID, autoLock and touchIDEnabled, keep their
// defaults, which the record rows compare against.
VaultRecord sampleRecord()
{
    VaultRecord record;
    record.id = QUuid::fromString(QStringLiteral("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"));
    record.name = QStringLiteral("Notes");
    record.symbol = QStringLiteral("lock.fill");
    record.color = VaultColor::teal;
    record.imagePath = QStringLiteral("/home/anna/Notes.img");
    // 1 << 30 is 1073741824 bytes and fits in an int before it is assigned.
    record.capacityBytes = 1 << 30;
    record.createdAt = QDateTime::fromMSecsSinceEpoch(1741944413589, Qt::UTC);
    return record;
}
} // namespace

void TestModelValues::rawValues_data()
{
    QTest::addColumn<QStringList>("actual");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("readsBack");

    // Each row name is the enumeration under test; the third column is the `readsBack` verdict
    // already computed for it.
    QTest::newRow("VaultColor")
        << rawValuesOf(VaultColors::allCases, VaultColors::rawValue)
        << QStringList{"blue", "purple", "pink", "red", "orange", "yellow", "green", "teal", "graphite"}
        << readsBack(VaultColors::allCases, VaultColors::rawValue, VaultColors::fromRawValue);
    QTest::newRow("IdleTimeout")
        << rawValuesOf(IdleTimeouts::allCases, IdleTimeouts::rawValue)
        << QStringList{"immediately", "oneMinute", "fiveMinutes", "tenMinutes", "fifteenMinutes", "thirtyMinutes", "oneHour", "never"}
        << readsBack(IdleTimeouts::allCases, IdleTimeouts::rawValue, IdleTimeouts::fromRawValue);
    QTest::newRow("BrowserViewMode")
        << rawValuesOf(BrowserViewModes::allCases, BrowserViewModes::rawValue) << QStringList{"list", "grid"}
        << readsBack(BrowserViewModes::allCases, BrowserViewModes::rawValue, BrowserViewModes::fromRawValue);
    QTest::newRow("AppearancePreference")
        << rawValuesOf(AppearancePreferences::allCases, AppearancePreferences::rawValue) << QStringList{"system", "light", "dark"}
        << readsBack(AppearancePreferences::allCases, AppearancePreferences::rawValue, AppearancePreferences::fromRawValue);
}

void TestModelValues::rawValues()
{
    QFETCH(QStringList, actual);
    QFETCH(QStringList, expected);
    QFETCH(bool, readsBack);
    QCOMPARE(actual, expected);
    QVERIFY2(readsBack, "a raw value does not read back, or a near miss reads as a case");
}

void TestModelValues::displayNames_data()
{
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");
    // Paired with `allCases` by position, so this list's order must match the enumeration's case
    // order; each expected name also names its row.
    const char *colours[] = {"Blue", "Purple", "Pink", "Red", "Orange", "Yellow", "Green", "Teal", "Graphite"};
    for (std::size_t i = 0; i < VaultColors::allCases.size(); ++i)
        QTest::newRow(colours[i]) << VaultColors::displayName(VaultColors::allCases[i]) << QString::fromLatin1(colours[i]);
    const char *timeouts[] = {"Immediately", "After 1 minute", "After 5 minutes", "After 10 minutes",
                              "After 15 minutes", "After 30 minutes", "After 1 hour", "Never"};
    for (std::size_t i = 0; i < IdleTimeouts::allCases.size(); ++i)
        QTest::newRow(timeouts[i]) << IdleTimeouts::displayName(IdleTimeouts::allCases[i]) << QString::fromLatin1(timeouts[i]);
}

void TestModelValues::displayNames()
{
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QCOMPARE(actual, expected);
}

void TestModelValues::colours_data()
{
    QTest::addColumn<VaultColor>("colour");
    QTest::addColumn<quint32>("light");
    QTest::addColumn<quint32>("dark");
    QTest::newRow("blue") << VaultColor::blue << 0x4F7CACu << 0x6E98C4u;
    QTest::newRow("purple") << VaultColor::purple << 0x76608Fu << 0x9580ADu;
    QTest::newRow("pink") << VaultColor::pink << 0xB0697Eu << 0xC9879Au;
    QTest::newRow("red") << VaultColor::red << 0xB4553Au << 0xD27459u;
    QTest::newRow("orange") << VaultColor::orange << 0xC0803Au << 0xD89A57u;
    QTest::newRow("yellow") << VaultColor::yellow << 0xB89A3Eu << 0xD0B45Cu;
    QTest::newRow("green") << VaultColor::green << 0x4E7A5Bu << 0x6FA07Du;
    QTest::newRow("teal") << VaultColor::teal << 0x3F8484u << 0x5FA3A2u;
    QTest::newRow("graphite") << VaultColor::graphite << 0x4A505Cu << 0x7C8390u;
}

void TestModelValues::colours()
{
    QFETCH(VaultColor, colour);
    QFETCH(quint32, light);
    QFETCH(quint32, dark);
    // `resolved` returns a plain RGB value for the given match. `resolvedArgb` adds an opaque
    // alpha byte, so dark blue 0x6E98C4 becomes 0xFF6E98C4.
    const AppearanceColor drawable = VaultColors::color(colour);
    QCOMPARE(drawable.resolved(AppearanceColor::Match::dark), dark);
    QCOMPARE(drawable.resolved(AppearanceColor::Match::light), light);
    // An appearance that matches neither draws the light value.
    QCOMPARE(drawable.resolved(AppearanceColor::Match::neither), light);
    QCOMPARE(drawable.resolvedArgb(AppearanceColor::Match::dark), 0xFF000000u | dark);
    // Dark backgrounds need the brighter shade, so for every colour the dark value must have the
    // higher luminance.
    QVERIFY2(luminance(dark) > luminance(light), "the dark-appearance value must be the lighter one");
}

void TestModelValues::autoLockEquality()
{
    const auto useDefault = AutoLockPreference::useDefault();
    // A default-constructed preference must equal `useDefault`, and `useDefault` carries no custom
    // timeout.
    QCOMPARE(AutoLockPreference(), useDefault);
    QCOMPARE(useDefault.kind(), AutoLockPreference::Case::useDefault);
    QCOMPARE(useDefault.customTimeout(), std::nullopt);

    // Building a QSet needs both qHash and operator== for AutoLockPreference.
    QSet<AutoLockPreference> all{useDefault};
    for (IdleTimeout timeout : IdleTimeouts::allCases) {
        const auto custom = AutoLockPreference::custom(timeout);
        QCOMPARE(custom.kind(), AutoLockPreference::Case::custom);
        QCOMPARE(custom.customTimeout(), timeout);
        QCOMPARE(custom, AutoLockPreference::custom(timeout));
        QVERIFY(custom != useDefault);
        all.insert(custom);
        // Inserting a second, separately built equal value must not grow the set, so the size
        // check also proves that equal values hash alike.
        all.insert(AutoLockPreference::custom(timeout));
    }
    // Nine distinct values, whatever the hash collisions.
    QCOMPARE(all.size(), qsizetype(IdleTimeouts::allCases.size() + 1));
}

void TestModelValues::recordEquality_data()
{
    QTest::addColumn<VaultRecord>("other");
    QTest::addColumn<bool>("equal");
    const VaultRecord base = sampleRecord();
    // Copies `base`, applies one edit and returns the copy, so each row differs from the sample in
    // a single field.
    const auto changed = [&](auto change) {
        VaultRecord record = base;
        change(record);
        return record;
    };
    QTest::newRow("same") << base << true;
    QTest::newRow("same instant in another zone")
        << changed([](VaultRecord &r) { r.createdAt = r.createdAt.toOffsetFromUtc(19800); }) << true;
    QTest::newRow("id") << changed([](VaultRecord &r) { r.id = QUuid::createUuid(); }) << false;
    QTest::newRow("name") << changed([](VaultRecord &r) { r.name += u'!'; }) << false;
    QTest::newRow("symbol") << changed([](VaultRecord &r) { r.symbol = QStringLiteral("key"); }) << false;
    QTest::newRow("color") << changed([](VaultRecord &r) { r.color = VaultColor::red; }) << false;
    QTest::newRow("imagePath") << changed([](VaultRecord &r) { r.imagePath += u'x'; }) << false;
    // Assigning an explicit empty value must count as a change from the sample's unset field; the
    // encryptionUUID row below makes the same check.
    QTest::newRow("empty bookmark is not absent") << changed([](VaultRecord &r) { r.bookmark = QByteArray(); }) << false;
    QTest::newRow("capacityBytes") << changed([](VaultRecord &r) { r.capacityBytes += 1; }) << false;
    QTest::newRow("createdAt") << changed([](VaultRecord &r) { r.createdAt = r.createdAt.addMSecs(1); }) << false;
    QTest::newRow("autoLock") << changed([](VaultRecord &r) { r.autoLock = AutoLockPreference::custom(IdleTimeout::never); }) << false;
    QTest::newRow("touchIDEnabled") << changed([](VaultRecord &r) { r.touchIDEnabled = true; }) << false;
    QTest::newRow("empty encryptionUUID is not absent") << changed([](VaultRecord &r) { r.encryptionUUID = QString(); }) << false;
}

void TestModelValues::recordEquality()
{
    QFETCH(VaultRecord, other);
    QFETCH(bool, equal);
    const VaultRecord base = sampleRecord();
    QCOMPARE(base == other, equal);
    // Records that compare equal must hash equal under the same seed, including the row whose time
    // is in a different zone.
    if (equal)
        QCOMPARE(qHash(base, 7), qHash(other, 7));
}

void TestModelValues::settingsDefaults()
{
    // A default-constructed settings object supplies every default checked here.
    const AppSettings settings;
    QCOMPARE(settings.defaultLocationPath, std::nullopt);
    QCOMPARE(settings.defaultViewMode, BrowserViewMode::list);
    QCOMPARE(settings.appearance, AppearancePreference::system);
    QCOMPARE(settings.idleTimeout, IdleTimeout::fiveMinutes);
    QVERIFY(settings.lockOnScreenLock && settings.lockOnSleep && settings.lockOnSessionSwitch && settings.lockOnExit
            && settings.previewsEnabled);
    AppSettings changed = settings;
    changed.previewsEnabled = false;
    QVERIFY(changed != settings);
    changed = settings;
    // An empty path that is present differs from the absent default, so the comparison must treat
    // present-but-empty as a change.
    changed.defaultLocationPath = QString();
    QVERIFY(changed != settings);
}

// Runs the tests without a GUI application. The .moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestModelValues)
#include "tst_ModelValues.moc"
