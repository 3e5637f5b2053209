/*
 * Exercises the file browser's grid and list views from the outside, through a ViewFixture that
 * writes files into a sandbox, lists them into a browser manager and builds views over it. Each
 * test creates its files, builds a grid with f.grid() or a list with f.table(), then drives them
 * with clicks, keys, focus changes, context menus, drag and drop events or the clipboard. The
 * checks fall on the browser's state (selection, item being renamed, preview, current folder), on
 * what reached disk, and on what the views paint or report to assistive technology. The helpers in
 * the anonymous namespace replay gesture scripts, spin the event loop, count paints and read a
 * model column. Listings that change on disk are followed by f.list() and f.settle() before
 * anything is checked.
 */
#include "ViewFixture.h"

#include "browser_views/FileContextMenu.h"
#include "browser_views/FileTableModel.h"
#include "browser_views/FileTransfer.h"
#include "browser_views/GridTileDelegate.h"
#include "browser_views/LocaleFormat.h"
#include "browser_views/RenameEditor.h"
#include "design/Appearance.h"
#include "design/Palette.h"
#include "support/Contrast.h"

#include <QAccessible>
#include <QClipboard>
#include <QHeaderView>
#include <QMimeData>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>

using namespace Qt::StringLiterals;

namespace {
// Runs a script of grid gestures: "c3" clicks row 3, "k3" Ctrl-clicks it,
// "s3" Shift-clicks it, "bg" clicks the background, "Left" "Right" "Up"
// "Down" press arrows, "A" presses Ctrl+A, "type" types a letter, "drop5"
// deletes the item of row 5 on disk and lists again.
void play(ViewFixture &f, FileGridView *grid, const QString &script)
{
    // Each step is matched against the arrow names first, then "A", "type", "bg" and "drop". Any
    // other step is read as one letter followed by a row number, so "k3" is a Ctrl-click on row 3,
    // and a letter other than k or s gives a plain click.
    const QHash<QString, Qt::Key> arrows{{"Left", Qt::Key_Left}, {"Right", Qt::Key_Right}, {"Up", Qt::Key_Up}, {"Down", Qt::Key_Down}};
    for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
        if (arrows.contains(step)) {
            // Arrows must be consumed by the grid: pressKey has to return true for each of them.
            QVERIFY(pressKey(grid, arrows.value(step)));
        } else if (step == "A") {
            QVERIFY(pressKey(grid, Qt::Key_A, Qt::ControlModifier));
        } else if (step == "type") {
            // Passing the text "f" makes this a printable key. The grid must let it pass, so
            // pressKey has to return false.
            QVERIFY(!pressKey(grid, Qt::Key_F, Qt::NoModifier, u"f"_s));
        } else if (step == "bg") {
            // The point three pixels in from the viewport's bottom-right corner serves as empty
            // background in these scripts.
            QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(grid->viewport()->width() - 3, grid->viewport()->height() - 3));
        } else if (step.startsWith("drop")) {
            // The row indexes the visible list as it stands now. The FileItem is copied out before
            // its file is removed, so its URL is still at hand.
            const FileItem gone = f.browser->visibleItems().at(step.mid(4).toInt());
            QVERIFY(QFile::remove(gone.url.toLocalFile()));
            // Listing again and settling lets the browser take in the deletion before the next
            // step, so later steps see the shorter list.
            f.list();
            f.settle();
        } else {
            // mid(1) drops the gesture letter, so "s12" gives row 12.
            const int row = step.mid(1).toInt();
            const Qt::KeyboardModifiers modifiers = step.startsWith(u'k') ? Qt::ControlModifier
                : step.startsWith(u's')                                  ? Qt::ShiftModifier
                                                                         : Qt::NoModifier;
            // The modifiers travel inside the click event itself, so the grid sees Ctrl or Shift
            // as part of the same press.
            QTest::mouseClick(grid->viewport(), Qt::LeftButton, modifiers, pointOf(grid, row));
        }
    }
}

// Lets the event loop go round a few times: a deferred layout and the paint
// it asks for each take a round of their own.
void drainEvents()
{
    // Each round posts a zero-delay timer and waits until it has fired, so everything queued ahead
    // of it has run. QTRY_VERIFY fails the test if the timer never fires.
    for (int round = 0; round < 3; ++round) {
        bool ran = false;
        QTimer::singleShot(0, [&] { ran = true; });
        QTRY_VERIFY(ran);
    }
}

// Counts the paints of a widget.
struct PaintCount : QObject {
    // Tests reset this to zero just before the step they measure.
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // Returning false lets every paint reach the widget; the filter only counts.
        return false;
    }
};

// Gives the display text of each top-level row in one column, in row order. This lets a test
// compare the list's order and cell texts in one comparison.
QStringList rowTexts(const QAbstractItemModel &model, int column)
{
    QStringList texts;
    for (int row = 0; row < model.rowCount(); ++row)
        texts.append(model.index(row, column).data().toString());
    return texts;
}
} // namespace

// Each private slot is one Qt Test function. A slot ending in _data fills a table of rows, and its
// namesake runs once per row and reads the row with QFETCH.
class tst_FileViews : public QObject
{
    Q_OBJECT

private slots:
    void gridSelection_data();
    void gridSelection();
    void gridArrowsInAnEmptyFolderAreConsumed();
    void gridColumnsFitTheWidth_data();
    void gridColumnsFitTheWidth();
    void listTypedLettersSelectNothing();
    void listTakingTheKeysSelectsItsCurrentRow_data();
    void listTakingTheKeysSelectsItsCurrentRow();
    void gridTakesFocusUnlessATextFieldHoldsIt();
    void keys_data();
    void keys();
    void enteringAFolderByKeysSelectsItsFirstItem_data();
    void enteringAFolderByKeysSelectsItsFirstItem();
    void leavingAFolderByKeysLeavesTheKeysOnIt_data();
    void leavingAFolderByKeysLeavesTheKeysOnIt();
    void itemsOpenOnDoubleClickOnly_data();
    void itemsOpenOnDoubleClickOnly();
    void returnRenamesOnlyOneVisibleSelectedItem_data();
    void returnRenamesOnlyOneVisibleSelectedItem();
    void renameCommitsOnceAndCancels_data();
    void renameCommitsOnceAndCancels();
    void renameTextSurvivesReloads_data();
    void renameTextSurvivesReloads();
    void contextMenus_data();
    void contextMenus();
    void contextMenuActions();
    void dropsLandInTheirFolderAsCopies_data();
    void dropsLandInTheirFolderAsCopies();
    void dropIntoADraggedItemIsRefused();
    void dragsCarryThePressedItemAsACopy();
    void clipboardCarriesBothFormats();
    void listSortsThroughTheBrowser();
    void listCellTexts();
    void namesShowAsPlainSafeText_data();
    void namesShowAsPlainSafeText();
    void tilesReadTheirKindAndSelection();
    void gridRowsFollowTheItemModel();
    void gridListingsRedrawOnlyWhatMoves();
    void renameFieldShowsItsSelection_data();
    void renameFieldShowsItsSelection();
    void renameFieldHasNoNameBehindIt_data();
    void renameFieldHasNoNameBehindIt();
    void listColumnsKeepTheirMinimum_data();
    void listColumnsKeepTheirMinimum();
};

// Six files f1 to f6 in three columns, and a hidden file that is not shown.
void tst_FileViews::gridSelection_data()
{
    // Each row gives a gesture script, the visible rows expected to be selected afterwards, and
    // the row the grid's anchor must name.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<int>("anchor"); // -1: none

    QTest::newRow("plain click") << "c1" << QList<int>{1} << 1;
    QTest::newRow("click replaces") << "c1 c4" << QList<int>{4} << 4;
    QTest::newRow("ctrl click adds") << "c1 k3" << QList<int>{1, 3} << 3;
    QTest::newRow("ctrl click on the only selected empties, keeps anchor") << "c1 k1" << QList<int>{} << 1;
    QTest::newRow("shift from anchor") << "c1 s4" << QList<int>{1, 2, 3, 4} << 1;
    // Trace: c1 anchors row 1, s4 selects 1 to 4, and s0 measures from row 1 again. The result is
    // 0 and 1, not 0 to 4.
    QTest::newRow("second shift measures from the same anchor") << "c1 s4 s0" << QList<int>{0, 1} << 1;
    QTest::newRow("shift without anchor selects only") << "s2" << QList<int>{2} << 2;
    // c5 anchors f6, and drop5 deletes it and lists again. s1 then has no anchor in the listing,
    // so it selects row 1 alone and row 1 becomes the anchor.
    QTest::newRow("shift with a stale anchor selects only") << "c5 drop5 s1" << QList<int>{1} << 1;
    QTest::newRow("background click empties, keeps anchor") << "c1 bg" << QList<int>{} << 1;
    // With nothing selected, Down lands on index 3, the first tile of the second line.
    QTest::newRow("down with nothing selected: fourth") << "Down" << QList<int>{3} << 3;
    QTest::newRow("right with nothing selected: first") << "Right" << QList<int>{0} << 0;
    QTest::newRow("left with nothing selected: first") << "Left" << QList<int>{0} << 0;
    QTest::newRow("up with nothing selected: first") << "Up" << QList<int>{0} << 0;
    // The steps expected here are four indexes: c0 Down gives 4, and c4 Up gives 0.
    QTest::newRow("down steps four, not one row of three") << "c0 Down" << QList<int>{4} << 4;
    QTest::newRow("up steps four") << "c4 Up" << QList<int>{0} << 0;
    // c4 Down would reach 8, past the last index 5, so the last item is selected.
    QTest::newRow("down past the end: last") << "c4 Down" << QList<int>{5} << 5;
    QTest::newRow("right at the end stays") << "c5 Right" << QList<int>{5} << 5;
    QTest::newRow("left at the start stays") << "c0 Left" << QList<int>{0} << 0;
    // c1 k3 selects rows 1 and 3. Right moves from row 1 to row 2, and row 2 replaces both.
    QTest::newRow("arrow from the first of several") << "c1 k3 Right" << QList<int>{2} << 2;
    // Ctrl+A keeps the anchor from c2 and selects the six visible files; .hidden is not among
    // them.
    QTest::newRow("ctrl+A leaves hidden items out") << "c2 A" << QList<int>{0, 1, 2, 3, 4, 5} << 2;
    // A typed letter on an untouched grid sets no anchor either.
    QTest::newRow("typed letters select nothing") << "type" << QList<int>{} << -1;
    QTest::newRow("typed letters keep the selection") << "c2 type" << QList<int>{2} << 2;
}

void tst_FileViews::gridSelection()
{
    QFETCH(QString, script);
    QFETCH(QList<int>, selected);
    QFETCH(int, anchor);

    ViewFixture f;
    // Six visible files lie on two lines of three tiles. .hidden is never listed, so visible row
    // indexes run 0 to 5.
    f.files({"f1", "f2", "f3", "f4", "f5", "f6", ".hidden"});
    auto grid = f.grid();
    const QAbstractItemModel *tiles = grid->model();
    // Together with the next check this pins down three columns: index 3 sits lower than index 0,
    // while index 2 shares its top.
    QVERIFY(grid->visualRect(tiles->index(3, 0)).top() > grid->visualRect(tiles->index(0, 0)).top()); // three columns
    QCOMPARE(grid->visualRect(tiles->index(2, 0)).top(), grid->visualRect(tiles->index(0, 0)).top());

    // URLs are captured before the script runs, so an expected anchor index past the end of a
    // shortened listing still names the item it had.
    const QList<QUrl> before = [&] {
        QList<QUrl> urls;
        for (const FileItem &item : f.browser->visibleItems())
            urls.append(item.url);
        return urls;
    }();
    play(f, grid.get(), script);

    QSet<QUrl> expected;
    for (int row : selected)
        expected.insert(f.visibleUrl(row));
    // Selections are compared as sets of URLs, so the order of selection does not matter.
    QCOMPARE(f.browser->selection(), expected);
    if (anchor < 0)
        QVERIFY(!grid->anchor());
    else
        QCOMPARE(grid->anchor(), std::optional<QUrl>(anchor < f.browser->visibleItems().size() ? f.visibleUrl(anchor) : before.at(anchor)));
}

void tst_FileViews::gridArrowsInAnEmptyFolderAreConsumed()
{
    ViewFixture f;
    f.files({});
    auto grid = f.grid();
    // In an empty folder every arrow is still consumed, so the key does not travel on to parent
    // widgets.
    for (Qt::Key key : {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down})
        QVERIFY(pressKey(grid.get(), key));
    QVERIFY(f.browser->selection().isEmpty());
    // With nothing selected there is nothing to rename, so Return is passed on.
    QVERIFY(!pressKey(grid.get(), Qt::Key_Return));
}

void tst_FileViews::gridColumnsFitTheWidth_data()
{
    QTest::addColumn<int>("width"); // beside the room of the scroll bar
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("columnWidth");
    QTest::addColumn<int>("firstTileLeft"); // in the grid's coordinates

    // 16 of margin on either side, 12 between columns, tiles of 116
    // centred in their columns; a grid at its widest columns is centred.
    QTest::newRow("three at 128") << 440 << 3 << 128 << 16 + 6;
    // 1000 leaves 968 inside the 16-pixel margins, and 7 × 128 + 6 × 12 = 968 exactly.
    QTest::newRow("seven at 128") << 1000 << 7 << 128 << 16 + 6;
    // 500 leaves 468. Four columns would need 4 × 116 + 36 = 500, so there are three. 3 × 148 + 24
    // = 468 would fit, but columns stop at 132, giving 420. The 48 left over is split 24 a side,
    // plus 8 to centre a 116 tile in 132.
    QTest::newRow("three at their widest, centred") << 500 << 3 << 132 << 16 + 24 + 8;
    // 200 leaves 168 for a single column, which stops at 132. The 36 left over gives 18 a side,
    // plus 8 to centre the tile.
    QTest::newRow("one at its widest, centred") << 200 << 1 << 132 << 16 + 18 + 8;
    // 100 leaves 68, less than one tile. The single column keeps the tile's 116 and starts at the
    // left margin.
    QTest::newRow("narrower than a column") << 100 << 1 << 116 << 16;
    // 532 leaves 500, which holds four columns of 116 exactly, so there is no spare width and no
    // centring.
    QTest::newRow("just four") << 32 + 4 * 116 + 3 * 12 << 4 << 116 << 16;
    // 531 leaves 499, one short of four columns, so three columns at 132 make 420. Half of the 79
    // spare, by integer division, is 39, plus 8.
    QTest::newRow("one short of four") << 32 + 4 * 116 + 3 * 12 - 1 << 3 << 132 << 16 + 79 / 2 + 8;
}

// As many columns as fit, each between 116 and 132 wide: the tiles of a row
// are as many as the columns, one column apart, and none is cut off.
void tst_FileViews::gridColumnsFitTheWidth()
{
    QFETCH(int, width);
    QFETCH(int, columns);
    QFETCH(int, columnWidth);
    QFETCH(int, firstTileLeft);

    ViewFixture f;
    f.files({"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"});
    auto grid = f.grid();
    // The scroll bar's extent is added to the width, so the viewport gets the width the data row
    // names.
    const int scrollBar = grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, grid->verticalScrollBar());
    grid->resize(width + scrollBar, 1200);
    // The grid lays out its columns after the resize, so the count is awaited rather than read at
    // once.
    QTRY_COMPARE(grid->columnCount(), columns);
    QCOMPARE(grid->columnWidth(), columnWidth);
    // tileRect is in viewport coordinates. Shifting by the viewport's position puts it in the
    // grid's, as firstTileLeft is measured.
    auto tileInGrid = [&](int row) { return grid->tileRect(row).translated(grid->viewport()->pos()); };
    QTRY_COMPARE(tileInGrid(0).left(), firstTileLeft);
    int inFirstRow = 0;
    for (int row = 0; row < f.model.rowCount(); ++row) {
        const QRect tile = tileInGrid(row);
        // Every tile must end inside the right margin. Only the single-column case may overhang,
        // as the 100-wide row does.
        QVERIFY2(tile.right() < width - 16 || columns == 1, qPrintable(QString::number(tile.right())));
        // Tiles sharing the first tile's top make up the first line; there must be as many as
        // there are columns.
        if (tile.top() == tileInGrid(0).top())
            ++inFirstRow;
    }
    QCOMPARE(inFirstRow, columns);
    if (columns > 1)
        QCOMPARE(tileInGrid(1).left() - tileInGrid(0).left(), columnWidth + FileGridView::spacing);
    // Index `columns` wraps to the second line: it is under the first tile, one tile height plus
    // spacing lower.
    QCOMPARE(tileInGrid(columns).left(), tileInGrid(0).left());
    QCOMPARE(tileInGrid(columns).top() - tileInGrid(0).top(), GridTileDelegate::tileHeight + FileGridView::spacing);
    // Clicks find the tiles where they are drawn, and not beside them.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, pointOf(grid.get(), columns));
    QCOMPARE(f.browser->selection(), QSet<QUrl>{f.visibleUrl(columns)});
    // Only when a column is wider than its tile by more than two pixels is there room left of the
    // tile inside its own column. A click two pixels left of the tile must then hit nothing and
    // clear the selection.
    if (columnWidth > GridTileDelegate::tileWidth + 2) {
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->tileRect(0).topLeft() + QPoint(-2, 20));
        QVERIFY(f.browser->selection().isEmpty());
    }
}

void tst_FileViews::listTypedLettersSelectNothing()
{
    ViewFixture f;
    f.files({"apple.txt", "banana.txt", "cherry.txt"});
    auto list = f.table();
    list->setFocus();
    f.browser->setSelection({});
    // QAbstractItemView's own keyboard search would jump to banana.txt on "ban"; here the
    // selection must stay empty.
    QTest::keyClicks(list.get(), "ban");
    QVERIFY(f.browser->selection().isEmpty());
    // Plain arrows still move the table's selection.
    f.browser->setSelection({f.url("apple.txt")});
    // Down moves from apple.txt to banana.txt, so only letter keys are kept from selecting.
    QTest::keyClick(list.get(), Qt::Key_Down);
    QCOMPARE(f.browser->selection(), QSet<QUrl>{f.url("banana.txt")});
}

void tst_FileViews::listTakingTheKeysSelectsItsCurrentRow_data()
{
    // Focus reasons are stored as int so the data table needs no extra metatype.
    QTest::addColumn<int>("reason");
    QTest::addColumn<QStringList>("selectedBefore");
    QTest::addColumn<QStringList>("selectedAfter");
    QTest::newRow("Tab, nothing selected") << int(Qt::TabFocusReason) << QStringList{} << QStringList{"apple.txt"};
    QTest::newRow("the program, nothing selected") << int(Qt::OtherFocusReason) << QStringList{} << QStringList{"apple.txt"};
    QTest::newRow("back to the window") << int(Qt::ActiveWindowFocusReason) << QStringList{} << QStringList{"apple.txt"};
    // A click that gives focus is left to select on its own, so taking focus alone selects nothing
    // here.
    QTest::newRow("a click selects by itself") << int(Qt::MouseFocusReason) << QStringList{} << QStringList{};
    QTest::newRow("a menu closing") << int(Qt::PopupFocusReason) << QStringList{} << QStringList{};
    // An existing selection wins over the current row: cherry.txt stays selected alone.
    QTest::newRow("a selection is kept") << int(Qt::TabFocusReason) << QStringList{"cherry.txt"} << QStringList{"cherry.txt"};
}

// Fault: after an import the list had a current row and nothing selected,
// so Return, Space and Ctrl+Down did nothing until an arrow key. The row
// the list makes current as it takes the keys is the one they act on.
void tst_FileViews::listTakingTheKeysSelectsItsCurrentRow()
{
    QFETCH(int, reason);
    QFETCH(QStringList, selectedBefore);
    QFETCH(QStringList, selectedAfter);
    ViewFixture f;
    f.files({"apple.txt", "banana.txt", "cherry.txt"});
    auto list = f.table();
    // A line edit inside the list takes the focus first. The list's setFocus below is then a real
    // change of focus and carries the reason under test.
    auto *elsewhere = new QLineEdit(list.get());
    elsewhere->show();
    elsewhere->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(elsewhere->hasFocus());
    QSet<QUrl> before;
    for (const QString &name : selectedBefore)
        before.insert(f.url(name));
    f.browser->setSelection(before);

    // The focus reason passed here decides whether the list selects its current row, per the data
    // table.
    list->setFocus(Qt::FocusReason(reason));
    QTRY_VERIFY(list->hasFocus());
    QCOMPARE(f.selectedNames(), selectedAfter);
    // Rows where nothing gets selected stop here: Return would have nothing to act on.
    if (selectedAfter.isEmpty())
        return;
    // Return now renames the row the keys are on.
    QVERIFY(pressKey(list.get(), Qt::Key_Return));
    // Renaming starts on the first expected name, apple.txt in every row that reaches this point.
    QCOMPARE(f.browser->renamingID(), std::optional<QUrl>(f.url(selectedAfter.constFirst())));
}

// The grid takes the keyboard when shown, but never from a text field: a
// search being typed would be cut off.
void tst_FileViews::gridTakesFocusUnlessATextFieldHoldsIt()
{
    ViewFixture f;
    f.files({"a"});
    QWidget window;
    auto *search = new QLineEdit(&window);
    auto *grid = new FileGridView(f.browser.get(), &f.model, f.commands(), &window);
    // Hidden before the window first shows, the grid cannot take the focus at that first show.
    grid->hide();
    window.resize(440, 400);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    search->setFocus();
    QTRY_VERIFY(search->hasFocus());
    // The grid appears while the search field holds the focus, and the typing below must still
    // reach the field.
    grid->show();
    QTest::keyClicks(search, "report");
    QVERIFY(search->hasFocus());
    QCOMPARE(search->text(), u"report"_s);

    // With no text field holding the focus, showing the grid again hands it the focus. The change
    // may be deferred, hence QTRY_VERIFY.
    grid->hide();
    search->clearFocus();
    grid->show();
    QTRY_VERIFY(grid->hasFocus());
}

void tst_FileViews::keys_data()
{
    QTest::addColumn<QString>("view");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("select");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    // handled is what pressKey must return. shownAfter, renaming and previewing name the folder
    // shown and the items renamed and previewed after the key; empty means none, or for shownAfter
    // the folder the fixture starts in.
    QTest::addColumn<bool>("handled");
    QTest::addColumn<QString>("shownAfter");
    QTest::addColumn<QString>("renaming");
    QTest::addColumn<QString>("previewing");

    // Every case runs once per view, with its name prefixed by the view, such as "grid: F2 renames
    // one".
    for (const QString &view : {u"grid"_s, u"list"_s}) {
        // newRow returns a reference; taking its address lets each line stream into the same row
        // through the pointer.
        auto row = [&](const char *name) { return &QTest::newRow(qPrintable(view + u": "_s + QLatin1String(name))); };
        *row("space previews") << view << "" << QStringList{"b.txt"} << int(Qt::Key_Space) << 0 << true << "" << "" << "b.txt";
        *row("return renames one") << view << "" << QStringList{"b.txt"} << int(Qt::Key_Return) << 0 << true << "" << "b.txt" << "";
        *row("return with two passes") << view << "" << QStringList{"b.txt", "c.txt"} << int(Qt::Key_Return) << 0 << false << "" << "" << "";
        *row("return with none passes") << view << "" << QStringList{} << int(Qt::Key_Return) << 0 << false << "" << "" << "";
        *row("F2 renames one") << view << "" << QStringList{"c.txt"} << int(Qt::Key_F2) << 0 << true << "" << "c.txt" << "";
        *row("ctrl+up at the root") << view << "" << QStringList{} << int(Qt::Key_Up) << int(Qt::ControlModifier) << true << "" << "" << "";
        *row("ctrl+up goes up") << view << "sub" << QStringList{} << int(Qt::Key_Up) << int(Qt::ControlModifier) << true << "" << "" << "";
        *row("alt+up goes up") << view << "sub" << QStringList{} << int(Qt::Key_Up) << int(Qt::AltModifier) << true << "" << "" << "";
        *row("ctrl+down enters a folder") << view << "" << QStringList{"sub"} << int(Qt::Key_Down) << int(Qt::ControlModifier) << true << "sub" << "" << "";
        *row("ctrl+down opens a file") << view << "" << QStringList{"b.txt"} << int(Qt::Key_Down) << int(Qt::ControlModifier) << true << "" << "" << "";
        *row("ctrl+down with nothing passes") << view << "" << QStringList{} << int(Qt::Key_Down) << int(Qt::ControlModifier) << false << "" << "" << "";
    }
}

void tst_FileViews::keys()
{
    QFETCH(QString, view);
    QFETCH(QString, folder);
    QFETCH(QStringList, select);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, handled);
    QFETCH(QString, shownAfter);
    QFETCH(QString, renaming);
    QFETCH(QString, previewing);

    ViewFixture f;
    // The names ending in a slash are folders; sub/inner.txt is put inside sub.
    f.files({"b.txt", "c.txt", "sub/", "sub/inner.txt"});
    // Only rows with a folder navigate before the view is built, and they settle so its listing is
    // in place.
    if (!folder.isEmpty()) {
        f.browser->navigate(f.url(folder));
        f.settle();
    }
    QSet<QUrl> selection;
    for (const QString &name : select)
        selection.insert(f.url(name));
    // Held as the base view type, so one body drives both the grid and the list.
    std::unique_ptr<QAbstractItemView> shown;
    if (view == u"grid")
        shown = f.grid();
    else
        shown = f.table();
    // Once shown: the list selects the row it makes current as it takes the
    // keys, and the rows here need their own selection, none included.
    f.browser->setSelection(selection);

    // The key's modifiers come from the table; Ctrl+Up, Alt+Up and Ctrl+Down go through the same
    // path.
    QCOMPARE(pressKey(shown.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers)), handled);
    f.settle();
    // The current folder is compared after every key, so a key that should not navigate must leave
    // it where it was.
    QCOMPARE(f.browser->currentDirectory(), f.url(shownAfter));
    QCOMPARE(f.browser->renamingID(), renaming.isEmpty() ? std::nullopt : std::optional<QUrl>(f.url(renaming)));
    QCOMPARE(f.browser->previewURL(), previewing.isEmpty() ? std::nullopt : std::optional<QUrl>(f.url(previewing)));
    // Only Ctrl+Down on b.txt opens a file. Space and Return on the same selection preview or
    // rename instead.
    const bool opensFile = key == Qt::Key_Down && select == QStringList{"b.txt"};
    // A file opens once the browser has checked its path on a worker.
    QTRY_COMPARE(f.workspace.opened, opensFile ? QList<QUrl>{f.url("b.txt")} : QList<QUrl>{});
}

void tst_FileViews::enteringAFolderByKeysSelectsItsFirstItem_data()
{
    QTest::addColumn<QString>("view");
    QTest::newRow("grid") << "grid";
    QTest::newRow("list") << "list";
}

// Fault: after Ctrl+Down into a folder nothing was current or selected, so
// the next Return, Space or arrow did nothing. The folder's first item is
// current and selected once its listing is in, and Return renames it.
void tst_FileViews::enteringAFolderByKeysSelectsItsFirstItem()
{
    QFETCH(QString, view);
    ViewFixture f;
    f.files({"a.txt", "sub/", "sub/inner.txt", "sub/zeta.txt"});
    std::unique_ptr<QAbstractItemView> shown;
    if (view == u"grid")
        shown = f.grid();
    else
        shown = f.table();
    // The selection is set after the view exists, so the view's own handling of focus cannot
    // overwrite it.
    f.browser->setSelection({f.url("sub")});

    // Ctrl+Down on the selected folder enters it. The listing arrives later, so the folder and
    // selection are awaited.
    QVERIFY(pressKey(shown.get(), Qt::Key_Down, Qt::ControlModifier));
    QTRY_COMPARE(f.browser->currentDirectory(), f.url("sub"));
    f.settle();
    QTRY_COMPARE(f.selectedNames(), QStringList{"inner.txt"});
    QCOMPARE(f.row("inner.txt"), 0);
    // The view's own selection model must agree with the browser: one selected row, row 0.
    QTRY_COMPARE(shown->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(shown->selectionModel()->selectedRows().constFirst().row(), 0);
    // Only the list's current index is checked here, as it is the list that keys act from.
    if (view == u"list")
        QCOMPARE(shown->currentIndex().row(), 0);
    // Return acting at once shows the keys act on the new folder's first item without an arrow
    // first.
    QVERIFY(pressKey(shown.get(), Qt::Key_Return));
    QCOMPARE(f.browser->renamingID(), std::optional<QUrl>(f.url("sub/inner.txt")));
}

void tst_FileViews::leavingAFolderByKeysLeavesTheKeysOnIt_data()
{
    // The key, and the row it selects counted from the folder left.
    QTest::addColumn<QString>("view");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("step");
    QTest::newRow("list, Down") << "list" << int(Qt::Key_Down) << 1;
    QTest::newRow("list, Up") << "list" << int(Qt::Key_Up) << -1;
    QTest::newRow("list, Space") << "list" << int(Qt::Key_Space) << 0;
    QTest::newRow("grid, Right") << "grid" << int(Qt::Key_Right) << 1;
    QTest::newRow("grid, Left") << "grid" << int(Qt::Key_Left) << -1;
    QTest::newRow("grid, Space") << "grid" << int(Qt::Key_Space) << 0;
}

// Fault: after Ctrl+Up nothing showed as current, and Down went to the
// second row. The selection is cleared as the folder changes; the folder
// just left is the current item, drawn with its focus ring, and the keys
// start from it: the arrows go to its neighbours, Space selects it.
void tst_FileViews::leavingAFolderByKeysLeavesTheKeysOnIt()
{
    QFETCH(QString, view);
    QFETCH(int, key);
    QFETCH(int, step);
    ViewFixture f;
    f.files({"a.txt", "d/", "m/", "m/inner.txt", "t/", "z.txt"});
    // The test starts inside m, so Ctrl+Up later returns to the top folder with m as the folder
    // just left.
    f.browser->navigate(f.url("m"));
    f.settle();
    std::unique_ptr<QAbstractItemView> shown;
    if (view == u"grid")
        shown = f.grid();
    else
        shown = f.table();
    // Focus comes before the selection, so the selection of m/inner.txt is what the view holds
    // when Ctrl+Up is pressed.
    shown->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(shown->hasFocus());
    f.browser->setSelection({f.url("m/inner.txt")});

    QVERIFY(pressKey(shown.get(), Qt::Key_Up, Qt::ControlModifier));
    QTRY_COMPARE(f.browser->currentDirectory(), f.url(""));
    f.settle();
    // Not the first row: the keys would start there anyway.
    const int left = f.row("m");
    // The top folder has five items: a.txt, d, m, t and z.txt. Keeping m between rows 1 and 3
    // gives it a neighbour on each side for the -1 and +1 steps.
    QVERIFY(left > 0 && left < 4);
    QTRY_COMPARE(shown->currentIndex().row(), left);
    QVERIFY(f.selectedNames().isEmpty());

    // Its ring, in the accent colour along the item's edge (clear of its
    // icon), and no other item's.
    const auto ringPixels = [&shown](int row) {
        const QImage drawn = shown->viewport()->grab().toImage();
        // For the list, the first and last cells of the row are joined so the whole row's edge is
        // scanned. For the grid, the item rect is narrowed to the tile.
        QRect item = shown->visualRect(shown->model()->index(row, 0));
        if (auto *list = qobject_cast<QTableView *>(shown.get()))
            item = item.united(list->visualRect(list->model()->index(row, list->model()->columnCount() - 1)));
        else
            item = GridTileDelegate::tileRect(item);
        // Only pixels outside this inset band count: 5 pixels in from the sides and 4 from top and
        // bottom keep the icon and name out of the count.
        const QRect inner = item.adjusted(5, 4, -5, -4);
        int count = 0;
        for (int y = item.top(); y <= item.bottom(); ++y)
            for (int x = item.left(); x <= item.right(); ++x)
                count += !inner.contains(x, y) && contrastRatio(drawn.pixelColor(x, y), resolved(Palette::accent)) < 1.1;
        return count;
    };
    // More than 100 ring pixels are required on the item left, and none on the row after it.
    QTRY_VERIFY2(ringPixels(left) > 100, qPrintable(QString::number(ringPixels(left))));
    QCOMPARE(ringPixels(left + 1), 0);

    QVERIFY(pressKey(shown.get(), Qt::Key(key)));
    // The key moves by step from the item left: -1 and +1 pick its neighbours, and Space (0)
    // selects it.
    QCOMPARE(f.selectedNames(), QStringList{f.browser->visibleItems().at(left + step).name});
    // The selection shows where the keys are now: the ring has gone.
    if (step != 0)
        QTRY_COMPARE(ringPixels(left), 0);
}

void tst_FileViews::itemsOpenOnDoubleClickOnly_data()
{
    QTest::addColumn<QString>("view");
    QTest::newRow("grid") << "grid";
    QTest::newRow("list") << "list";
}

void tst_FileViews::itemsOpenOnDoubleClickOnly()
{
    QFETCH(QString, view);
    ViewFixture f;
    f.files({"b.txt", "sub/"});
    std::unique_ptr<QAbstractItemView> shown;
    QPoint file;
    QPoint folder;
    // pointOf needs the concrete view type, so the points are taken before the view moves into the
    // base pointer.
    if (view == u"grid") {
        auto grid = f.grid();
        file = pointOf(grid.get(), f.row("b.txt"));
        folder = pointOf(grid.get(), f.row("sub"));
        shown = std::move(grid);
    } else {
        auto list = f.table();
        file = pointOf(list.get(), f.row("b.txt"));
        folder = pointOf(list.get(), f.row("sub"));
        shown = std::move(list);
    }
    // A single click selects the file but must not open it.
    QTest::mouseClick(shown->viewport(), Qt::LeftButton, {}, file);
    QCOMPARE(f.browser->selection(), QSet<QUrl>{f.url("b.txt")});
    QVERIFY(f.workspace.opened.isEmpty());
    // The double click on the same point opens the file.
    QTest::mouseDClick(shown->viewport(), Qt::LeftButton, {}, file);
    // Opened and entered once the browser has checked the paths on a worker.
    QTRY_COMPARE(f.workspace.opened, QList<QUrl>{f.url("b.txt")});
    // A double click on a folder enters it instead of opening it in the workspace.
    QTest::mouseDClick(shown->viewport(), Qt::LeftButton, {}, folder);
    QTRY_COMPARE(f.browser->currentDirectory(), f.url("sub"));
}

void tst_FileViews::returnRenamesOnlyOneVisibleSelectedItem_data()
{
    // The same two rows, grid and list, as itemsOpenOnDoubleClickOnly.
    itemsOpenOnDoubleClickOnly_data();
}

// The raw selection may hold items that are not shown (hidden ones after
// hidden files were switched off); Return counts only the visible ones. An
// edit of an item that left the listing is dropped, so Return works again.
void tst_FileViews::returnRenamesOnlyOneVisibleSelectedItem()
{
    QFETCH(QString, view);
    ViewFixture f;
    f.files({"a.txt", ".secret"});
    // Hidden files are shown first so that .secret is listed and can be put into renaming.
    f.browser->setShowHidden(true);
    f.settle();
    std::unique_ptr<QAbstractItemView> shown;
    if (view == u"grid")
        shown = f.grid();
    else
        shown = f.table();

    f.browser->setRenamingID(f.url(".secret"));
    // The rename field exists while .secret is being renamed.
    QVERIFY(shown->findChild<QLineEdit *>(u"renameField"_s));
    // Switching hidden files off takes .secret out of the listing, and its renaming is dropped
    // with it.
    f.browser->setShowHidden(false);
    f.settle();
    QCOMPARE(f.browser->renamingID(), std::nullopt);

    // Both URLs stay in the raw selection, size 2, although only a.txt is shown.
    f.browser->setSelection({f.url("a.txt"), f.url(".secret")});
    QCOMPARE(f.browser->selection().size(), 2);
    shown->setFocus();
    // Return counts one visible selected item, a.txt, and renames it.
    QVERIFY(pressKey(shown.get(), Qt::Key_Return));
    QCOMPARE(f.browser->renamingID(), std::optional<QUrl>(f.url("a.txt")));

    // The item being renamed is deleted by another application.
    QVERIFY(QFile::remove(f.sandbox.path(u"vault/a.txt"_s)));
    // b.txt is added so that something else can be renamed once a.txt is gone.
    f.sandbox.write(u"vault/b.txt"_s);
    f.list();
    f.settle();
    // Relisting without a.txt drops its edit, so a new Return can start one.
    QCOMPARE(f.browser->renamingID(), std::nullopt);
    f.browser->setSelection({f.url("b.txt")});
    shown->setFocus();
    QVERIFY(pressKey(shown.get(), Qt::Key_Return));
    QCOMPARE(f.browser->renamingID(), std::optional<QUrl>(f.url("b.txt")));
}

void tst_FileViews::renameCommitsOnceAndCancels_data()
{
    QTest::addColumn<QString>("view");
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QStringList>("namesAfter");
    for (const QString &view : {u"grid"_s, u"list"_s}) {
        QTest::newRow(qPrintable(view + u": return"_s)) << view << "return" << QStringList{"other.txt", "renamed.txt"};
        QTest::newRow(qPrintable(view + u": escape, then focus leaves"_s)) << view << "escape" << QStringList{"old.txt", "other.txt"};
        QTest::newRow(qPrintable(view + u": click elsewhere"_s)) << view << "click" << QStringList{"other.txt", "renamed.txt"};
        QTest::newRow(qPrintable(view + u": only spaces"_s)) << view << "spaces" << QStringList{"old.txt", "other.txt"};
    }
}

void tst_FileViews::renameCommitsOnceAndCancels()
{
    QFETCH(QString, view);
    QFETCH(QString, ending);
    QFETCH(QStringList, namesAfter);

    ViewFixture f;
    f.files({"old.txt", "other.txt"});
    // The test uses its own window so that another widget, the line edit, can take the focus from
    // the field.
    QWidget window;
    auto *elsewhere = new QLineEdit(&window);
    // At y 430 the line edit sits below the 420-high view, inside the 460-high window.
    elsewhere->move(0, 430);
    QAbstractItemView *shown = view == u"grid"
        ? static_cast<QAbstractItemView *>(new FileGridView(f.browser.get(), &f.model, f.commands(), &window))
        : new FileListView(f.browser.get(), &f.model, f.commands(), &window);
    shown->resize(700, 420);
    window.resize(700, 460);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QSignalSpy renames(f.browser.get(), &FileBrowserManager::directoryItemsChanged);

    f.browser->setSelection({f.url("old.txt")});
    shown->setFocus();
    // Return opens the field on the selected old.txt; the field is found by its object name.
    QVERIFY(pressKey(shown, Qt::Key_Return));
    QLineEdit *editor = shown->findChild<QLineEdit *>(u"renameField"_s);
    QVERIFY(editor);
    QTRY_VERIFY(editor->hasFocus());
    QCOMPARE(editor->text(), u"old.txt"_s);
    // The "spaces" row types only blanks, so its Return must leave the name as it was.
    editor->setText(ending == u"spaces" ? u"   "_s : u"renamed.txt"_s);

    // Return and spaces end by Return, escape by Escape, and click only by moving the focus away.
    if (ending == u"return" || ending == u"spaces")
        QTest::keyClick(editor, Qt::Key_Return);
    else if (ending == u"escape")
        QTest::keyClick(editor, Qt::Key_Escape);
    else
        elsewhere->setFocus();
    // Whatever happened, the focus leaves the field once more.
    elsewhere->setFocus();
    // No ending leaves an edit open, including the second loss of focus.
    QCOMPARE(f.browser->renamingID(), std::nullopt);
    f.settle();
    // Only the renamed rows show renamed.txt. Escape and spaces keep old.txt, so a later loss of
    // focus must not commit again.
    QTRY_COMPARE(f.listedNames(), namesAfter);
    // The field may stay as a hidden child, but it must not show.
    QVERIFY(!shown->findChild<QLineEdit *>(u"renameField"_s) || !shown->findChild<QLineEdit *>(u"renameField"_s)->isVisible());
    // A committed rename leaves the new name selected.
    if (namesAfter.contains(u"renamed.txt"_s))
        QTRY_COMPARE(f.browser->selection(), QSet<QUrl>{f.url("renamed.txt")});
}

void tst_FileViews::renameTextSurvivesReloads_data()
{
    itemsOpenOnDoubleClickOnly_data();
}

// The folder watcher lists again and again while files arrive: an open
// editor stays open with what was typed.
void tst_FileViews::renameTextSurvivesReloads()
{
    QFETCH(QString, view);
    ViewFixture f;
    f.files({"m.txt", "n.txt"});
    std::unique_ptr<QAbstractItemView> shown;
    if (view == u"grid")
        shown = f.grid();
    else
        shown = f.table();
    // Renaming n.txt, not m.txt, keeps the edit on a file that survives every relisting in the
    // loop.
    f.browser->setRenamingID(f.url("n.txt"));
    QLineEdit *editor = shown->findChild<QLineEdit *>(u"renameField"_s);
    QVERIFY(editor);
    editor->setText(u"typed so far"_s);

    // Each round adds one file, tries to remove m.txt and lists again. Only the first removal
    // finds the file, and the result of the call is not checked.
    for (const QString &name : {u"a new.txt"_s, u"z new.txt"_s, u"b new.txt"_s}) {
        f.sandbox.write(u"vault/"_s + name);
        QFile::remove(f.sandbox.path(u"vault/m.txt"_s));
        f.list();
        f.settle();
        QCoreApplication::processEvents();
    }
    // Sorted, n.txt moves from row 1 to row 2 as "a new.txt" and "b new.txt" land before it.
    QCOMPARE(f.visibleNames(), (QStringList{"a new.txt", "b new.txt", "n.txt", "z new.txt"}));
    // The same editor object must survive every relisting, not a new one with the same name.
    QCOMPARE(shown->findChild<QLineEdit *>(u"renameField"_s), editor);
    QVERIFY(editor->isVisible());
    QCOMPARE(editor->text(), u"typed so far"_s);
    QCOMPARE(f.browser->renamingID(), std::optional<QUrl>(f.url("n.txt")));
    // It still sits on its own item, which moved down one row.
    const QRect itemRect = view == u"grid" ? static_cast<FileGridView *>(shown.get())->tileRect(f.row("n.txt"))
                                           : shown->visualRect(shown->model()->index(f.row("n.txt"), 0));
    QTRY_VERIFY(itemRect.intersects(editor->geometry()));
}

void tst_FileViews::contextMenus_data()
{
    QTest::addColumn<QStringList>("pointed");
    QTest::addColumn<bool>("previews");
    QTest::addColumn<QStringList>("entries");

    const QString open = u"Open"_s;
    // One file gets Preview and Rename.
    QTest::newRow("one file") << QStringList{"b.txt"} << true
                              << QStringList{open, "Preview", "", "Rename", "Duplicate", "Copy", "", "Export…", "Show in File Manager", "", "Delete…"};
    // Two items lose Preview and Rename, since both act on one item.
    QTest::newRow("two items") << QStringList{"b.txt", "c.txt"} << true
                               << QStringList{open, "", "Duplicate", "Copy", "", "Export…", "Show in File Manager", "", "Delete…"};
    // A folder keeps Rename but gets no Preview.
    QTest::newRow("one folder") << QStringList{"sub"} << true
                                << QStringList{open, "", "Rename", "Duplicate", "Copy", "", "Export…", "Show in File Manager", "", "Delete…"};
    // With previews off, a file's menu has no Preview either.
    QTest::newRow("previews off") << QStringList{"b.txt"} << false
                                  << QStringList{open, "", "Rename", "Duplicate", "Copy", "", "Export…", "Show in File Manager", "", "Delete…"};
    // With nothing pointed at, the menu is for the folder shown, with its own entries.
    QTest::newRow("the folder itself") << QStringList{} << true
                                       << QStringList{"New Folder", "Import Files…", "", "Show Hidden Files"};
}

// The menus the grid and the list open for what is pointed at: the selection
// when a selected item is pointed at, else that item alone, else the folder.
void tst_FileViews::contextMenus()
{
    QFETCH(QStringList, pointed);
    QFETCH(bool, previews);
    QFETCH(QStringList, entries);

    ViewFixture f;
    f.files({"b.txt", "c.txt", "d.txt", "sub/"});
    f.browser->setPreviewsEnabled(previews);
    auto grid = f.grid();
    auto list = f.table();
    QSet<QUrl> selection;
    for (const QString &name : pointed)
        selection.insert(f.url(name));
    f.browser->setSelection(selection);

    // Row -1 stands for pointing at the background.
    const int row = pointed.isEmpty() ? -1 : f.row(pointed.first());
    // The grid is pointed at near its bottom-right corner, and the list five pixels in from the
    // left near its bottom. Each returned menu is owned and deleted by its unique_ptr.
    std::unique_ptr<FileContextMenu> gridMenu(grid->contextMenuAt(row < 0 ? QPoint(grid->viewport()->width() - 3, grid->viewport()->height() - 3) : pointOf(grid.get(), row)));
    std::unique_ptr<FileContextMenu> listMenu(list->contextMenuAt(row < 0 ? QPoint(5, list->viewport()->height() - 3) : pointOf(list.get(), row)));
    for (FileContextMenu *menu : {gridMenu.get(), listMenu.get()}) {
        QCOMPARE(menu->entryTexts(), entries);
        // The items a menu acts on must be exactly those pointed at, in the same order.
        QCOMPARE(f.names(menu->items()), pointed);
    }
    // Opening the menus changes no selection.
    QCOMPARE(f.browser->selection(), selection);

    if (pointed.isEmpty())
        return;
    // An unselected item pointed at: the menu is for it alone, the selection stays.
    f.browser->setSelection({f.url("d.txt")});
    std::unique_ptr<FileContextMenu> alone(grid->contextMenuAt(pointOf(grid.get(), row)));
    QCOMPARE(f.names(alone->items()), QStringList{pointed.first()});
    std::unique_ptr<FileContextMenu> aloneInList(list->contextMenuAt(pointOf(list.get(), row)));
    QCOMPARE(f.names(aloneInList->items()), QStringList{pointed.first()});
    // A real right click on the list must not move the selection to the item clicked.
    QTest::mouseClick(list->viewport(), Qt::RightButton, {}, pointOf(list.get(), row));
    QCOMPARE(f.browser->selection(), QSet<QUrl>{f.url("d.txt")});
}

void tst_FileViews::contextMenuActions()
{
    ViewFixture f;
    f.files({"b.txt", "c.txt", "sub/"});
    auto grid = f.grid();
    // Menus are built straight from FileItems, without a view, so each entry's action is tested on
    // its own.
    auto menuFor = [&](const QStringList &names) {
        QList<FileItem> items;
        for (const QString &name : names)
            items.append(*f.item(name));
        return std::make_unique<FileContextMenu>(f.browser.get(), items, f.commands());
    };

    menuFor({"b.txt"})->entry(u"Rename"_s)->trigger();
    QCOMPARE(f.browser->renamingID(), std::optional<QUrl>(f.url("b.txt")));
    // The edit is cleared between steps so the next check starts from no renaming.
    f.browser->setRenamingID(std::nullopt);

    menuFor({"c.txt"})->entry(u"Preview"_s)->trigger();
    QCOMPARE(f.browser->previewURL(), std::optional<QUrl>(f.url("c.txt")));
    // Preview also makes c.txt the selection.
    QCOMPARE(f.browser->selection(), QSet<QUrl>{f.url("c.txt")});
    f.browser->setPreviewURL(std::nullopt);

    menuFor({"b.txt", "c.txt"})->entry(u"Delete…"_s)->trigger();
    QCOMPARE(f.deleteRequests.size(), 1);
    // Delete only passes both items on for confirmation in one request; the files stay on disk.
    QCOMPARE(f.names(f.deleteRequests.first()), (QStringList{"b.txt", "c.txt"}));
    QCOMPARE(f.listedNames(), (QStringList{"b.txt", "c.txt", "sub"})); // nothing deleted without the confirmation

    menuFor({"b.txt"})->entry(u"Export…"_s)->trigger();
    QCOMPARE(f.exportRequests, 1);
    // Export also makes its item the selection.
    QCOMPARE(f.browser->selection(), QSet<QUrl>{f.url("b.txt")});

    menuFor({"b.txt", "c.txt"})->entry(u"Show in File Manager"_s)->trigger();
    // Reveal is asked once with both URLs, as one list.
    QTRY_COMPARE(f.workspace.revealed, (QList<QList<QUrl>>{{f.url("b.txt"), f.url("c.txt")}}));

    auto folderMenu = menuFor({});
    // The checkbox entry shows the browser's current setting; a fresh menu after the toggle reads
    // it again.
    QVERIFY(!folderMenu->entry(u"Show Hidden Files"_s)->isChecked());
    folderMenu->entry(u"Show Hidden Files"_s)->trigger();
    QVERIFY(f.browser->showHidden());
    QVERIFY(menuFor({})->entry(u"Show Hidden Files"_s)->isChecked());
    menuFor({})->entry(u"Import Files…"_s)->trigger();
    QCOMPARE(f.importRequests, 1);
    menuFor({})->entry(u"New Folder"_s)->trigger();
    // New Folder creates "untitled folder" and then starts renaming it; both happen later, hence
    // QTRY.
    QTRY_VERIFY(f.item(u"untitled folder"_s).has_value());
    QTRY_COMPARE(f.browser->renamingID(), std::optional<QUrl>(f.url("untitled folder")));

    // Settling first lets the new folder's listing and renaming finish before Open runs.
    f.settle();
    // One Open on a folder and a file together enters the folder and opens the file.
    menuFor({"sub", "b.txt"})->entry(u"Open"_s)->trigger();
    QTRY_COMPARE(f.browser->currentDirectory(), f.url("sub"));
    QTRY_COMPARE(f.workspace.opened, QList<QUrl>{f.url("b.txt")});
}

void tst_FileViews::dropsLandInTheirFolderAsCopies_data()
{
    QTest::addColumn<QString>("view");
    QTest::addColumn<QString>("target"); // an item, or "" for the background
    QTest::addColumn<QString>("landsIn");
    for (const QString &view : {u"grid"_s, u"list"_s}) {
        QTest::newRow(qPrintable(view + u": folder"_s)) << view << "sub" << "vault/sub/";
        QTest::newRow(qPrintable(view + u": file"_s)) << view << "b.txt" << "vault/";
        QTest::newRow(qPrintable(view + u": background"_s)) << view << "" << "vault/";
    }
}

void tst_FileViews::dropsLandInTheirFolderAsCopies()
{
    QFETCH(QString, view);
    QFETCH(QString, target);
    QFETCH(QString, landsIn);

    ViewFixture f;
    f.files({"b.txt", "sub/"});
    // The dropped file lies outside the listed folder, so the drop can only be a copy into it.
    const QString original = f.sandbox.write(u"outside/photo.jpg"_s, "jpeg");
    std::unique_ptr<QAbstractItemView> shown;
    QPoint point;
    if (view == u"grid") {
        auto grid = f.grid();
        // An empty target means the background, pointed at near the bottom corner as in
        // contextMenus.
        point = target.isEmpty() ? QPoint(grid->viewport()->width() - 3, grid->viewport()->height() - 3) : pointOf(grid.get(), f.row(target));
        shown = std::move(grid);
    } else {
        auto list = f.table();
        point = target.isEmpty() ? QPoint(5, list->viewport()->height() - 3) : pointOf(list.get(), f.row(target));
        shown = std::move(list);
    }
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(original)});
    // Both copy and move are offered; the view must settle on copy at enter and at drop.
    QDragEnterEvent enter(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(shown->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QCOMPARE(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(shown->viewport(), &drop);
    QVERIFY(drop.isAccepted());
    QCOMPARE(drop.dropAction(), Qt::CopyAction);
    // Dropped on a folder, the file lands inside it. Dropped on a file or the background, it lands
    // in the folder shown.
    QTRY_COMPARE(f.sandbox.read(landsIn + u"photo.jpg"_s), QByteArray("jpeg"));
    // The original is still in place afterwards, since only a copy was made.
    QVERIFY(QFile::exists(original));
}

// Replace must never be offered against the dragged item itself: a drop on a
// dragged folder, or into one, is refused before any question.
void tst_FileViews::dropIntoADraggedItemIsRefused()
{
    ViewFixture f;
    f.files({"sub/", "sub/deeper/", "b.txt"});
    auto grid = f.grid();
    QSignalSpy conflicts(f.browser.get(), &FileBrowserManager::conflictChanged);
    QMimeData data;
    data.setUrls({f.url("sub"), f.url("b.txt")});
    // sub itself is among the dragged URLs and is also the drop target, so the whole drop is
    // refused.
    QVERIFY(!dropOn(grid->viewport(), pointOf(grid.get(), f.row("sub")), data));
    // The same drop of what is not the target itself is taken.
    data.setUrls({f.url("b.txt")});
    // Without sub among them the drop onto sub is taken, and b.txt moves into it.
    QVERIFY(dropOn(grid->viewport(), pointOf(grid.get(), f.row("sub")), data));
    QTRY_VERIFY(QFile::exists(f.sandbox.path(u"vault/sub/b.txt"_s)));
    // The move ends by removing the original and listing again, after the copy lands.
    QTRY_COMPARE(f.listedNames(), (QStringList{"sub"}));

    // A folder inside a dragged folder counts as entering it, and so does the dragged folder
    // itself.
    QVERIFY(FileTransfer::entersItself({f.url("sub")}, f.url("sub/deeper")));
    QVERIFY(FileTransfer::entersItself({f.url("sub")}, f.url("sub")));
    // Containment goes by path, not text: "subway" starts with "sub" but is not inside it.
    QVERIFY(!FileTransfer::entersItself({f.url("sub")}, f.url("subway")));
    QVERIFY(!FileTransfer::drop(*f.browser, {f.url("sub")}, f.url("sub/deeper")));
    // Nothing dragged and no target is refused too.
    QVERIFY(!FileTransfer::drop(*f.browser, {}, std::nullopt));
    f.settle();
    // No refused drop raised a conflict question, not even the one whose names clash.
    QCOMPARE(conflicts.count(), 0);
    QCOMPARE(f.listedNames(), (QStringList{"sub"}));
    // The refused drops left sub/deeper where it was.
    QVERIFY(QFile::exists(f.sandbox.path(u"vault/sub/deeper"_s)));
}

void tst_FileViews::dragsCarryThePressedItemAsACopy()
{
    ViewFixture f;
    f.files({"b.txt", "c.txt"});
    QList<QList<QUrl>> carried;
    QList<Qt::DropActions> offered;
    // The hook receives each drag's data and offered actions, which the test collects.
    FileTransfer::setDragHook([&](const QMimeData &data, Qt::DropActions actions) {
        carried.append(data.urls());
        offered.append(actions);
    });
    auto grid = f.grid();
    auto list = f.table();
    f.browser->setSelection({f.url("b.txt"), f.url("c.txt")});
    const QPoint start = pointOf(grid.get(), f.row("c.txt"));
    // A Ctrl-press on c.txt with both files selected, then a 30-pixel diagonal move, starts a drag
    // from the grid.
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::ControlModifier, start);
    QMouseEvent move(QEvent::MouseMove, start + QPoint(30, 30), grid->viewport()->mapToGlobal(start + QPoint(30, 30)),
                     Qt::NoButton, Qt::LeftButton, Qt::ControlModifier);
    QCoreApplication::sendEvent(grid->viewport(), &move);
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::ControlModifier, start + QPoint(30, 30));

    const QPoint row = pointOf(list.get(), f.row("b.txt"));
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, row);
    // Four moves of 10 pixels, 40 in all, start a drag from the list while b.txt is pressed.
    for (int step = 1; step <= 4; ++step) {
        QMouseEvent drag(QEvent::MouseMove, row + QPoint(0, 10 * step), list->viewport()->mapToGlobal(row + QPoint(0, 10 * step)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(list->viewport(), &drag);
    }
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, row + QPoint(0, 40));
    // The hook's lambda holds references to locals of this test, so it is cleared before they go
    // out of scope.
    FileTransfer::setDragHook({});

    // Each drag carries only the item pressed, c.txt from the grid even with b.txt selected too.
    QCOMPARE(carried, (QList<QList<QUrl>>{{f.url("c.txt")}, {f.url("b.txt")}}));
    // Copy is the only action offered by either view.
    QCOMPARE(offered, (QList<Qt::DropActions>{Qt::CopyAction, Qt::CopyAction}));
}

void tst_FileViews::clipboardCarriesBothFormats()
{
    ViewFixture f;
    f.files({"b.txt", "c d.txt", "sub/"});
    // The menu is built, used for Copy and deleted within one statement.
    std::unique_ptr<FileContextMenu>(new FileContextMenu(f.browser.get(), {*f.item("b.txt"), *f.item("c d.txt")}, f.commands()))
        ->entry(u"Copy"_s)
        ->trigger();
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data);
    QCOMPARE(data->urls(), (QList<QUrl>{f.url("b.txt"), f.url("c d.txt")}));
    // The second format is "copy", then each encoded URL, joined by line feeds; "c d.txt" is
    // percent-encoded by toEncoded.
    QCOMPARE(data->data(u"x-special/gnome-copied-files"_s),
             "copy\n" + f.url("b.txt").toEncoded() + "\n" + f.url("c d.txt").toEncoded());

    // Pasted in another folder: copies, the originals stay.
    f.browser->navigate(f.url("sub"));
    f.settle();
    // Pasting goes to the current folder, which is now sub.
    FileTransfer::paste(*f.browser);
    QTRY_COMPARE(f.sandbox.read(u"vault/sub/c d.txt"_s), QByteArray("content"));
    QTRY_VERIFY(QFile::exists(f.sandbox.path(u"vault/sub/b.txt"_s)));
    // The original b.txt is still in the top folder, so the paste copied rather than moved.
    QVERIFY(QFile::exists(f.sandbox.path(u"vault/b.txt"_s)));

    // A file manager's copied-files list alone is read too.
    auto *managerCopy = new QMimeData;
    // Only the file manager format is set, with no URL list; paste must read it alone.
    managerCopy->setData(u"x-special/gnome-copied-files"_s, "copy\n" + QUrl::fromLocalFile(f.sandbox.write(u"outside/e.txt"_s, "e")).toEncoded());
    // The clipboard takes ownership of the mime data, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(managerCopy);
    FileTransfer::paste(*f.browser);
    QTRY_COMPARE(f.sandbox.read(u"vault/sub/e.txt"_s), QByteArray("e"));
    QVERIFY(QFile::exists(f.sandbox.path(u"outside/e.txt"_s)));
}

// The header writes the browser's sort order and shows it; folders stay on
// top either way.
void tst_FileViews::listSortsThroughTheBrowser()
{
    ViewFixture f;
    // Sizes are 10, 2 and 3 bytes, so the order by size differs from the order by name.
    f.sandbox.write(u"vault/a10"_s, "1234567890");
    f.sandbox.write(u"vault/a2"_s, "12");
    f.sandbox.write(u"vault/A3.txt"_s, "123");
    f.files({"zfolder/", "Bfolder/"});
    auto list = f.table();
    QHeaderView *header = list->horizontalHeader();
    QCOMPARE(header->sortIndicatorSection(), int(FileTableModel::name));
    // By name, folders come first, then files in numeric-aware, case-insensitive order: a2,
    // A3.txt, a10.
    QCOMPARE(rowTexts(*list->model(), FileTableModel::name), (QStringList{"Bfolder", "zfolder", "a2", "A3.txt", "a10"}));

    auto clickHeader = [&](int column) {
        // The click goes ten pixels into the section, halfway down the header.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(column) + 10, header->height() / 2));
    };
    clickHeader(FileTableModel::size);
    QCOMPARE(f.browser->sortOrder().first().key, FileItemComparator::Key::sortSize);
    QCOMPARE(rowTexts(*list->model(), FileTableModel::name).mid(0, 2), (QStringList{"Bfolder", "zfolder"}));
    // Ascending by size: 2, 3 and 10 bytes give a2, A3.txt, a10.
    QCOMPARE(rowTexts(*list->model(), FileTableModel::name).mid(2), (QStringList{"a2", "A3.txt", "a10"}));
    clickHeader(FileTableModel::size);
    QCOMPARE(f.browser->sortOrder().first().order, FileItemComparator::Order::reverse);
    // Reversed: a10, A3.txt, a2, while the two folders keep the first two rows.
    QCOMPARE(rowTexts(*list->model(), FileTableModel::name).mid(2), (QStringList{"a10", "A3.txt", "a2"}));
    QCOMPARE(rowTexts(*list->model(), FileTableModel::name).mid(0, 2).size(), 2);
    QVERIFY(!rowTexts(*list->model(), FileTableModel::name).mid(2).contains(u"Bfolder"_s));

    // Set elsewhere (the grid shares it), the header follows.
    f.browser->setSortOrder({{FileItemComparator::Key::kindDescription, FileItemComparator::Order::forward}});
    QCOMPARE(header->sortIndicatorSection(), int(FileTableModel::kind));
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    // The kinds of the files, past the two folder rows, must already be in code point order.
    QStringList kinds = rowTexts(*list->model(), FileTableModel::kind).mid(2);
    QStringList byCodePoint = kinds;
    std::sort(byCodePoint.begin(), byCodePoint.end(), [](const QString &a, const QString &b) {
        return FileItemComparator::compareCodePoints(a, b) < 0;
    });
    QCOMPARE(kinds, byCodePoint);
}

void tst_FileViews::listCellTexts()
{
    ViewFixture f;
    // 1,500,000 bytes show as "1.5 MB", so sizes here are divided by a million.
    f.sandbox.write(u"vault/big.bin"_s, QByteArray(1500000, 'x'));
    f.files({"sub/"});
    auto list = f.table();
    const QAbstractItemModel &model = *list->model();
    // A folder's size cell shows "--".
    QCOMPARE(model.index(f.row("sub"), FileTableModel::size).data().toString(), u"--"_s);
    QCOMPARE(model.index(f.row("big.bin"), FileTableModel::size).data().toString(), u"1.5 MB"_s);
    QCOMPARE(model.headerData(FileTableModel::modified, Qt::Horizontal).toString(), u"Date Modified"_s);
    const QDateTime date(QDate(2024, 3, 5), QTime(14, 7), QTimeZone::systemTimeZone());
    const QString text = FileTableModel::dateText(date);
    // Only parts common to the locales are checked: month, year, day and the minutes "07".
    QVERIFY2(text.contains(u"Mar"_s) && text.contains(u"2024"_s) && text.contains(u"5"_s) && text.contains(u"07"_s), qPrintable(text));
    // Formatters are kept per locale: another locale gets its own arrangement.
    const QDateTime utc(QDate(2024, 3, 5), QTime(14, 7), Qt::UTC);
    const QString american = LocaleFormat::dateTime(utc.toLocalTime(), u"en-US"_s);
    const QString german = LocaleFormat::dateTime(utc.toLocalTime(), u"de-DE"_s);
    // The US English format uses a 12-hour clock.
    QVERIFY2(american.contains(u"PM"_s) || american.contains(u"AM"_s), qPrintable(american));
    // German spells the month out and uses a 24-hour clock.
    QVERIFY2(german.contains(u"März"_s) && !german.contains(u"PM"_s) && !german.contains(u"AM"_s), qPrintable(german));
    // Asking again for the same locale must give the same text as the first call.
    QCOMPARE(LocaleFormat::dateTime(utc.toLocalTime(), u"en-US"_s), american);
}

// A name is drawn and read out on one line, in its own order, as plain
// text; the rename field still starts from the real name.
void tst_FileViews::namesShowAsPlainSafeText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << u"plain.txt"_s << u"plain.txt"_s;
    // Line feeds, returns and tabs each become U+FFFD, so the name stays on one line.
    QTest::newRow("line feed") << u"line\nbreak.txt"_s << u"line\uFFFDbreak.txt"_s;
    QTest::newRow("return and tab") << u"a\rb\tc"_s << u"a\uFFFDb\uFFFDc"_s;
    // Delete and C1 controls are replaced the same way.
    QTest::newRow("delete and a C1 control") << u"x\u007Fy\u0085z"_s << u"x\uFFFDy\uFFFDz"_s;
    // Bidirectional overrides, isolates and marks are replaced, so they cannot reorder the rest of
    // the name.
    QTest::newRow("right-to-left override") << u"rtl\u202E txt.exe"_s << u"rtl\uFFFD txt.exe"_s;
    QTest::newRow("isolate and marks") << u"a\u2067b\u2069\u200Fc\u061C"_s << u"a\uFFFDb\uFFFD\uFFFDc\uFFFD"_s;
    QTest::newRow("line separator") << u"a\u2028b\u2029c"_s << u"a\uFFFDb\uFFFDc"_s;
    // Ordinary right-to-left letters are kept as they are.
    QTest::newRow("Hebrew stays") << u"\u05E9\u05DC\u05D5\u05DD.txt"_s << u"\u05E9\u05DC\u05D5\u05DD.txt"_s;
    // Markup is shown as its literal characters.
    QTest::newRow("markup stays text") << u"<h1>big&amp;.txt"_s << u"<h1>big&amp;.txt"_s;
}

void tst_FileViews::namesShowAsPlainSafeText()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    ViewFixture f;
    f.files({name});
    // The name reaches disk and the listing unchanged; only its display is altered.
    QCOMPARE(f.listedNames(), QStringList{name});
    auto grid = f.grid();
    auto list = f.table();
    const QModelIndex tile = grid->model()->index(0, 0);
    const QModelIndex cell = list->model()->index(0, FileTableModel::name);
    // The display and accessible text of both the grid tile and the list cell must be the replaced
    // form.
    QCOMPARE(tile.data().toString(), shown);
    QCOMPARE(tile.data(Qt::AccessibleTextRole).toString(), shown);
    QCOMPARE(cell.data().toString(), shown);
    QCOMPARE(cell.data(Qt::AccessibleTextRole).toString(), shown);

    f.browser->setSelection({f.browser->visibleItems().constFirst().url});
    QVERIFY(pressKey(list.get(), Qt::Key_Return));
    auto *editor = list->findChild<QLineEdit *>(u"renameField"_s);
    QVERIFY(editor);
    // The rename field starts from the raw name, not the displayed one.
    QCOMPARE(editor->text(), name);
}

// For assistive technology a tile is the item's name, its kind, and
// selected while the item is.
void tst_FileViews::tilesReadTheirKindAndSelection()
{
    ViewFixture f;
    f.files({"notes.txt", "sub/"});
    auto grid = f.grid();
    QAccessibleInterface *view = QAccessible::queryAccessibleInterface(grid.get());
    QVERIFY(view);
    // Searches the grid's accessible children by name, skipping scroll bars. It runs again after
    // each change rather than keeping older interfaces.
    auto tile = [&](const QString &name) -> QAccessibleInterface * {
        for (int i = 0; i < view->childCount(); ++i) {
            QAccessibleInterface *child = view->child(i);
            if (child && child->role() != QAccessible::ScrollBar && child->text(QAccessible::Name) == name)
                return child;
        }
        return nullptr;
    };
    QAccessibleInterface *notes = tile(u"notes.txt"_s);
    QAccessibleInterface *sub = tile(u"sub"_s);
    QVERIFY(notes && sub);
    const FileItem item = f.browser->visibleItems().at(f.row("notes.txt"));
    // A tile's description is its item's kind.
    QCOMPARE(notes->text(QAccessible::Description), item.kindDescription());
    QCOMPARE(sub->text(QAccessible::Description), f.browser->visibleItems().at(f.row("sub")).kindDescription());
    QVERIFY(!notes->state().selected);
    // A click selects notes.txt alone, and its tile reports selected while sub does not.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, pointOf(grid.get(), f.row("notes.txt")));
    QTRY_VERIFY(tile(u"notes.txt"_s)->state().selected);
    QVERIFY(!tile(u"sub"_s)->state().selected);
    // Ctrl+A selects both items, and both tiles report it.
    QVERIFY(pressKey(grid.get(), Qt::Key_A, Qt::ControlModifier));
    QTRY_VERIFY(tile(u"sub"_s)->state().selected);
    QVERIFY(tile(u"notes.txt"_s)->state().selected);
}

// The grid's rows are the item model's, row for row, through insertions too;
// what lies outside the flat list has no index.
void tst_FileViews::gridRowsFollowTheItemModel()
{
    ViewFixture f;
    f.files({"b.txt", "d.txt"});
    auto grid = f.grid();
    QAbstractItemModel *tiles = grid->model();
    // The rows match when the counts agree and each index has the same row, belongs to the grid's
    // model and carries the same URL.
    auto rowsMatch = [&] {
        if (tiles->rowCount() != f.model.rowCount())
            return false;
        for (int row = 0; row < f.model.rowCount(); ++row) {
            const QModelIndex index = tiles->index(row, 0);
            if (index.row() != row || index.model() != tiles
                || index.data(FileItemModel::UrlRole) != f.model.index(row).data(FileItemModel::UrlRole))
                return false;
        }
        return true;
    };
    QVERIFY(rowsMatch());
    // Three more files land between and around the first two, giving five rows.
    f.files({"a.txt", "c.txt", "e.txt"});
    QCOMPARE(f.model.rowCount(), 5);
    QVERIFY(rowsMatch());
    // Row 5 past the end, row -1, column 1, and any child of a row all give invalid indexes, since
    // the model is one flat column.
    QVERIFY(!tiles->index(5, 0).isValid());
    QVERIFY(!tiles->index(-1, 0).isValid());
    QVERIFY(!tiles->index(0, 1).isValid());
    QVERIFY(!tiles->index(0, 0, tiles->index(0, 0)).isValid());
    // Hit testing at the centre of a tile's visual rect gives back the index of that tile.
    QCOMPARE(grid->indexAt(grid->visualRect(tiles->index(4, 0)).center()), tiles->index(4, 0));
}

// A listing that adds tiles below those in sight leaves them alone: the grid
// neither lays out nor paints again and keeps its scroll position, however
// large the folder (a list view laid out every tile again). Tiles added before
// those in sight move them, and they are drawn again in their new places.
void tst_FileViews::gridListingsRedrawOnlyWhatMoves()
{
    ViewFixture f;
    QStringList names;
    // Names are padded to three digits (m000 to m059), so they sort in number order.
    for (int i = 0; i < 60; ++i)
        names.append(u"m%1.txt"_s.arg(i, 3, 10, QChar(u'0')));
    f.files(names);
    auto grid = f.grid();
    QCOMPARE(grid->columnCount(), 3);
    PaintCount count;
    grid->viewport()->installEventFilter(&count);
    QScrollBar *bar = grid->verticalScrollBar();
    const int pitch = GridTileDelegate::tileHeight + FileGridView::spacing;
    // Sixty tiles in three columns make 20 lines, so the scroll range ends 20 pitches minus the
    // viewport's height.
    QCOMPARE(bar->maximum(), 20 * pitch - grid->viewport()->height());
    // Scrolled down three lines, the middle tile near the top of the viewport is index 3 × 3 + 1 =
    // 10.
    bar->setValue(3 * pitch);
    drainEvents();
    const int inSight = grid->indexAt(QPoint(grid->viewport()->width() / 2, 40)).row();
    QCOMPARE(inSight, 3 * 3 + 1);
    const QRect tile = grid->tileRect(inSight);
    count.paints = 0;

    // z1 to z4 sort after every m name, so they are added below the tiles in sight.
    f.files({"z1.txt", "z2.txt", "z3.txt", "z4.txt"});
    drainEvents();
    QCOMPARE(grid->model()->rowCount(), 64);
    QCOMPARE(count.paints, 0);
    QCOMPARE(bar->value(), 3 * pitch);
    // 64 tiles need 22 lines, since 63 fills 21, so the range grows by two pitches without moving
    // the view.
    QCOMPARE(bar->maximum(), 22 * pitch - grid->viewport()->height());
    QCOMPARE(grid->tileRect(f.row("z4.txt")).top(), tile.top() + 18 * pitch);

    // a.txt sorts before every m name and shifts all of them one index on; that does repaint.
    f.files({"a.txt"});
    QTRY_VERIFY(count.paints > 0);
    QCOMPARE(bar->value(), 3 * pitch);
    const int moved = f.row(names.at(inSight));
    QCOMPARE(moved, inSight + 1);
    // m010 moves from index 10 to 11, the next column on the same line, one column width plus
    // spacing to the right.
    QCOMPARE(grid->tileRect(moved), tile.translated(grid->columnWidth() + FileGridView::spacing, 0));
    // The old place now holds index 10, which is m009.
    QCOMPARE(grid->indexAt(tile.center()).row(), inSight);
}

void tst_FileViews::renameFieldShowsItsSelection_data()
{
    QTest::addColumn<bool>("grid");
    QTest::addColumn<bool>("dark");
    for (const bool grid : {true, false})
        for (const bool dark : {false, true})
            QTest::addRow("%s, %s", grid ? "grid" : "list", dark ? "dark" : "light") << grid << dark;
}

// Fault: the field was drawn through, in the selected row's own colour, so
// the selected name showed no selection at all, and the typed text read at
// 3.15:1 on the row in light. The field shows against its tile or row, its
// selection against the field, and its text, selected or typed, at 4.5:1.
void tst_FileViews::renameFieldShowsItsSelection()
{
    QFETCH(bool, grid);
    QFETCH(bool, dark);
    // The program's own style is installed so its palette and field drawing apply. The scope guard
    // restores light mode even when a check fails.
    Appearance::installStyle();
    Appearance::shared().setDark(dark);
    const auto light = qScopeGuard([] { Appearance::shared().setDark(false); });
    ViewFixture f;
    f.files({"a.txt"});
    std::unique_ptr<QAbstractItemView> view;
    if (grid)
        view = f.grid();
    else
        view = f.table();
    // As after F2: the item selected, its whole name selected in the field.
    f.browser->setSelection({f.url("a.txt")});
    f.browser->setRenamingID(f.url("a.txt"));
    QLineEdit *editor = nullptr;
    QTRY_VERIFY((editor = view->findChild<QLineEdit *>(u"renameField"_s)) && editor->isVisible());
    // As after F2, the whole name starts out selected.
    QCOMPARE(editor->selectedText(), u"a.txt"_s);

    // Drawn at three times the size, so that the cores of small glyphs reach
    // the text's own colour.
    constexpr int scale = 3;
    const auto drawn = [&view] {
        // The device pixel ratio makes render draw at three times the size into the larger image.
        QImage image(view->viewport()->size() * scale, QImage::Format_ARGB32);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::transparent);
        view->viewport()->render(&image);
        return image;
    };
    const QRect field = editor->geometry();
    // The field's geometry is scaled to find it in the scaled image.
    const QRect scaled(field.topLeft() * scale, field.size() * scale);
    QImage image = drawn();
    // What lies around the field: the selected row or tile, just left of it.
    const QColor around = image.pixelColor((field.left() - 2) * scale, field.center().y() * scale);
    // The field's own background: at its far end, past the short name.
    const int emptyX = grid ? field.left() + 4 : field.right() - 4;
    const QColor background = image.pixelColor(emptyX * scale, field.center().y() * scale);
    // The field shows against what is around it: its edge or its inside.
    const QRect inside = scaled.adjusted(3 * scale, 3 * scale, -3 * scale, -3 * scale);
    double edge = 1.0;
    for (int y = scaled.top(); y <= scaled.bottom(); ++y)
        for (int x = scaled.left(); x <= scaled.right(); ++x)
            if (!inside.contains(x, y))
                edge = std::max(edge, contrastRatio(image.pixelColor(x, y), around));
    QVERIFY2(edge >= 3.0, qPrintable(QStringLiteral("field edge %1:1 on %2").arg(edge, 0, 'f', 2).arg(around.name())));

    // The selection shows against the field, where its text reads.
    const QColor highlight = editor->palette().color(QPalette::Highlight);
    QRect selection;
    for (int y = scaled.top(); y <= scaled.bottom(); ++y)
        for (int x = scaled.left(); x <= scaled.right(); ++x)
            if (contrastRatio(image.pixelColor(x, y), highlight) < 1.05 && inside.contains(x, y))
                selection |= QRect(x, y, 1, 1);
    QVERIFY(!selection.isEmpty());
    // The highlight must stand at 3:1 from the field's background, so the selection can be seen.
    QVERIFY2(contrastRatio(highlight, background) >= 3.0,
             qPrintable(QStringLiteral("selection %1 on field %2").arg(highlight.name(), background.name())));
    // The strongest contrast inside the selection, text against the highlight, must reach 4.5:1.
    const double selected = strongestContrast(image, selection, highlight);
    QVERIFY2(selected >= 4.5, qPrintable(QStringLiteral("selected text %1:1").arg(selected, 0, 'f', 2)));

    // Typed text, no longer selected, reads on the field.
    QTest::keyClick(editor, Qt::Key_End);
    QTest::keyClicks(editor, u"x"_s);
    QCOMPARE(editor->text(), u"a.txtx"_s);
    image = drawn();
    // The typed text against the field's background must reach 4.5:1.
    const double typed = strongestContrast(image, inside, background);
    QVERIFY2(typed >= 4.5, qPrintable(QStringLiteral("typed text %1:1 on %2").arg(typed, 0, 'f', 2).arg(background.name())));
}

void tst_FileViews::renameFieldHasNoNameBehindIt_data()
{
    QTest::addColumn<bool>("grid");
    QTest::newRow("grid") << true;
    QTest::newRow("list") << false;
}

// Behind the field the tile or row draws no name of its own: its glyphs
// would show around the text being typed. They come back with the
// name when the edit ends.
void tst_FileViews::renameFieldHasNoNameBehindIt()
{
    QFETCH(bool, grid);
    ViewFixture f;
    f.files({"a long old name.txt"});
    std::unique_ptr<QAbstractItemView> view;
    if (grid)
        view = f.grid();
    else
        view = f.table();
    const auto underField = [&view](const QRect &field) {
        // The view's own drawing, without the field over it.
        QImage drawn(view->viewport()->size(), QImage::Format_ARGB32);
        drawn.fill(Qt::transparent);
        // DrawWindowBackground without DrawChildren leaves out the field, so only the view's own
        // drawing is captured.
        view->viewport()->render(&drawn, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        QSet<QRgb> colours;
        // Two pixels are trimmed on each side, keeping the field's rim out of the sample.
        const QRect inner = field.adjusted(2, 2, -2, -2);
        for (int y = inner.top(); y <= inner.bottom(); ++y)
            for (int x = inner.left(); x <= inner.right(); ++x)
                colours.insert(drawn.pixel(x, y));
        return colours.size();
    };
    f.browser->setRenamingID(f.url("a long old name.txt"));
    QLineEdit *editor = nullptr;
    QTRY_VERIFY((editor = view->findChild<QLineEdit *>(u"renameField"_s)) && editor->isVisible());
    const QRect field = editor->geometry();
    // A single colour inside means no glyphs of the name are drawn under the field.
    QCOMPARE(underField(field), 1);
    // The editor may be deleted when the edit ends; QPointer turns to null instead of dangling.
    const QPointer<QLineEdit> shown(editor);
    f.browser->setRenamingID(std::nullopt);
    QTRY_VERIFY(!shown || !shown->isVisible());
    // Once the edit ends, the name is drawn again in the same place, giving more than one colour.
    QTRY_VERIFY(underField(field) > 1);
}

void tst_FileViews::listColumnsKeepTheirMinimum_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("minimum");
    QTest::newRow("name") << int(FileTableModel::name) << 180;
    QTest::newRow("date modified") << int(FileTableModel::modified) << 120;
}

void tst_FileViews::listColumnsKeepTheirMinimum()
{
    QFETCH(int, column);
    QFETCH(int, minimum);
    ViewFixture f;
    f.files({"a.txt"});
    auto list = f.table();
    QHeaderView *header = list->horizontalHeader();
    // A column starts at the width the list names as ideal for it.
    QCOMPARE(header->sectionSize(column), FileListView::idealColumnWidth(column));
    header->resizeSection(column, 10);
    // Resizing to 10 is held at the minimum: 180 for the name and 120 for the date.
    QCOMPARE(header->sectionSize(column), minimum);
}

// QTEST_MAIN supplies main and an application object, then runs each test slot with its data rows.
QTEST_MAIN(tst_FileViews)
#include "tst_FileViews.moc"
