/*
 * Checks that Symbols draws every name the screens and the vault picker use with artwork of its
 * own, tinted in the requested colour. It also checks that unknown names, and theme icons missing
 * from the theme folder, fall back to one generic drawing. draw renders a symbol at size 24 into a
 * transparent 32 by 32 image, and visiblePixels counts covered pixels while testing that the
 * opaque ones match the tint. Theme icons are found under Symbols::themeFolder(), while the
 * project's own symbols have resource paths beginning ":/". One test points the folder at a
 * missing path and restores it through a scope guard. cleanup returns the shared appearance to
 * light after each test function.
 */
#include "design/Appearance.h"
#include "design/Palette.h"
#include "design/Symbols.h"
#include "design/VaultAppearancePicker.h"

#include <QPainter>
#include <QTest>

namespace {
// Every symbol name the screens use, vault symbols of the registry included.
const QStringList usedNames = {
    "archivebox.fill", "arrow.down.circle.fill", "arrow.down.doc", "arrow.up.left.and.arrow.down.right",
    "briefcase.fill", "building.columns.fill", "chart.bar", "checkmark.circle.fill", "chevron.left",
    "chevron.right", "circle.dashed", "circle.lefthalf.filled", "creditcard.fill", "cross.case.fill", "doc",
    "doc.on.doc", "doc.text.fill", "ellipsis", "exclamationmark.circle.fill", "exclamationmark.triangle",
    "exclamationmark.triangle.fill", "externaldrive", "externaldrive.badge.questionmark", "eye", "film.fill",
    "folder", "folder.badge.plus", "folder.fill", "gearshape", "graduationcap.fill", "hand.raised.fill",
    "heart.fill", "house.fill", "icloud", "info.circle", "info.circle.fill", "internaldrive", "key", "key.fill",
    "list.bullet", "lock", "lock.display", "lock.fill", "lock.open", "lock.shield", "lock.shield.fill",
    "magnifyingglass", "minus.circle", "moon", "music.note", "person.2", "person.fill", "photo.fill", "plus",
    "power", "questionmark.circle.fill", "rectangle.grid.1x2", "slider.horizontal.3", "square.and.arrow.down",
    "square.grid.2x2", "star.fill", "timer", "touchid", "trash", "wifi.slash", "xmark", "xmark.app",
};

QImage draw(const QString &name, const QColor &colour)
{
    // Filled with transparency first, so any pixel the symbol leaves untouched has alpha 0 and is
    // not counted.
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // A 24-unit symbol in a 32-pixel square leaves a margin for antialiased edges.
    Symbols::paint(painter, image.rect(), name, colour, 24);
    return image;
}

// Pixels with any coverage, and whether all of them carry `colour`.
int visiblePixels(const QImage &image, const QColor &colour, bool *allTinted)
{
    int count = 0;
    *allTinted = true;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Any alpha above 0 counts as visible, including faint edge pixels.
            if (pixel.alpha() == 0)
                continue;
            ++count;
            // Only pixels more than half opaque must match the tint, each channel within 2.
            // Fainter edge pixels are counted but not checked.
            if (pixel.alpha() > 128 && (qAbs(pixel.red() - colour.red()) > 2 || qAbs(pixel.green() - colour.green()) > 2
                                        || qAbs(pixel.blue() - colour.blue()) > 2))
                *allTinted = false;
        }
    return count;
}
} // namespace

class tst_Symbols : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each test function, undoing the dark appearance the symbol test leaves set.
    void cleanup() { Appearance::shared().setDark(false); }

    void everyUsedNameDrawsTintedPixelsInBothAppearances_data()
    {
        QTest::addColumn<QString>("name");
        // Picker symbols are added only when absent from the screen list, so each name gets
        // exactly one row.
        QStringList names = usedNames;
        for (const QString &name : VaultAppearancePicker::symbols())
            if (!names.contains(name))
                names.append(name);
        for (const QString &name : names)
            QTest::newRow(qPrintable(name)) << name;
    }

    void everyUsedNameDrawsTintedPixelsInBothAppearances()
    {
        QFETCH(QString, name);
        // isKnown must be true: the name has a drawing of its own, not the fallback.
        QVERIFY2(Symbols::isKnown(name), "no drawing of its own");
        // The path for a made-up name is the generic fallback's path, so any name resolving there
        // is reported.
        QVERIFY2(Symbols::filePath(name) != Symbols::filePath(QStringLiteral("no.such.symbol")), "falls back to generic");
        for (bool dark : {false, true}) {
            Appearance::shared().setDark(dark);
            // The tint is resolved again for each appearance, so both rounds check a different ink
            // colour.
            const QColor colour = resolved(Palette::ink);
            bool tinted = false;
            // Over 40 covered pixels out of 1024, in both appearances.
            const int pixels = visiblePixels(draw(name, colour), colour, &tinted);
            // A 24-pixel symbol covers a good part of its square.
            QVERIFY2(pixels > 40, qPrintable(QStringLiteral("%1 visible pixels").arg(pixels)));
            QVERIFY2(tinted, "a pixel is not in the tint");
        }
    }

    void unknownNameDrawsTheGenericSymbol()
    {
        bool tinted = false;
        // An unknown name must still draw visible, fully tinted pixels, not an empty image.
        const QImage unknown = draw(QStringLiteral("no.such.symbol"), Qt::red);
        QVERIFY(visiblePixels(unknown, Qt::red, &tinted) > 40);
        QVERIFY(tinted);
        // Two different unknown names give identical images, so both draw the same generic symbol.
        QCOMPARE(unknown, draw(QStringLiteral("another.unknown"), Qt::red));
        QVERIFY(unknown != draw(QStringLiteral("lock.fill"), Qt::red));
    }

    void aThemeWithoutTheIconDrawsTheGenericSymbol()
    {
        // The current theme folder is saved first. The guard restores it on every return,
        // including an early return from a failed QCOMPARE.
        const QString pinned = Symbols::themeFolder();
        auto restore = qScopeGuard([&] { Symbols::setThemeFolder(pinned); });
        // Drawn while the real theme folder is still set, for comparison after the folder changes.
        const QImage before = draw(QStringLiteral("trash"), Qt::red);
        Symbols::setThemeFolder(QStringLiteral("/nonexistent/theme"));
        const QImage generic = draw(QStringLiteral("no.such.symbol"), Qt::red);
        // With a folder that does not exist, a theme icon draws exactly the generic symbol.
        QCOMPARE(draw(QStringLiteral("trash"), Qt::red), generic);
        QVERIFY(before != generic);
        // Our own symbols do not depend on the theme.
        QVERIFY(draw(QStringLiteral("chart.bar"), Qt::red) != generic);
    }

    void theThemeIsReadByPath()
    {
        // Theme icons resolve under the theme folder, and the project's own symbols under the
        // resource root ":/".
        QVERIFY(Symbols::filePath(QStringLiteral("trash")).startsWith(Symbols::themeFolder()));
        QVERIFY(Symbols::filePath(QStringLiteral("chart.bar")).startsWith(QStringLiteral(":/")));
    }
};

QTEST_MAIN(tst_Symbols)
#include "tst_Symbols.moc"
