/*
 * Checks that each named design colour resolves to a fixed light and dark value. It also checks
 * that the Qt palette built for each appearance keeps selected text and links at 4.5:1 contrast,
 * and that switching the shared Appearance repaints live widgets. init sets the shared appearance
 * back to light before every test function, so each test starts from the light values and may
 * switch to dark freely. The switching test installs the application style and shows a window of
 * mixed widgets. It then compares grabbed pixels and palette roles before and after setDark(true),
 * while a QSignalSpy counts Appearance::changed emissions.
 */
#include "design/Appearance.h"
#include "design/Card.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/SymbolView.h"
#include "support/Contrast.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

namespace {
// Counts the palette changes a widget receives.
class PaletteWatcher : public QWidget
{
public:
    // Grows only on QEvent::PaletteChange. The switching test compares it with a value read just
    // before the switch, so its starting count does not matter.
    int changes = 0;

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::PaletteChange)
            ++changes;
        // Passing every event on keeps the normal QWidget handling; the watcher only counts.
        return QWidget::event(event);
    }
};

// Grabs the widget as it is drawn now and reads one pixel in the widget's own coordinates. For the
// 100 by 60 card, (50, 30) is its centre.
QColor pixelAt(QWidget &widget, QPoint point)
{
    return widget.grab().toImage().pixelColor(point);
}
} // namespace

class tst_Palette : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function, so a dark appearance set by one test never carries over into
    // the next.
    void init() { Appearance::shared().setDark(false); }

    // Each row pairs a colour constant with its expected light and dark names, in the lower-case
    // "#rrggbb" form that QColor::name() gives.
    void paletteColours_data()
    {
        QTest::addColumn<AppearanceColor>("colour");
        QTest::addColumn<QString>("light");
        QTest::addColumn<QString>("dark");
        QTest::newRow("canvas") << Palette::canvas << "#f6f4ef" << "#15171b";
        QTest::newRow("surface") << Palette::surface << "#ffffff" << "#1e2126";
        QTest::newRow("fieldFill") << Palette::fieldFill << "#fbfaf7" << "#23262c";
        QTest::newRow("ink") << Palette::ink << "#1f2430" << "#edebe6";
        QTest::newRow("inkSecondary") << Palette::inkSecondary << "#636b78" << "#9ba2ad";
        QTest::newRow("hairline") << Palette::hairline << "#e6e2da" << "#2f333a";
        QTest::newRow("pressedFill") << Palette::pressedFill << "#efebe3" << "#292d34";
        QTest::newRow("accent") << Palette::accent << "#4e7a5b" << "#6fa07d";
        QTest::newRow("accentSoft") << Palette::accentSoft << "#e3ece5" << "#24322a";
        QTest::newRow("info") << Palette::info << "#7ba3c9" << "#86aed3";
        QTest::newRow("infoSoft") << Palette::infoSoft << "#e6eef6" << "#222c37";
        QTest::newRow("alert") << Palette::alert << "#b4553a" << "#d27459";
        QTest::newRow("alertSoft") << Palette::alertSoft << "#f6e5df" << "#3a2620";
        QTest::newRow("fair strength") << Palette::strengthColor(2) << "#c0803a" << "#d89a57";
        QTest::newRow("weak strength") << Palette::strengthColor(1) << "#b4553a" << "#d27459";
        // A strength outside the known range expects the same pair as strength 1, which is also
        // the alert pair.
        QTest::newRow("strength out of range") << Palette::strengthColor(7) << "#b4553a" << "#d27459";
        QTest::newRow("teal vault") << Palette::vaultColor(VaultColor::teal) << "#3f8484" << "#5fa3a2";
        // The green vault colour expects exactly the accent pair.
        QTest::newRow("green vault is accent") << Palette::vaultColor(VaultColor::green) << "#4e7a5b" << "#6fa07d";
    }

    // resolved() reads the shared appearance at each call, so the same constant is resolved again
    // after setDark(true) rather than reused.
    void paletteColours()
    {
        QFETCH(AppearanceColor, colour);
        QFETCH(QString, light);
        QFETCH(QString, dark);
        // The same constant gives the other value once the appearance changes.
        QCOMPARE(resolved(colour).name(), light);
        // name() drops alpha, so full opacity is checked on its own.
        QCOMPARE(resolved(colour).alpha(), 255);
        Appearance::shared().setDark(true);
        QCOMPARE(resolved(colour).name(), dark);
        // The last check passes a Match value explicitly, so it does not depend on the dark
        // appearance still set here.
        QCOMPARE(resolved(colour).alpha(), 255);
        // An appearance that matches neither draws the light value.
        QCOMPARE(resolved(colour, AppearanceColor::Match::neither).name(), light);
    }

    // Text on a selected row or selected text reads at 4.5:1 at least, in
    // both appearances.
    void selectedTextContrast_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // Active and Inactive groups are both checked; the Disabled group is not.
    void selectedTextContrast()
    {
        QFETCH(bool, dark);
        const QPalette palette = Appearance::palette(dark);
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            const double ratio = contrastRatio(palette.color(group, QPalette::Highlight), palette.color(group, QPalette::HighlightedText));
            // The failure message shows the measured ratio to two decimals, for example "3.87:1".
            QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1:1").arg(ratio, 0, 'f', 2)));
        }
    }

    // A link reads at 4.5:1 at least on the window and on a field, in both
    // appearances.
    void linkContrast_data() { selectedTextContrast_data(); }

    // Four pairs per appearance: Link and LinkVisited, each against Window and Base. color(role)
    // reads the palette's current colour group.
    void linkContrast()
    {
        QFETCH(bool, dark);
        const QPalette palette = Appearance::palette(dark);
        for (const QPalette::ColorRole link : {QPalette::Link, QPalette::LinkVisited})
            for (const QPalette::ColorRole behind : {QPalette::Window, QPalette::Base}) {
                const double ratio = contrastRatio(palette.color(link), palette.color(behind));
                QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1:1").arg(ratio, 0, 'f', 2)));
            }
    }

    // Compares the whole QColor rather than its name, so the canvas must match these 8-bit values
    // divided by 255 exactly, not just round to the same hex text.
    void canvasIsExact()
    {
        QCOMPARE(resolved(Palette::canvas), QColor::fromRgbF(246 / 255.f, 244 / 255.f, 239 / 255.f));
        Appearance::shared().setDark(true);
        QCOMPARE(resolved(Palette::canvas), QColor::fromRgbF(21 / 255.f, 23 / 255.f, 27 / 255.f));
    }

    void switchingRepaintsEveryKindOfWidget()
    {
        // The style is installed before any widget is built, so every widget in the window starts
        // out with it.
        Appearance::installStyle();
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *watcher = new PaletteWatcher;
        auto *card = new Card(16, 16);
        // The fixed size keeps the sampled point (50, 30) inside the card, whatever the layout
        // does.
        card->setFixedSize(100, 60);
        auto *label = new StyledLabel(QStringLiteral("Text"), QFont(), Palette::ink);
        auto *symbol = new SymbolView(QStringLiteral("lock.fill"), 40, Palette::accent);
        layout->addWidget(watcher);
        layout->addWidget(card);
        layout->addWidget(label);
        layout->addWidget(symbol);
        window.show();
        // Pixels are grabbed only after the window is exposed, when layout and first paint have
        // happened.
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // In light mode the card centre shows the surface colour and the window role holds the
        // canvas colour.
        QCOMPARE(pixelAt(*card, QPoint(50, 30)).name(), QStringLiteral("#ffffff"));
        QCOMPARE(window.palette().color(QPalette::Window).name(), QStringLiteral("#f6f4ef"));
        // The symbol's pixels are not compared with a colour; the light image is kept only to show
        // that the dark drawing differs.
        const QImage lightSymbol = symbol->grab().toImage();

        // The spy is created after the light checks, so it counts only the switches made below.
        QSignalSpy changed(&Appearance::shared(), &Appearance::changed);
        const int before = watcher->changes;
        Appearance::shared().setDark(true);
        // One emission, already there on return, so setDark emits changed synchronously.
        QCOMPARE(changed.size(), 1);
        // The application's palette change reaches every widget (Qt delivers
        // it through the event loop)...
        QTRY_COMPARE(window.palette().color(QPalette::Window).name(), QStringLiteral("#15171b"));
        // QTRY_VERIFY runs the event loop until the watcher has received at least one more
        // PaletteChange.
        QTRY_VERIFY(watcher->changes > before);
        // The Text role takes the ink colour's dark value.
        QCOMPARE(window.palette().color(QPalette::Text).name(), QStringLiteral("#edebe6"));
        // ...and what they draw resolves against the new appearance.
        QCOMPARE(pixelAt(*card, QPoint(50, 30)).name(), QStringLiteral("#1e2126"));
        // The label's WindowText also follows ink into the dark value.
        QCOMPARE(label->palette().color(QPalette::WindowText).name(), QStringLiteral("#edebe6"));
        const QImage darkSymbol = symbol->grab().toImage();
        // Only inequality is asserted; a symbol that ignored the appearance would grab the same
        // image twice.
        QVERIFY(lightSymbol != darkSymbol);

        // Setting the same appearance again changes nothing.
        Appearance::shared().setDark(true);
        // Still one emission: setting the appearance it already has emits nothing.
        QCOMPARE(changed.size(), 1);
    }
};

// QTEST_MAIN creates a QApplication, which the widget test needs.
QTEST_MAIN(tst_Palette)
#include "tst_Palette.moc"
