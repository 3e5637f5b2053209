/*
 * Tests the design widgets and the pure helper functions behind them with Qt Test. It covers the
 * arithmetic helpers (flow rows, meter fill, backdrop dots, window fitting), colours read from
 * offscreen grabs of rendered widgets and compared with palette colours, accessibility roles,
 * names and states, keyboard focus order, and animations awaited with the QTRY macros. Each test
 * slot owns its widgets on the stack or under a stack window, so they are gone when the slot
 * returns. initTestCase installs the style once, and init puts the shared appearance back to light
 * before every test function. The helpers in the anonymous namespace build each focusable control
 * from a kind string and find the child that actually takes the focus.
 */
#include "design/AmbientBackdrop.h"
#include "design/Appearance.h"
#include "design/Callout.h"
#include "design/Card.h"
#include "design/ChipPicker.h"
#include "design/DecorativeAccessibility.h"
#include "design/BusyIndicator.h"
#include "design/FieldBox.h"
#include "design/IconButton.h"
#include "design/MenuButton.h"
#include "design/SymbolView.h"
#include "design/ThemedSecureField.h"
#include "design/ToggleSwitch.h"
#include "design/TopEdgeReveal.h"
#include "design/FolderChooser.h"
#include "design/FlowRow.h"
#include "design/Meter.h"
#include "design/Palette.h"
#include "design/Pill.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/SectionCard.h"
#include "design/SettingRow.h"
#include "design/SheetHeader.h"
#include "design/SheetScaffold.h"
#include "design/StyledLabel.h"
#include "design/SymbolTile.h"
#include "design/Theme.h"
#include "design/VaultAppearancePicker.h"
#include "design/VaultIcon.h"
#include "design/WindowPlacement.h"
#include "support/Contrast.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>
#include "support/AwaitTask.h"
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QSignalSpy>
#include <QWindow>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

using Rows = QList<FlowRow::Row>;
// QTest stores each data column in a QVariant, so FlowRow::Row must be a known metatype before a
// QList of it can be a column and be compared with QCOMPARE.
Q_DECLARE_METATYPE(FlowRow::Row)

namespace {
// A child of a fixed ideal size, for the flow layout.
class Block : public QWidget
{
public:
    // A fixed size with a matching hint means no layout can stretch or shrink it, so the tests can
    // predict every geometry exactly.
    Block(int width, int height)
        : m_size(width, height)
    {
        // setFixedSize makes the minimum and maximum sizes equal to this size, so the layout must
        // give it exactly these dimensions.
        setFixedSize(m_size);
    }
    // Layouts ask for the ideal size through sizeHint, so returning the stored size keeps the hint
    // and the fixed size in agreement.
    QSize sizeHint() const override { return m_size; }

private:
    QSize m_size;
};

// Renders the whole widget offscreen and reads a single pixel, with the point given in the
// widget's own coordinates. A point outside the grabbed image gives an invalid QColor, which
// compares unequal to any palette colour.
QColor pixelAt(QWidget &widget, QPoint point)
{
    return widget.grab().toImage().pixelColor(point);
}

// Each control a screen can give the keyboard focus, by name.
QWidget *makeControl(const QString &kind)
{
    // The kind strings must match the rows in the data tables. Any string not matched here falls
    // through to the menu button at the end, and that is how "menu button" is built. The caller
    // owns the returned widget until it is added to a layout.
    if (kind == u"primary")
        return new PrimaryButton(QStringLiteral("Add Files…"));
    if (kind == u"primary, alert") {
        auto *button = new PrimaryButton(QStringLiteral("Delete…"));
        // The alert tint gives the primary button a second fill, so the focus ring and the white
        // label are checked against that fill as well.
        button->setTint(Palette::alert);
        return button;
    }
    if (kind == u"secondary")
        return new SecondaryButton(QStringLiteral("Choose…"));
    if (kind == u"icon")
        return new IconButton(QStringLiteral("gearshape"), QStringLiteral("Settings"));
    if (kind == u"chip")
        return new ChipPicker({QVariant(1), QVariant(2)}, [](const QVariant &v) { return QStringLiteral("%1 GB").arg(v.toInt()); });
    // Both kinds use the same picker. focusTaker then chooses between its colour swatches and its
    // symbol tiles.
    if (kind == u"colour" || kind == u"symbol")
        return new VaultAppearancePicker(QStringLiteral("lock.shield"), VaultColor::blue);
    if (kind == u"check box")
        return new QCheckBox(QStringLiteral("Use your fingerprint next time"));
    if (kind == u"pop-up") {
        auto *box = new QComboBox;
        box->addItems({QStringLiteral("Immediately"), QStringLiteral("After 5 minutes")});
        return box;
    }
    // The fallback builds a flat tool button with a text label that opens its menu on the first
    // press.
    auto *button = new MenuButton;
    button->setText(QStringLiteral("Add Vault"));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setPopupMode(QToolButton::InstantPopup);
    // The menu has the button as its parent, so it is deleted along with the button.
    button->setMenu(new QMenu(button));
    return button;
}

// The widget of `control` that takes the focus.
QWidget *focusTaker(const QString &kind, QWidget *control)
{
    // A chip picker is never focused as a whole; one of its chips is. The first chip is taken
    // here.
    if (auto *chips = qobject_cast<ChipPicker *>(control))
        return chips->chips().first();
    if (auto *picker = qobject_cast<VaultAppearancePicker *>(control))
        return kind == u"colour" ? picker->colorButtons().first() : picker->symbolButtons().first();
    return control;
}

} // namespace

// QTest runs initTestCase once, then every other private slot in turn with init before each one. A
// slot whose name ends in _data supplies the rows for the slot of the same name without the
// suffix.
class tst_Components : public QObject
{
    Q_OBJECT

private slots:
    // Installed once before any test slot, so every grabbed pixel is drawn with the application's
    // own style.
    void initTestCase() { Appearance::installStyle(); }
    // Several slots switch to dark. Resetting here before every test function, and before each of
    // its data rows, keeps one test's appearance from carrying into the next.
    void init() { Appearance::shared().setDark(false); }

    // The rows sit one minute on either side of each switch point. For example 04:59 is still
    // evening and 05:00 is already morning, so an off-by-one on any hour shows up.
    void greeting_data()
    {
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QString>("greeting");
        QTest::newRow("00:00") << QTime(0, 0) << "Good evening";
        QTest::newRow("04:59") << QTime(4, 59) << "Good evening";
        QTest::newRow("05:00") << QTime(5, 0) << "Good morning";
        QTest::newRow("11:59") << QTime(11, 59) << "Good morning";
        QTest::newRow("12:00") << QTime(12, 0) << "Good afternoon";
        QTest::newRow("17:59") << QTime(17, 59) << "Good afternoon";
        QTest::newRow("18:00") << QTime(18, 0) << "Good evening";
        QTest::newRow("23:59") << QTime(23, 59) << "Good evening";
    }

    void greeting()
    {
        QFETCH(QTime, time);
        QFETCH(QString, greeting);
        // The clock is the moment passed in, read in local time.
        QCOMPARE(Theme::greeting(QDateTime(QDate(2026, 3, 29), time)), greeting);
        // The same instant converted to UTC carries a different hour field unless the local offset
        // is zero. Getting the same greeting shows the hour is taken after conversion to local
        // time, not read raw from the value.
        QCOMPARE(Theme::greeting(QDateTime(QDate(2026, 3, 29), time).toUTC()), greeting);
    }

    // The track is 200 wide, so the fill is the fraction times 200, held to 0 through 200. For
    // example 0.42 gives 84. Any positive fraction too small to see is raised to a 6-wide dot:
    // 0.001 would give 0.2. The percent text is not clamped for finite values (1.7 reads "170%"),
    // but NaN and minus infinity read "0%" and plus infinity reads "100%".
    void meterFill_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<double>("fill");
        QTest::addColumn<QString>("percent");
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("tiny fraction shows a dot") << 0.001 << 6.0 << "0%";
        QTest::newRow("zero") << 0.0 << 0.0 << "0%";
        QTest::newRow("half") << 0.5 << 100.0 << "50%";
        QTest::newRow("42 percent") << 0.42 << 84.0 << "42%";
        QTest::newRow("over one is full") << 1.7 << 200.0 << "170%";
        QTest::newRow("negative is empty") << -0.2 << 0.0 << "-20%";
        QTest::newRow("not a number is empty") << std::nan("") << 0.0 << "0%";
        QTest::newRow("plus infinity is full") << inf << 200.0 << "100%";
        QTest::newRow("minus infinity is empty") << -inf << 0.0 << "0%";
    }

    void meterFill()
    {
        QFETCH(double, fraction);
        QFETCH(double, fill);
        QFETCH(QString, percent);
        // With the track 200 wide, the expected fill for in-range rows is simply the fraction
        // times 200.
        QCOMPARE(Meter::fillWidth(fraction, 200), fill);
        // The dot never outgrows a bar narrower than itself.
        QVERIFY(Meter::fillWidth(fraction, 4) <= 4);

        // With the C locale the percent text comes out as plain ASCII digits and a percent sign,
        // so the expected strings hold on any machine.
        QLocale::setDefault(QLocale::c());
        Meter meter(fraction, Palette::info);
        meter.resize(200, 6);
        // The meter exposes only a value: it has no name and no child elements.
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&meter);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Value), percent);
        QCOMPARE(accessible->text(QAccessible::Name), QString());
        QCOMPARE(accessible->childCount(), 0);

        // What is drawn: the tint up to the fill, the track after it.
        const QImage image = meter.grab().toImage();
        const QColor tint = resolved(Palette::info);
        // The tint is only sampled when the fill is at least 6 wide, so x = fill - 3 lands inside
        // the filled part. For 84 it reads x = 81, and for the 6-wide dot it reads x = 3. Empty
        // rows skip this check.
        if (fill >= 6)
            QCOMPARE(image.pixelColor(int(fill) - 3, 3), tint);
        // Full bars (200) are skipped because x = fill + 2 would lie past the last column, 199.
        // Otherwise the sample is two pixels past the fill, or x = 3 when empty: fill 84 reads x =
        // 86 and fill 0 reads x = 3. Row 3 is the middle of the 6-high bar.
        if (fill < 197)
            QCOMPARE(image.pixelColor(std::max(3, int(fill) + 2), 3), resolved(Palette::pressedFill));
    }

    // The spacing is 8 and each Row holds {child indices, row width, row height}. Three 60-wide
    // children need 60 + 8 + 60 + 8 + 60 = 196 on one line. A maximum of 196 therefore fits all
    // three, while 195 or 136 breaks after two (60 + 8 + 60 = 128). A row's height is its tallest
    // child, 30.
    void flowRowBreaking_data()
    {
        QTest::addColumn<QList<QSize>>("sizes");
        QTest::addColumn<int>("maxWidth");
        QTest::addColumn<Rows>("rows");
        const QList<QSize> three = {QSize(60, 20), QSize(60, 30), QSize(60, 25)};
        QTest::newRow("third starts a row") << three << 136 << Rows{{{0, 1}, 128, 30}, {{2}, 60, 25}};
        QTest::newRow("exactly fitting stays") << three << 196 << Rows{{{0, 1, 2}, 196, 30}};
        QTest::newRow("one short of fitting") << three << 195 << Rows{{{0, 1}, 128, 30}, {{2}, 60, 25}};
        QTest::newRow("unbounded is one row") << three << std::numeric_limits<int>::max() << Rows{{{0, 1, 2}, 196, 30}};
        // A child wider than the maximum is never dropped: it gets its own row and keeps its own
        // width of 300, even though that exceeds 100.
        QTest::newRow("oversize child sticks out") << QList<QSize>{QSize(300, 10)} << 100 << Rows{{{0}, 300, 10}};
        // 40 + 8 + 300 exceeds 100, so the wide child starts a new row. The 40 after it cannot
        // join that row either, so it starts a third.
        QTest::newRow("oversize child after others") << QList<QSize>{QSize(40, 10), QSize(300, 12), QSize(40, 14)} << 100
                                                     << Rows{{{0}, 40, 10}, {{1}, 300, 12}, {{2}, 40, 14}};
        // An empty input still yields one row, with no indices and a zero size, rather than an
        // empty list.
        QTest::newRow("no children") << QList<QSize>{} << 100 << Rows{{{}, 0, 0}};
    }

    void flowRowBreaking()
    {
        QFETCH(QList<QSize>, sizes);
        QFETCH(int, maxWidth);
        QFETCH(Rows, rows);
        // The same 8-pixel spacing as in the data rows, so the expected widths of 128 and 196
        // hold.
        QCOMPARE(FlowRow::rows(sizes, 8, maxWidth), rows);
    }

    // When a width is offered, the result takes that width whenever the children wrap or overflow
    // it. For example two rows at 136 report 136, not their own 128, and a 300-wide child at 100
    // reports 100. With no width given it is one row of the summed widths, 196. The height adds
    // the row heights plus 8 between rows: 30 + 8 + 25 = 63.
    void flowRowSize_data()
    {
        QTest::addColumn<QList<QSize>>("sizes");
        QTest::addColumn<std::optional<int>>("width");
        QTest::addColumn<QSize>("size");
        const QList<QSize> three = {QSize(60, 20), QSize(60, 30), QSize(60, 25)};
        QTest::newRow("two rows claim the offered width") << three << std::optional<int>(136) << QSize(136, 30 + 8 + 25);
        QTest::newRow("one row") << three << std::optional<int>(196) << QSize(196, 30);
        QTest::newRow("no width: one row of the sum") << three << std::optional<int>() << QSize(196, 30);
        QTest::newRow("oversize: the offered width") << QList<QSize>{QSize(300, 10)} << std::optional<int>(100) << QSize(100, 10);
        QTest::newRow("no children") << QList<QSize>{} << std::optional<int>(90) << QSize(90, 0);
        QTest::newRow("no children, no width") << QList<QSize>{} << std::optional<int>() << QSize(0, 0);
    }

    void flowRowSize()
    {
        QFETCH(QList<QSize>, sizes);
        QFETCH(std::optional<int>, width);
        QFETCH(QSize, size);
        // Same spacing of 8 as in the data rows.
        QCOMPARE(FlowRow::sizeFor(sizes, 8, width), size);
    }

    void flowRowPlacesChildrenTopAligned()
    {
        QWidget host;
        auto *flow = new FlowRow(8, &host);
        QList<Block *> blocks = {new Block(60, 20), new Block(60, 30), new Block(60, 25)};
        for (Block *block : blocks)
            flow->addWidget(block);
        // Reporting height-for-width tells enclosing layouts that the flow's height depends on the
        // width it is given, so they must ask heightForWidth instead of trusting sizeHint.
        QVERIFY(flow->hasHeightForWidth());
        // At 136 the third block wraps, so the height is 30 for the first row, 8 of spacing and 25
        // for the second row: 63.
        QCOMPARE(flow->heightForWidth(136), 63);
        flow->setGeometry(QRect(0, 0, 136, 63));
        QCOMPARE(blocks[0]->geometry(), QRect(0, 0, 60, 20));
        // The second block starts at 68, which is the first block's 60 plus the spacing of 8.
        QCOMPARE(blocks[1]->geometry(), QRect(68, 0, 60, 30));
        // The next row starts below the tallest of the first.
        QCOMPARE(blocks[2]->geometry(), QRect(0, 38, 60, 25));
        // An empty flow asks for no height.
        FlowRow empty(8);
        // No children means no rows to stack, so the height is 0 whatever the width.
        QCOMPARE(empty.heightForWidth(100), 0);
        QCOMPARE(empty.sizeHint(), QSize(0, 0));
    }

    // The selection is set before the spies exist, so the spies count only what the clicks cause.
    // selectionChanged fires only when the value changes, while activated fires on every click on
    // a chip.
    void chipPickerSelects()
    {
        ChipPicker picker({QVariant(10), QVariant(50), QVariant(100)}, [](const QVariant &v) { return v.toString() + QStringLiteral(" GB"); });
        // The int converts to a QVariant, which must match one of the picker's values, here the
        // first chip.
        picker.setSelection(10);
        picker.resize(400, 40);
        picker.show();
        // The pixels are read later from grabs that depend on the final layout, so the test waits
        // until the window is on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&picker));
        QSignalSpy changed(&picker, &ChipPicker::selectionChanged);
        QSignalSpy activated(&picker, &ChipPicker::activated);
        const QList<QAbstractButton *> chips = picker.chips();
        QCOMPARE(chips.size(), 3);
        // Each chip is 30 high.
        QCOMPARE(chips[0]->height(), 30);

        // Clicking the second chip selects its value, 50. Exactly one chip stays checked
        // afterwards.
        QTest::mouseClick(chips[1], Qt::LeftButton);
        QCOMPARE(picker.selection(), QVariant(50));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(QList<bool>({chips[0]->isChecked(), chips[1]->isChecked(), chips[2]->isChecked()}), QList<bool>({false, true, false}));
        // Selected: accent fill; the others the field fill.
        QCOMPARE(pixelAt(*chips[1], QPoint(chips[1]->width() / 2, 3)), resolved(Palette::accent));
        QCOMPARE(pixelAt(*chips[0], QPoint(chips[0]->width() / 2, 4)), resolved(Palette::fieldFill));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(chips[1]);
        QVERIFY(accessible->state().checked);
        QVERIFY(!QAccessible::queryAccessibleInterface(chips[0])->state().checked);
        // The accessible name is the text produced by the formatter lambda.
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("50 GB"));

        // Clicking the selected chip keeps it selected.
        QTest::mouseClick(chips[1], Qt::LeftButton);
        QVERIFY(chips[1]->isChecked());
        QCOMPARE(changed.size(), 1);
        // The repeated click counted as a second activation but as no change, so the two spies
        // differ: changed stays 1, activated reaches 2.
        QCOMPARE(activated.size(), 2);
    }

    // Fault: every chip was a stop of the Tab chain. The picker is one, at
    // its chosen chip, and the arrow keys move the choice.
    void chipPickerIsOneTabStop()
    {
        // The selection is 2, which is the chip at index 1. Tab from the first field lands on that
        // chip rather than the first chip. One more Tab leaves the picker, and Backtab comes back
        // to the same chip.
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *before = new QLineEdit;
        auto *picker = new ChipPicker({QVariant(1), QVariant(2), QVariant(3), QVariant(4)},
                                      [](const QVariant &v) { return QStringLiteral("%1 GB").arg(v.toInt()); });
        auto *after = new QLineEdit;
        layout->addWidget(before);
        layout->addWidget(picker);
        layout->addWidget(after);
        picker->setSelection(2);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        before->setFocus();
        QCOMPARE(window.focusWidget(), before);
        // Sending the key to the window handle lets it go through the window's own focus handling,
        // the way a real key press does, instead of going straight to one widget.
        QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
        QCOMPARE(window.focusWidget(), picker->chips().at(1));
        QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
        QCOMPARE(window.focusWidget(), after);
        QTest::keyClick(window.windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(window.focusWidget(), picker->chips().at(1));

        // The spy is created after the tabbing, so it counts only the choices made with the arrow
        // keys.
        QSignalSpy changed(picker, &ChipPicker::selectionChanged);
        // Right moves the choice to 3 and the focus follows it to the third chip. Up then steps
        // back to 2, so both changes are counted.
        QTest::keyClick(window.windowHandle(), Qt::Key_Right);
        QCOMPARE(picker->selection(), QVariant(3));
        QCOMPARE(window.focusWidget(), picker->chips().at(2));
        QTest::keyClick(window.windowHandle(), Qt::Key_Up);
        QCOMPARE(picker->selection(), QVariant(2));
        QCOMPARE(changed.size(), 2);
        // Tab now reaches the new choice.
        QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
        // After the arrows the Tab stop is wherever the choice now sits: Tab out and Backtab in
        // land on the chip holding 2.
        QTest::keyClick(window.windowHandle(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(window.focusWidget(), picker->chips().at(1));
    }

    // Wherever the focus lands by Tab, or by the program (a screen's only
    // button, a sheet's first field), the control shows it with a ring
    // that stands out at 3:1 at least, in both appearances; a click that
    // gives the focus shows none (the pointer is there).
    void everyControlShowsWhereTheKeysGo_data()
    {
        // Ten kinds, two appearances and three ways give 60 rows, each named like "chip, dark,
        // tab".
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("way");
        for (const char *kind : {"primary", "primary, alert", "secondary", "icon", "chip", "colour", "symbol",
                                 "check box", "pop-up", "menu button"})
            for (const bool dark : {false, true})
                for (const char *way : {"tab", "program", "click"})
                    QTest::addRow("%s, %s, %s", kind, dark ? "dark" : "light", way) << kind << dark << way;
    }

    void everyControlShowsWhereTheKeysGo()
    {
        QFETCH(QString, kind);
        QFETCH(bool, dark);
        QFETCH(QString, way);
        // The appearance is set before the control is built, so it is created and drawn in that
        // appearance. init restores light for the next row.
        Appearance::shared().setDark(dark);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *before = new QLineEdit;
        QWidget *control = makeControl(kind);
        layout->addWidget(before);
        layout->addWidget(control);
        window.show();
        // Keyboard focus only lands in an active window, so this waits for activation rather than
        // just exposure.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QWidget *taker = focusTaker(kind, control);
        before->setFocus(Qt::MouseFocusReason);
        QTRY_VERIFY(before->hasFocus());
        // The baseline image is grabbed while the focus sits in the line edit, so any ring seen
        // later comes from the focus change alone.
        const QImage unfocused = taker->grab().toImage();

        // At most three Tabs are sent, stopping as soon as the taker has the focus, because some
        // kinds may put other stops before it. If it is still not reached, the QTRY below fails.
        if (way == u"tab")
            for (int stop = 0; stop < 3 && !taker->hasFocus(); ++stop)
                QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
        else
            taker->setFocus(way == u"program" ? Qt::OtherFocusReason : Qt::MouseFocusReason);
        QTRY_VERIFY(taker->hasFocus());
        const QImage focused = taker->grab().toImage();
        if (way == u"click") {
            // A click must change no pixel at all, so the comparison is of the whole images.
            QCOMPARE(focused, unfocused);
            return;
        }
        const double stands = strongestChange(unfocused, focused);
        // The failure message gives the measured ratio to two decimals, for example "2.41:1".
        QVERIFY2(stands >= 3.0, qPrintable(QStringLiteral("%1:1").arg(stands, 0, 'f', 2)));
    }

    // White labels sit on fills they read on at 4.5:1, in both appearances.
    void whiteLabelsRead_data()
    {
        // Three kinds with white labels in two appearances make six rows.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("dark");
        for (const char *kind : {"primary", "primary, alert", "chip"})
            for (const bool dark : {false, true})
                QTest::addRow("%s, %s", kind, dark ? "dark" : "light") << kind << dark;
    }

    void whiteLabelsRead()
    {
        QFETCH(QString, kind);
        QFETCH(bool, dark);
        Appearance::shared().setDark(dark);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        QWidget *control = makeControl(kind);
        layout->addWidget(control);
        QWidget *shown = focusTaker(kind, control);
        // Selecting value 1 makes the first chip, the one focusTaker returns, the selected chip
        // with its filled, white-labelled look.
        if (auto *chips = qobject_cast<ChipPicker *>(control))
            chips->setSelection(1);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage drawn = shown->grab().toImage();
        // The fill beside the label, and the label's strongest pixel on it.
        const QColor fill = drawn.pixelColor(8, drawn.height() / 2);
        // A 14-pixel margin is left out on each side, so only the label's area is searched for its
        // strongest pixel against the fill.
        const double reads = strongestContrast(drawn, QRect(14, 0, drawn.width() - 28, drawn.height()), fill);
        QVERIFY2(reads >= 4.5, qPrintable(QStringLiteral("%1:1 on %2").arg(reads, 0, 'f', 2).arg(fill.name())));
    }

    void chipPickerWrapsAtNarrowWidth()
    {
        QWidget window;
        // The stretch below the picker takes the spare height, so the picker gets only the height
        // its width calls for. A picker too short for its wrapped chips would then leave chips
        // outside its rect.
        auto *layout = new QVBoxLayout(&window);
        auto *picker = new ChipPicker({QVariant(1), QVariant(2), QVariant(3), QVariant(4), QVariant(5)},
                                      [](const QVariant &v) { return QStringLiteral("Choice %1").arg(v.toInt()); });
        layout->addWidget(picker);
        layout->addStretch(1);
        // At 200 wide, five chips labelled "Choice n" cannot share one row.
        window.resize(200, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Every chip lies inside the picker: its height follows its width.
        for (QAbstractButton *chip : picker->chips())
            QVERIFY2(picker->rect().contains(chip->geometry()), qPrintable(QStringLiteral("chip at %1").arg(chip->y())));
        // A last chip below the top edge shows that the chips did wrap onto a further row.
        QVERIFY(picker->chips().last()->y() > 0);
    }

    void wrappedTextIsNotClipped_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("narrow") << 220;
        QTest::newRow("wide") << 600;
    }

    void wrappedTextIsNotClipped()
    {
        QFETCH(int, width);
        const QString longText = QStringLiteral("A long detail that wraps onto further lines instead of being cut off at the edge of the card, whatever width the card is given.");
        QScrollArea scroll;
        // A resizable widget with no horizontal scroll bar keeps the content as wide as the
        // viewport, so the labels must wrap instead of widening.
        scroll.setWidgetResizable(true);
        scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto *content = new QWidget;
        auto *layout = new QVBoxLayout(content);
        auto *section = new SectionCard(QStringLiteral("Title"), longText);
        auto *row = new SettingRow(QStringLiteral("Label"), longText, QStringLiteral("timer"), false, new QCheckBox);
        section->addRow(row);
        auto *callout = new Callout(QStringLiteral("info.circle.fill"), longText, Palette::info, Palette::infoSoft);
        auto *header = new SheetHeader(QStringLiteral("Title"), longText, nullptr);
        layout->addWidget(section);
        layout->addWidget(callout);
        layout->addWidget(header);
        layout->addStretch(1);
        scroll.setWidget(content);
        scroll.resize(width, 300);
        scroll.show();
        QVERIFY(QTest::qWaitForWindowExposed(&scroll));

        // Each label's height must be at least what heightForWidth asks at its actual width. Any
        // shorter and its last lines would be cut off.
        for (StyledLabel *label : {row->detail(), section->footerLabel(), callout->label(), header->subtitle()}) {
            QVERIFY(label->wordWrap());
            QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(QStringLiteral("%1 high, needs %2 at %3").arg(label->height()).arg(label->heightForWidth(label->width())).arg(label->width())));
            // No label may grow wider than the scroll area it sits in.
            QVERIFY(label->width() <= width);
        }
        // At the narrow width the text did wrap, so it is more than one line.
        if (width < 300)
            QVERIFY(row->detail()->height() > 2 * row->detail()->fontMetrics().height());
    }

    // A body of wrapped texts that scrolls ends 20 points below its last
    // block: it is not stretched to the height the texts need at their
    // narrowest.
    void sheetScaffoldBodyIsAsTallAsItsContent()
    {
        const QString longText = QStringLiteral("A long message that wraps onto several lines at a narrow width, and onto fewer lines at the width of the sheet.");
        // Five long callouts in a 460 by 330 scaffold are too tall for the viewport, so the body
        // scrolls.
        SheetScaffold scaffold;
        scaffold.setHeader(new SheetHeader(QStringLiteral("Title"), QStringLiteral("Subtitle"), nullptr));
        Callout *last = nullptr;
        for (int i = 0; i < 5; ++i) {
            last = new Callout(QStringLiteral("info.circle.fill"), longText, Palette::info, Palette::infoSoft);
            scaffold.addContent(last);
        }
        scaffold.resize(460, 330);
        scaffold.show();
        QVERIFY(QTest::qWaitForWindowExposed(&scaffold));
        QWidget *body = scaffold.scrollArea()->widget();
        // bottom() is the last pixel row, inclusive, so adding 1 gives the callout's lower edge,
        // and 20 more is the margin below it. QTRY waits for the layout to settle after showing.
        QTRY_COMPARE(body->height(), last->geometry().bottom() + 1 + 20);
        // The body must be taller than the viewport, so that it actually scrolls.
        QVERIFY(body->height() > scaffold.scrollArea()->viewport()->height());
    }

    void cardSizeExcludesItsShadow()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        // The 40 margins leave room around the card for the shadow, and a spot at (5, 5) that
        // shows the plain window.
        layout->setContentsMargins(40, 40, 40, 40);
        auto *card = new Card(0, 16);
        card->setFixedWidth(384);
        auto *content = new Block(100, 50);
        card->contentLayout()->addWidget(content);
        layout->addWidget(card);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(card->width(), 384);
        // With padding 0 the card's height is just the block's 50.
        QCOMPARE(card->height(), 50);
        // Padding 0: the content is flush with the border.
        QCOMPARE(content->pos(), QPoint(0, 0));
        QWidget *shadow = card->shadow();
        QVERIFY(shadow && shadow->isVisible());
        // The shadow covers a larger rect than the card, so it shows around the card's edges.
        QVERIFY(shadow->geometry().contains(card->geometry()));
        QVERIFY(shadow->width() > card->width());
        // The shadow lies beneath the card and takes no clicks.
        QVERIFY(window.children().indexOf(shadow) < window.children().indexOf(card));
        QVERIFY(shadow->testAttribute(Qt::WA_TransparentForMouseEvents));
        // Something is drawn below the card.
        const QImage below = window.grab(QRect(card->x() + 100, card->geometry().bottom() + 2, 1, 1)).toImage();
        // A pixel two rows below the card is compared with one inside the window's margin, away
        // from the card and its shadow. A difference means the shadow was drawn there.
        QVERIFY(below.pixelColor(0, 0) != window.grab(QRect(5, 5, 1, 1)).toImage().pixelColor(0, 0));

        // It follows the card and goes with it.
        card->hide();
        QVERIFY(!shadow->isVisible());
        // A QPointer clears itself when its object is deleted, so a null pointer after deleting
        // the card shows the shadow was destroyed with it.
        QPointer<QWidget> gone = shadow;
        delete card;
        QVERIFY(!gone);
    }

    // The width is the text's advance in the button's font, rounded up, plus the inset on each
    // side. For example the primary button adds 2 × 20 = 40 and the compact ones add 24. Compact
    // buttons use the smaller callout text style and are 28 high instead of 38.
    void buttonSizes_data()
    {
        QTest::addColumn<bool>("primary");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("inset");
        QTest::newRow("primary") << true << false << 38 << 20;
        QTest::newRow("primary compact") << true << true << 28 << 12;
        QTest::newRow("secondary") << false << false << 38 << 18;
        QTest::newRow("secondary compact") << false << true << 28 << 12;
    }

    void buttonSizes()
    {
        QFETCH(bool, primary);
        QFETCH(bool, compact);
        QFETCH(int, height);
        QFETCH(int, inset);
        // The unique_ptr deletes whichever button the branch built. The button is never shown,
        // since sizeHint needs no window.
        std::unique_ptr<QPushButton> button;
        QFont font;
        if (primary) {
            auto *b = new PrimaryButton(QStringLiteral("Unlock"));
            b->setCompact(compact);
            button.reset(b);
            font = TextStyles::font(compact ? TextStyle::callout : TextStyle::body, QFont::DemiBold);
        } else {
            auto *b = new SecondaryButton(QStringLiteral("Unlock"));
            b->setCompact(compact);
            button.reset(b);
            font = TextStyles::font(compact ? TextStyle::callout : TextStyle::body, QFont::Medium);
        }
        QCOMPARE(button->sizeHint().height(), height);
        // The expected font repeats the weight each button uses: demibold for primary, medium for
        // secondary.
        QCOMPARE(button->sizeHint().width(), int(std::ceil(QFontMetricsF(font).horizontalAdvance(QStringLiteral("Unlock")))) + 2 * inset);
    }

    void disabledPrimaryButton()
    {
        PrimaryButton button(QStringLiteral("Unlock"));
        button.resize(120, 38);
        button.setEnabled(false);
        QSignalSpy clicked(&button, &QPushButton::clicked);
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        // A click on a disabled button emits no clicked signal.
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(clicked.size(), 0);
        // The tint at 0.13 over the window's canvas.
        const QColor corner = pixelAt(button, QPoint(10, 19));
        const QColor tint = resolved(Palette::accent), canvas = resolved(Palette::canvas);
        // 13% of the tint blended over 87% of the canvas. For example a channel of 255 over 0
        // gives qRound(33.15) = 33. The checks below allow 2 levels of rounding error per channel.
        auto blend = [](int over, int under) { return qRound(over * 0.13 + under * 0.87); };
        QVERIFY(qAbs(corner.red() - blend(tint.red(), canvas.red())) <= 2);
        QVERIFY(qAbs(corner.green() - blend(tint.green(), canvas.green())) <= 2);
        QVERIFY(qAbs(corner.blue() - blend(tint.blue(), canvas.blue())) <= 2);
    }

    void settingRowInsets()
    {
        // A section card with an empty title and an empty footer.
        SectionCard card({}, {});
        auto *plain = new SettingRow(QStringLiteral("Label"), {}, {}, false, new QCheckBox);
        auto *withSymbol = new SettingRow(QStringLiteral("Label"), {}, QStringLiteral("eye"), true, new QCheckBox);
        card.addRow(plain);
        card.addRow(withSymbol);
        card.resize(400, card.sizeHint().height());
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        // Positions are measured in the card's coordinates: the label starts 16 in when the row
        // has no symbol and 46 in when it has one.
        QCOMPARE(plain->label()->mapTo(card.card(), QPoint(0, 0)).x(), 16);
        QCOMPARE(withSymbol->label()->mapTo(card.card(), QPoint(0, 0)).x(), 46);
        // Rows touch; the divider is the second row's first pixel row, from 16 on.
        QCOMPARE(withSymbol->y(), plain->geometry().bottom() + 1);
        const QImage image = withSymbol->grab().toImage();
        QCOMPARE(image.pixelColor(20, 0), resolved(Palette::hairline));
        // x = 8 lies left of the divider, which starts at 16.
        QVERIFY(image.pixelColor(8, 0) != resolved(Palette::hairline));
        // The first row of the card draws no divider above it.
        QVERIFY(plain->grab().toImage().pixelColor(20, 0) != resolved(Palette::hairline));
        // The trailing control keeps at least 12 from the label.
        QVERIFY(plain->trailing()->x() - plain->label()->geometry().right() - 1 >= 12);
    }

    void pillWithDotShowsNoSymbol()
    {
        // The dot is 7 wide after 12 of inset; a symbol would reach further.
        Pill dot(QStringLiteral("Unlocked"), QStringLiteral("lock.fill"), Palette::alert, true);
        Pill plain(QStringLiteral("Unlocked"), {}, Palette::alert, true);
        // Both sizes match, so the symbol name given to the dot pill takes no room.
        QCOMPARE(dot.sizeHint(), plain.sizeHint());
        dot.resize(dot.sizeHint());
        const QImage image = dot.grab().toImage();
        const int middle = image.height() / 2;
        // x = 15 lies inside the dot, which spans 12 through 18.
        QCOMPARE(image.pixelColor(15, middle), resolved(Palette::alert));
        // Right of the dot, before the text: the surface, no symbol.
        QCOMPARE(image.pixelColor(20, middle), resolved(Palette::surface));
        // The same symbol without the dot is drawn and widens the pill.
        Pill symbol(QStringLiteral("Unlocked"), QStringLiteral("lock.fill"), Palette::alert, false);
        QVERIFY(symbol.sizeHint().width() > dot.sizeHint().width());
    }

    // Either side at 8 or below gives no dots. 8.5 by 8.5 up to 26 by 26 gives one dot. 45 by 27
    // gives three across and two down.
    void backdropDots_data()
    {
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<int>("dots");
        QTest::newRow("8 wide draws none") << QSizeF(8, 100) << 0;
        QTest::newRow("8 high draws none") << QSizeF(100, 8) << 0;
        QTest::newRow("just over 8") << QSizeF(8.5, 8.5) << 1;
        QTest::newRow("26 is the next step, excluded") << QSizeF(26, 26) << 1;
        QTest::newRow("three by two") << QSizeF(45, 27) << 6;
    }

    void backdropDots()
    {
        QFETCH(QSizeF, size);
        QFETCH(int, dots);
        QCOMPARE(AmbientBackdrop::dotPositions(size).size(), dots);
    }

    void fieldBoxAnimatesItsBorderOnFocus()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *edit = new QLineEdit;
        // The box is built to a height of 36 and must keep it whether or not its field has the
        // focus.
        auto *box = new FieldBox(edit, 36);
        auto *other = new QLineEdit;
        layout->addWidget(box);
        layout->addWidget(other);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Activating the window lets the setFocus calls below take effect at once.
        window.activateWindow();
        QCOMPARE(box->height(), 36);
        other->setFocus();
        // The progress starts at 0 when the focus is elsewhere. The border colour read here is the
        // unfocused baseline.
        QTRY_COMPARE(box->focusProgress(), 0.0);
        const QColor unfocused = pixelAt(*box, QPoint(box->width() / 2, 0));

        // focusedChanged fires once when the field inside gains the focus, while focusProgress
        // climbs to 1 as the border animates.
        QSignalSpy focused(box, &FieldBox::focusedChanged);
        edit->setFocus();
        QTRY_COMPARE(focused.size(), 1);
        QVERIFY(box->isFocused());
        QTRY_COMPARE(box->focusProgress(), 1.0);
        // The border's top row is the accent now.
        QCOMPARE(pixelAt(*box, QPoint(box->width() / 2, 0)), resolved(Palette::accent));
        QVERIFY(unfocused != resolved(Palette::accent));

        other->setFocus();
        // When the focus leaves, the progress goes back down to 0.
        QTRY_COMPARE(box->focusProgress(), 0.0);
        QVERIFY(!box->isFocused());
        QCOMPARE(box->height(), 36);
    }

    // A switch flips on a click anywhere on it, on Space and on a screen
    // reader's toggle; its knob slides to the other end rather than jumping,
    // over a track in the accent while on, in either appearance. A screen
    // reader finds a toggle with the row's label as its name and its state.
    void toggleSwitch_data()
    {
        // The rows cover each way of flipping and both appearances.
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("dark");
        QTest::newRow("click at the off end") << "click left" << false;
        QTest::newRow("click at the on end, dark") << "click right" << true;
        QTest::newRow("Space after Tab") << "space" << false;
        QTest::newRow("Space after Tab, dark") << "space" << true;
        QTest::newRow("screen reader's toggle") << "accessible" << false;
    }
    void toggleSwitch()
    {
        QFETCH(QString, how);
        QFETCH(bool, dark);
        Appearance::shared().setDark(dark);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *before = new QLineEdit;
        // The switch is the trailing control of a setting row with the same label, and the
        // switch's accessible name must match that label.
        auto *toggle = new ToggleSwitch(QStringLiteral("Allow previews"));
        layout->addWidget(before);
        layout->addWidget(new SettingRow(QStringLiteral("Allow previews"), {}, QStringLiteral("eye"), false, toggle));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        before->setFocus();
        QTRY_VERIFY(before->hasFocus());

        // The switch is 44 by 28.
        QCOMPARE(toggle->size(), QSize(44, 28));
        const int middle = toggle->height() / 2;
        // Left of the knob's on place, right of its off place; the knob
        // itself covers either point at its other end.
        const QPoint left(9, middle), right(35, middle);
        // Off: the track right of the knob is the hairline colour, and the white knob covers x =
        // 9.
        QCOMPARE(pixelAt(*toggle, right), resolved(Palette::hairline));
        QCOMPARE(pixelAt(*toggle, left), resolved(Palette::white));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(toggle);
        QVERIFY(accessible);
        // The desktop's accessibility bus reads a checkable button as a plain
        // push button; a check box carries on and off.
        QCOMPARE(accessible->role(), QAccessible::CheckBox);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Allow previews"));
        QVERIFY(accessible->state().checkable);
        QVERIFY(!accessible->state().checked);
        QVERIFY(accessible->state().focusable);

        const auto flip = [&] {
            if (how == QLatin1String("click left")) {
                // (1, 1) is the very corner, which must flip the switch just as its middle does.
                QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(1, 1));
            } else if (how == QLatin1String("click right")) {
                QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(toggle->width() - 2, toggle->height() - 2));
            } else if (how == QLatin1String("space")) {
                // Tab is sent only when the switch is not already focused, so the second flip
                // reuses the focus from the first.
                if (!toggle->hasFocus()) {
                    QTest::keyClick(before, Qt::Key_Tab);
                    QVERIFY(toggle->hasFocus());
                }
                QTest::keyClick(toggle, Qt::Key_Space);
            } else {
                QVERIFY(accessible->actionInterface());
                QVERIFY(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
                // The screen reader's toggle action must flip the switch and emit clicked, like a
                // click.
                accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
            }
        };
        // The spy is attached after setup, so it counts only the presses made by flip.
        QSignalSpy clicked(toggle, &ToggleSwitch::clicked);
        flip();
        QCOMPARE(clicked.size(), 1);
        QVERIFY(toggle->isChecked());
        QVERIFY(accessible->state().checked);
        // Right after the flip the knob has not yet reached the far end, so it slides rather than
        // jumping. QTRY then waits for it to get there.
        QVERIFY(toggle->knobPosition() < 1.0);
        QTRY_COMPARE(toggle->knobPosition(), 1.0);
        // On: the track at x = 9 is the accent and the knob now covers x = 35.
        QCOMPARE(pixelAt(*toggle, left), resolved(Palette::accent));
        QCOMPARE(pixelAt(*toggle, right), resolved(Palette::white));
        // Reached by Tab, it wears the focus ring; a click gives it none.
        const QColor ring = pixelAt(*toggle, QPoint(1, middle));
        const QColor accent = resolved(Palette::accent);
        const bool ringed = qAbs(ring.red() - accent.red()) <= 3 && qAbs(ring.green() - accent.green()) <= 3
                            && qAbs(ring.blue() - accent.blue()) <= 3;
        // A ring within 3 levels of the accent must show at x = 1 only when the switch was reached
        // by Tab, that is in the Space rows.
        QCOMPARE(ringed, how == QLatin1String("space"));

        flip();
        QCOMPARE(clicked.size(), 2);
        QVERIFY(!toggle->isChecked());
        QVERIFY(!accessible->state().checked);
        // Turning it off also animates: the knob has not yet reached 0 right after the flip.
        QVERIFY(toggle->knobPosition() > 0.0);
        QTRY_COMPARE(toggle->knobPosition(), 0.0);
        QCOMPARE(pixelAt(*toggle, right), resolved(Palette::hairline));
    }

    // While busy (its change being carried out) a switch keeps the keyboard
    // focus and stays enabled, says so to screen readers, and takes no
    // press of any kind; afterwards it turns again.
    void busyToggleSwitchTakesNoPresses_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("click") << "click";
        QTest::newRow("Space") << "space";
        QTest::newRow("screen reader's toggle") << "accessible";
    }
    void busyToggleSwitchTakesNoPresses()
    {
        QFETCH(QString, how);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *toggle = new ToggleSwitch(QStringLiteral("Open at login"));
        auto *after = new QLineEdit;
        layout->addWidget(toggle);
        layout->addWidget(after);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        // TabFocusReason gives the focus as the keyboard would. The test then checks that being
        // busy does not take it away.
        toggle->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(toggle->hasFocus());
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(toggle);
        QSignalSpy clicked(toggle, &ToggleSwitch::clicked);
        const auto press = [&] {
            if (how == u"click")
                QTest::mouseClick(toggle, Qt::LeftButton);
            else if (how == u"space")
                QTest::keyClick(toggle, Qt::Key_Space);
            else
                accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        };

        toggle->setBusy(true);
        QVERIFY(toggle->isBusy());
        QVERIFY(accessible->state().busy);
        // Two presses while busy both emit nothing and leave the switch unchecked.
        press();
        press();
        QCOMPARE(clicked.size(), 0);
        QVERIFY(!toggle->isChecked());
        QVERIFY(toggle->isEnabled());
        QVERIFY(toggle->hasFocus());

        toggle->setBusy(false);
        QVERIFY(!accessible->state().busy);
        // Once no longer busy, a single press flips it and emits clicked once.
        press();
        QCOMPARE(clicked.size(), 1);
        QVERIFY(toggle->isChecked());
        QVERIFY(toggle->hasFocus());
    }

    // Set before it is shown, a switch starts at its end; one that goes
    // while its knob slides takes its animation with it.
    void toggleSwitchSetOrGoneWhileHidden()
    {
        ToggleSwitch set;
        set.setChecked(true);
        // A switch checked before it is shown puts its knob at the end at once, with no slide.
        QCOMPARE(set.knobPosition(), 1.0);

        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *going = new ToggleSwitch;
        auto *staying = new ToggleSwitch;
        layout->addWidget(going);
        layout->addWidget(staying);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        going->click();
        staying->click();
        // going is deleted while its knob is still sliding. staying must still finish its own
        // slide afterwards.
        delete going;
        QTRY_COMPARE(staying->knobPosition(), 1.0);
        staying->click();
        // Hiding the window mid-slide must not stop the animation from reaching 0.
        window.hide();
        QTRY_COMPARE(staying->knobPosition(), 0.0);
    }

    // The room of a revealed widget, with its gap, grows and shrinks with it
    // (what follows moves along), while the widget fades and slides from its
    // top edge; gone, it takes no room and is hidden.
    void topEdgeReveal()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto *above = new Block(200, 20);
        auto *content = new Block(200, 40);
        // The room is the 40-high content plus an 18 gap, 58 in all, so the block below starts at
        // 20 + 58 = 78.
        auto *reveal = new TopEdgeReveal(content, 18, 200);
        auto *below = new Block(200, 30);
        layout->addWidget(above);
        layout->addWidget(reveal);
        layout->addWidget(below);
        layout->addStretch(1);
        window.resize(200, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(reveal->progress(), 1.0);
        QCOMPARE(reveal->height(), 58);
        QCOMPARE(content->geometry(), QRect(0, 0, 200, 40));
        QCOMPARE(below->y(), 78);

        reveal->setShown(false);
        // It leaves from where it stands rather than vanishing, its room too.
        QCOMPARE(reveal->progress(), 1.0);
        QVERIFY(content->isVisible());
        // The size hint still reports 58 at the start of the leave, so nothing jumps.
        QCOMPARE(reveal->sizeHint().height(), 58);
        QTRY_VERIFY(reveal->progress() < 1.0);
        // Caught on its way (a slow machine may see only its end): faded,
        // moved up and its room shrunk, all by as much.
        if (const qreal progress = reveal->progress(); progress > 0) {
            // The content carries an opacity effect that tracks the progress.
            auto *fade = static_cast<QGraphicsOpacityEffect *>(content->graphicsEffect());
            QVERIFY(fade->isEnabled());
            QCOMPARE(fade->opacity(), progress);
            // The content's offset, its opacity and the room's height all follow one progress
            // value. For example at 0.5 the opacity is 0.5, the content sits at y = -20 and the
            // room is 29 high.
            QCOMPARE(content->y(), int(std::lround(-(1 - progress) * 40)));
            QCOMPARE(reveal->sizeHint().height(), int(std::lround(progress * 58)));
        }
        QTRY_COMPARE(reveal->progress(), 0.0);
        QVERIFY(!content->isVisible());
        // Once fully gone, the block below moves up to sit directly under the first block, at 20.
        QTRY_COMPARE(below->y(), 20);
        QCOMPARE(reveal->height(), 0);

        reveal->setShown(true);
        // It comes from above its room, which has no height yet.
        QVERIFY(content->isVisible());
        // The content's bottom is above 0, so it starts fully above its zero-height room and
        // slides down into it.
        QVERIFY(content->geometry().bottom() < 0);
        QCOMPARE(reveal->progress(), 0.0);
        QCOMPARE(reveal->sizeHint().height(), 0);
        QTRY_COMPARE(reveal->progress(), 1.0);
        QTRY_COMPARE(below->y(), 78);
        QCOMPARE(content->geometry(), QRect(0, 0, 200, 40));
        // Standing still, it is drawn without the fade.
        QVERIFY(!content->graphicsEffect()->isEnabled());

        // Turned back on its way out, it comes back whole.
        reveal->setShown(false);
        QTRY_VERIFY(reveal->progress() < 1.0);
        reveal->setShown(true);
        QVERIFY(content->isVisible());
        QTRY_COMPARE(reveal->progress(), 1.0);
        QCOMPARE(content->geometry(), QRect(0, 0, 200, 40));
        // Hidden on its way, it still ends.
        reveal->setShown(false);
        // The window is hidden mid-leave, and the reveal must still reach 0 and hide the content.
        window.hide();
        QTRY_COMPARE(reveal->progress(), 0.0);
        QVERIFY(content->isHidden());
    }

    // The tile's symbol is 0.42 of its size and its corner radius is 0.28 of it. For example 40
    // gives 16.8 and 11.2, and 28 gives 11.76 and 7.84.
    void tileGeometry_data()
    {
        QTest::addColumn<qreal>("size");
        QTest::addColumn<qreal>("symbol");
        QTest::addColumn<qreal>("radius");
        QTest::newRow("40") << 40.0 << 16.8 << 11.2;
        QTest::newRow("28") << 28.0 << 11.76 << 7.84;
    }

    void tileGeometry()
    {
        QFETCH(qreal, size);
        QFETCH(qreal, symbol);
        QFETCH(qreal, radius);
        SymbolTile tile(QStringLiteral("lock.fill"), Palette::accent, Palette::accentSoft, size);
        QCOMPARE(tile.size(), QSize(int(size), int(size)));
        // qFuzzyCompare absorbs floating-point error in products such as 28 × 0.42.
        QVERIFY(qFuzzyCompare(tile.symbolSize(), symbol));
        QVERIFY(qFuzzyCompare(tile.cornerRadius(), radius));
        VaultIcon icon(QStringLiteral("lock.fill"), VaultColor::blue, 44);
        // The 44 icon asks for a symbol of 22.88, which is 0.52 of its size, and a radius of
        // 12.32, which is 0.28 of it.
        QVERIFY(qFuzzyCompare(icon.symbolSize(), 22.88));
        QVERIFY(qFuzzyCompare(icon.cornerRadius(), 12.32));
    }

    void accessibility()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        // A separator dot and a plain painted badge, marked as decoration.
        auto *dot = new StyledLabel(QStringLiteral("·"), QFont(), Palette::inkSecondary);
        // markDecorative works on a plain label and on a bare QWidget alike.
        markDecorative(dot);
        auto *badge = new QWidget;
        badge->setFixedSize(20, 20);
        markDecorative(badge);
        auto *text = new StyledLabel(QStringLiteral("AES-256"), QFont(), Palette::inkSecondary);
        QList<QWidget *> decorative = {new SymbolView(QStringLiteral("key"), 13, Palette::ink),
                                       new SymbolTile(QStringLiteral("key"), Palette::accent, Palette::accentSoft, 40),
                                       new VaultIcon(QStringLiteral("key"), VaultColor::blue, 40), dot, badge};
        layout->addWidget(text);
        auto *button = new IconButton(QStringLiteral("gearshape"), QStringLiteral("Settings"));
        // This row has a label and a detail but no trailing control.
        auto *row = new SettingRow(QStringLiteral("Allow previews"), QStringLiteral("Drawn in memory."), QStringLiteral("eye"), false, nullptr);
        auto *password = new ThemedSecureField(QStringLiteral("Password"));
        for (QWidget *widget : decorative)
            layout->addWidget(widget);
        layout->addWidget(button);
        layout->addWidget(row);
        layout->addWidget(password);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (QWidget *widget : decorative) {
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
            // Each decorative widget must report the invisible state and an empty name. A failure
            // names the class concerned.
            QVERIFY2(accessible->state().invisible, widget->metaObject()->className());
            QCOMPARE(accessible->text(QAccessible::Name), QString());
        }
        QVERIFY(!QAccessible::queryAccessibleInterface(text)->state().invisible);
        QCOMPARE(QAccessible::queryAccessibleInterface(text)->text(QAccessible::Name), QStringLiteral("AES-256"));
        QAccessibleInterface *settings = QAccessible::queryAccessibleInterface(button);
        QVERIFY(!settings->state().invisible);
        QCOMPARE(settings->text(QAccessible::Name), QStringLiteral("Settings"));
        // A row with a label and a detail is read as one.
        QCOMPARE(QAccessible::queryAccessibleInterface(row)->text(QAccessible::Name), QStringLiteral("Allow previews, Drawn in memory."));
        // The name set on the inner line edit is the one a screen reader reads, and the field
        // still hides what is typed.
        password->lineEdit()->setAccessibleName(QStringLiteral("Vault password"));
        QCOMPARE(QAccessible::queryAccessibleInterface(password->lineEdit())->text(QAccessible::Name), QStringLiteral("Vault password"));
        QCOMPARE(password->lineEdit()->echoMode(), QLineEdit::Password);
    }

    void busyIndicatorTurnsOnlyWhileShown()
    {
        QWidget window;
        auto *busy = new BusyIndicator(16, &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The indicator spins as soon as its window is shown.
        QVERIFY(busy->isSpinning());
        const QImage first = busy->grab().toImage();
        // Some later frame must differ from the first grab, which shows the drawing actually
        // moves.
        QTRY_VERIFY(busy->grab().toImage() != first);
        busy->hide();
        QVERIFY(!busy->isSpinning());
    }

    // QTest pairs a data slot with its test by name, so this one feeds folderChooserIsQtsOwnDialog
    // below, not the slot that follows it.
    void folderChooserIsQtsOwnDialog_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("chosen") << true;
        QTest::newRow("cancelled") << false;
    }

    // Given no folder to start in, the chooser opens in the home folder.
    void folderChooserStartsAtHome()
    {
        QWidget window;
        window.show();
        DialogFolderChooser chooser(&window);
        QString shown;
        // The zero-delay timer runs once the event loop turns while the chooser's task is awaited.
        // It finds the open dialog as a child of the window, notes its folder and cancels it. If
        // no dialog is found, shown stays empty and the last comparison fails.
        QTimer::singleShot(0, &window, [&] {
            if (auto *dialog = window.findChild<QFileDialog *>()) {
                shown = dialog->directory().absolutePath();
                static_cast<QDialog *>(dialog)->done(QDialog::Rejected);
            }
        });
        // The working directory must differ from home. Otherwise a chooser that opened in the
        // working directory would pass too.
        QVERIFY(QDir::currentPath() != QDir::homePath());
        // A cancelled dialog yields an empty optional rather than a URL.
        QCOMPARE(awaitTask(chooser.chooseFolder(std::nullopt, QStringLiteral("Choose"))), std::optional<QUrl>());
        QCOMPARE(shown, QDir::homePath());
    }

    void folderChooserIsQtsOwnDialog()
    {
        QFETCH(bool, accept);
        // The temporary folder and its Vaults subfolder are removed when dir goes out of scope.
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Vaults")));
        QWidget window;
        window.show();
        DialogFolderChooser chooser(&window);
        QString acceptLabel;
        bool nonNative = false, folders = false;
        // The callback records the dialog's options before closing it, so the checks below run
        // only after the task has finished.
        QTimer::singleShot(0, &window, [&] {
            auto *dialog = window.findChild<QFileDialog *>();
            if (!dialog)
                return;
            nonNative = dialog->testOption(QFileDialog::DontUseNativeDialog);
            folders = dialog->fileMode() == QFileDialog::Directory;
            acceptLabel = dialog->labelText(QFileDialog::Accept);
            if (accept) {
                // The Vaults folder is selected so that accepting returns its URL.
                dialog->selectUrl(QUrl::fromLocalFile(dir.filePath(QStringLiteral("Vaults"))));
                static_cast<QDialog *>(dialog)->done(QDialog::Accepted);
            } else {
                static_cast<QDialog *>(dialog)->done(QDialog::Rejected);
            }
        });
        const std::optional<QUrl> chosen = awaitTask(chooser.chooseFolder(QUrl::fromLocalFile(dir.path()), QStringLiteral("Choose")));
        QCOMPARE(acceptLabel, QStringLiteral("Choose"));
        QVERIFY(nonNative);
        QVERIFY(folders);
        if (accept)
            QCOMPARE(chosen, std::optional<QUrl>(QUrl::fromLocalFile(dir.filePath(QStringLiteral("Vaults")))));
        else
            QCOMPARE(chosen, std::optional<QUrl>());
    }

    void vaultAppearancePicker()
    {
        VaultAppearancePicker picker(QStringLiteral("lock.shield"), VaultColor::blue);
        picker.show();
        QVERIFY(QTest::qWaitForWindowExposed(&picker));
        const QList<QAbstractButton *> symbols = picker.symbolButtons();
        // The stride between tiles is 40, which is the 34-wide tile plus the 6-pixel gap. The
        // ninth tile (index 8) ends the first row and the tenth starts the second.
        QCOMPARE(symbols.size(), 18);
        // Two rows of nine, 34 wide, 6 apart.
        QCOMPARE(symbols[8]->y(), symbols[0]->y());
        QCOMPARE(symbols[9]->y(), symbols[0]->y() + 40);
        QCOMPARE(symbols[1]->x() - symbols[0]->x(), 40);
        QCOMPARE(picker.colorButtons().size(), 9);
        QCOMPARE(picker.colorButtons()[3]->accessibleName(), QStringLiteral("Red"));

        QSignalSpy symbolChanged(&picker, &VaultAppearancePicker::symbolChanged);
        // The tile is found through the static symbol list, so the test holds whatever order the
        // symbols have.
        QAbstractButton *heart = symbols[VaultAppearancePicker::symbols().indexOf(QStringLiteral("heart.fill"))];
        QTest::mouseClick(heart, Qt::LeftButton);
        QCOMPARE(picker.symbol(), QStringLiteral("heart.fill"));
        QCOMPARE(symbolChanged.size(), 1);
        QVERIFY(heart->isChecked());
        QVERIFY(!symbols[0]->isChecked());
        // The chosen tile is filled with the vault colour at (17, 3), near its top centre. The
        // others keep the field fill.
        QCOMPARE(pixelAt(*heart, QPoint(17, 3)), resolved(Palette::vaultColor(VaultColor::blue)));
        QCOMPARE(pixelAt(*symbols[0], QPoint(17, 3)), resolved(Palette::fieldFill));

        // (14, 14) is near the swatch's centre. Choosing the second colour also recolours the
        // already chosen symbol tile.
        QTest::mouseClick(picker.colorButtons()[1], Qt::LeftButton, {}, QPoint(14, 14));
        QCOMPARE(picker.color(), VaultColor::purple);
        QCOMPARE(pixelAt(*heart, QPoint(17, 3)), resolved(Palette::vaultColor(VaultColor::purple)));
        // The corner of a swatch is outside its circle and takes no click.
        QTest::mouseClick(picker.colorButtons()[2], Qt::LeftButton, {}, QPoint(1, 1));
        QCOMPARE(picker.color(), VaultColor::purple);
    }

    // A symbol choice is read out and shown in words, not by its identifier;
    // each name is its own.
    void symbolChoicesAreNamedInWords_data()
    {
        // Each row pairs a symbol identifier with the words it must be read and shown as.
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("name");
        QTest::addRow("shield") << "lock.shield" << "Shield";
        QTest::addRow("bank") << "building.columns.fill" << "Bank";
        QTest::addRow("first aid") << "cross.case.fill" << "First Aid";
        QTest::addRow("credit card") << "creditcard.fill" << "Credit Card";
        QTest::addRow("music") << "music.note" << "Music";
    }
    void symbolChoicesAreNamedInWords()
    {
        QFETCH(QString, symbol);
        QFETCH(QString, name);
        VaultAppearancePicker picker(QStringLiteral("lock.shield"), VaultColor::blue);
        const QList<QAbstractButton *> choices = picker.symbolButtons();
        // There is one button per symbol in the static list, so the index into that list finds the
        // matching button.
        QCOMPARE(choices.size(), VaultAppearancePicker::symbols().size());
        QAbstractButton *choice = choices.at(VaultAppearancePicker::symbols().indexOf(symbol));
        QCOMPARE(choice->accessibleName(), name);
        QCOMPARE(choice->toolTip(), name);
        QCOMPARE(QAccessible::queryAccessibleInterface(choice)->text(QAccessible::Name), name);

        QSet<QString> names;
        for (QAbstractButton *each : choices) {
            const QString said = each->accessibleName();
            // Every name must be non-empty and contain no dot, and its tooltip must repeat it.
            QVERIFY2(!said.isEmpty() && !said.contains(QLatin1Char('.')), qPrintable(said));
            QCOMPARE(each->toolTip(), said);
            names.insert(said);
        }
        // A set keeps one copy of each name, so equal sizes mean no two buttons share a name.
        QCOMPARE(names.size(), choices.size());
    }

    // A choice of several reads as a radio button, checked when chosen, and
    // presses as a button does; a switch stays a check box. Fault: they all
    // read as check boxes.
    void choicesReadAsRadioButtons_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("size chips") << "chips";
        QTest::newRow("colour swatches") << "colours";
        QTest::newRow("symbol tiles") << "symbols";
    }
    void choicesReadAsRadioButtons()
    {
        QFETCH(QString, kind);
        // The plain ints convert to QVariant values, and 2 makes the second chip the chosen one.
        ChipPicker chips({1, 2, 3}, [](const QVariant &value) { return QStringLiteral("%1 GB").arg(value.toInt()); });
        chips.setSelection(2);
        VaultAppearancePicker picker(QStringLiteral("lock.shield"), VaultColor::blue);
        // "chips" tests the chips, "colours" the swatches, and any other kind the symbol tiles.
        const QList<QAbstractButton *> buttons = kind == u"chips"     ? chips.chips()
                                                 : kind == u"colours" ? picker.colorButtons()
                                                                      : picker.symbolButtons();
        QWidget *shown = kind == u"chips" ? static_cast<QWidget *>(&chips) : &picker;
        shown->show();
        QVERIFY(QTest::qWaitForWindowExposed(shown));
        int checked = 0;
        for (QAbstractButton *button : buttons) {
            QAccessibleInterface *read = QAccessible::queryAccessibleInterface(button);
            QCOMPARE(read->role(), QAccessible::RadioButton);
            QCOMPARE(bool(read->state().checked), button->isChecked());
            // The checked flag counts as 0 or 1, so the total must be exactly one chosen button
            // per group.
            checked += read->state().checked;
        }
        QCOMPARE(checked, 1);
        QAccessibleActionInterface *press = QAccessible::queryAccessibleInterface(buttons.last())->actionInterface();
        QVERIFY(press);
        // The press action on the last button must choose it, as a click would.
        press->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(buttons.last()->isChecked());
        QVERIFY(QAccessible::queryAccessibleInterface(buttons.last())->state().checked);
        // The switch is parented to the shown widget, which deletes it.
        QCOMPARE(QAccessible::queryAccessibleInterface(new ToggleSwitch(QStringLiteral("On"), shown))->role(),
                 QAccessible::CheckBox);
    }

    // A window's frame fitted into its screen's room: as it was where it
    // fits, moved back where it went off, made smaller where it is larger,
    // never below its minimum (then from the room's top-left corner).
    void windowsFitTheirScreen_data()
    {
        // The room is 1366 by 768. Some worked cases: 300 + 600 = 900 overruns 768, so y moves
        // back to 168. 1200 + 400 = 1600 overruns 1366, so x becomes 966, and y = -40 becomes 0. A
        // height of 830 or 781 shrinks to 768. A minimum height of 800 keeps 800 at y = 0. A
        // minimum of 1400 by 900 exceeds the room both ways, so the window goes to (0, 0) at its
        // minimum size.
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<QRect>("fitted");
        const QSize none(0, 0);
        QTest::newRow("fits") << QRect(100, 50, 800, 600) << none << QRect(100, 50, 800, 600);
        QTest::newRow("grown off the bottom") << QRect(100, 300, 520, 830) << none << QRect(100, 0, 520, 768);
        QTest::newRow("off the bottom") << QRect(100, 300, 520, 600) << none << QRect(100, 168, 520, 600);
        QTest::newRow("off the right and the top") << QRect(1200, -40, 400, 300) << none << QRect(966, 0, 400, 300);
        QTest::newRow("taller than the screen") << QRect(0, 0, 1080, 781) << QSize(820, 630) << QRect(0, 0, 1080, 768);
        QTest::newRow("not below its minimum") << QRect(300, 200, 1000, 900) << QSize(1000, 800)
                                               << QRect(300, 0, 1000, 800);
        QTest::newRow("larger than the screen at its smallest") << QRect(500, 500, 1500, 900) << QSize(1400, 900)
                                                                << QRect(0, 0, 1400, 900);
    }
    void windowsFitTheirScreen()
    {
        QFETCH(QRect, frame);
        QFETCH(QSize, minimum);
        QFETCH(QRect, fitted);
        QCOMPARE(fittedInto(frame, QRect(0, 0, 1366, 768), minimum), fitted);
        // Anywhere on the desktop alike.
        QCOMPARE(fittedInto(frame.translated(1366, 0), QRect(1366, 0, 1366, 768), minimum), fitted.translated(1366, 0));
    }

    // A shown window that grew off its screen is moved back onto it and,
    // where it can be, made as small as the screen.
    void aShownWindowIsKeptOnItsScreen()
    {
        QWidget window;
        // The room is the part of the window's screen left free for windows.
        const QRect room = window.screen()->availableGeometry();
        window.setMinimumSize(200, 150);
        window.resize(300, 200);
        window.move(room.topLeft() + QPoint(40, 30));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // A window that already fits keeps its frame position and size.
        keepOnScreen(window);
        QCOMPARE(window.frameGeometry().topLeft(), room.topLeft() + QPoint(40, 30));
        QCOMPARE(window.size(), QSize(300, 200));

        window.resize(300, room.height() + 100);
        keepOnScreen(window);
        // QTRY waits because the window system applies the new geometry asynchronously. The frame,
        // which includes the decorations, must end exactly as tall as the room.
        QTRY_VERIFY(room.contains(window.frameGeometry()));
        QCOMPARE(window.frameGeometry().height(), room.height());

        window.resize(300, 200);
        // Moved so that it overhangs the bottom-right corner, the window is moved back inside with
        // its size kept.
        window.move(room.right() - 100, room.bottom() - 50);
        keepOnScreen(window);
        QTRY_VERIFY(room.contains(window.frameGeometry()));
        QCOMPARE(window.size(), QSize(300, 200));
    }
};

QTEST_MAIN(tst_Components)
#include "tst_Components.moc"
