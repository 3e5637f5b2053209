/*
 * Tests FileBrowserView, the screen that lists a vault's files, and the widgets and helpers it is
 * built from. ScreenFixture extends ViewFixture with an unlocked VaultController, a host window
 * and a FileBrowserView whose lock, storage-refresh and import callbacks only count their calls;
 * show() creates the screen, so a test must call it before touching screen. Most tests create
 * files, show the screen, drive the browser or send keys, clicks and drag events, then check the
 * screen's state, texts or grabbed pixels. Some call static helpers such as countText, deleteTitle
 * and OverviewFigures directly, with no screen at all.
 */
#include "ViewFixture.h"
#include "support/OperationWait.h"

#include "browser/FileOperation.h"
#include "browser_views/BreadcrumbBar.h"
#include "browser_views/CrumbButton.h"
#include "browser_views/EmptyVaultView.h"
#include "browser_views/FileBrowserView.h"
#include "browser_views/OverviewFigures.h"
#include "browser_views/OverviewStrip.h"
#include "browser_views/StatCard.h"
#include "browser_views/TransferBar.h"
#include "browser_views/VaultHeader.h"
#include "design/Appearance.h"
#include "design/ElidedLabel.h"
#include "design/ShownVaultName.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/QuietPlaceholder.h"
#include "design/StyledLabel.h"
#include "design/SymbolView.h"
#include "design/TopEdgeReveal.h"
#include "support/Contrast.h"
#include "vaults/VaultController.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QMenu>
#include <QScopeGuard>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <QCoro/QCoroTimer>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {
// The vault starts from an empty record and gets a named one in the constructor; importRequests,
// workspace, clock, sandbox and browser come from the ViewFixture base.
struct ScreenFixture : ViewFixture {
    VaultController vault{VaultRecord{}};
    int locks = 0;
    int storageRefreshes = 0;
    QWidget window;
    FileBrowserView *screen = nullptr;

    ScreenFixture()
    {
        VaultRecord record;
        record.name = u"Personal"_s;
        record.symbol = u"lock.fill"_s;
        record.capacityBytes = 1'000'000'000;
        record.imagePath = sandbox.path(u"Personal.asif"_s);
        vault.setRecord(record);
        vault.moveTo(VaultState::unlocked);
    }
    // The screen is a child of the window, yet it is deleted here, before the window member goes;
    // a test that already deleted it sets the pointer to null, which makes this delete do nothing.
    ~ScreenFixture() { delete screen; }

    // Shows the screen, its search field placed as the main window would.
    void show(int height = 700)
    {
        BrowserScreenServices services;
        services.lock = [this] { ++locks; };
        services.refreshStorage = [this] { ++storageRefreshes; };
        services.importFiles = [this] { ++importRequests; };
        services.workspace = &workspace;
        screen = new FileBrowserView(&vault, browser, services, &window);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        screen->searchField()->setParent(&window);
        layout->addWidget(screen->searchField());
        screen->searchField()->show();
        layout->addWidget(screen, 1);
        window.resize(900, height + screen->searchField()->sizeHint().height());
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            qFatal("no window");
    }
    // Advancing the fixture's clock by searchDelay starts the delayed search without real waiting.
    // A timeout only warns, so the test's own checks report what went wrong.
    void search(const QString &text)
    {
        browser->setSearchText(text);
        clock.advance(FileBrowserManager::searchDelay);
        // The search runs on workers: wait for its results.
        if (!QTest::qWaitFor([&] { return !browser->isSearching() || browser->searchResults().has_value(); }, 10000))
            qWarning("the search did not end");
        settle();
    }
};

// Polls every 5 ms until its progress is cancelled or a stop is requested, giving the transfer bar
// operations that stay until cancelled.
QCoro::Task<> runUntilCancelled(std::shared_ptr<OperationProgress> progress, std::stop_token stop)
{
    QTimer timer;
    while (!progress->isCancelled() && !stop.stop_requested()) {
        timer.start(5ms);
        co_await timer;
    }
}
} // namespace

class tst_FileBrowserView : public QObject
{
    Q_OBJECT

private slots:
    void contentSwitch_data();
    void contentSwitch();
    void deleteAsksFirst_data();
    void deleteAsksFirst();
    void errorAlertClearsTheMessage();
    void lockFailureAlert_data();
    void lockFailureAlert();
    void findFocusesTheSearchField();
    void backAndForwardFollowTheStacks();
    void transferBar();
    void countTexts();
    void crumbs();
    void overviewFigures_data();
    void overviewFigures();
    void overviewFollowsHeight_data();
    void overviewFollowsHeight();
    void overviewComesAndGoesWithTheHeight();
    void dragOverTheEmptyVault_data();
    void dragOverTheEmptyVault();
    void listingChangesRefreshStorage();
    void pathBarKeepsItsCrumbsInSight();
    void rootCrumbFollowsARename();
    void vaultNameShowsOneWay_data();
    void vaultNameShowsOneWay();
    void longVaultNamesAreCutAtTheirEnd();
    void deleteTitleIsolatesTheName_data();
    void deleteTitleIsolatesTheName();
    void escapeClearsTheSearch();
    void listLetsTheCardShowThrough();
    void moreShowsNoMenuArrow();
    void statCardsShrinkAndReadAsOne();
};

void tst_FileBrowserView::contentSwitch_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("search");
    QTest::addColumn<bool>("grid");
    QTest::addColumn<int>("content");
    QTest::addColumn<QString>("detail");

    using C = FileBrowserView::Content;
    QTest::newRow("empty vault") << QStringList{} << "" << "" << false << int(C::emptyVault) << "";
    QTest::newRow("only hidden items: empty vault") << QStringList{".hidden"} << "" << "" << false << int(C::emptyVault) << "";
    QTest::newRow("empty folder") << QStringList{"sub/"} << "sub" << "" << false << int(C::emptyFolder) << "";
    QTest::newRow("list") << QStringList{"a.txt"} << "" << "" << false << int(C::listing) << "";
    QTest::newRow("grid") << QStringList{"a.txt"} << "" << "" << true << int(C::listing) << "";
    // Spaces alone are no search, so the empty folder stays on screen; " zz " matches nothing and
    // is quoted as typed, spaces kept, between isolate marks.
    QTest::newRow("spaces are no search") << QStringList{"sub/", "a.txt"} << "sub" << "   " << false << int(C::emptyFolder) << "";
    QTest::newRow("no results, text as typed") << QStringList{"a.txt"} << "" << " zz " << false << int(C::noResults)
                                               << "Nothing in this vault matches “\u2068 zz \u2069”.";
    QTest::newRow("found") << QStringList{"a.txt", "sub/abc.txt"} << "" << "abc" << true << int(C::listing) << "";
}

void tst_FileBrowserView::contentSwitch()
{
    QFETCH(QStringList, files);
    QFETCH(QString, folder);
    QFETCH(QString, search);
    QFETCH(bool, grid);
    QFETCH(int, content);
    QFETCH(QString, detail);

    ScreenFixture f;
    f.files(files);
    f.browser->setViewMode(grid ? BrowserViewMode::grid : BrowserViewMode::list);
    f.show();
    if (!folder.isEmpty()) {
        f.browser->navigate(f.url(folder));
        f.settle();
    }
    if (!search.isEmpty())
        f.search(search);
    // The page follows the row; a listing must also use the widget for the view mode, and the
    // empty vault's Add button must reach the import callback once.
    QCOMPARE(int(f.screen->content()), content);
    if (content == int(FileBrowserView::Content::listing))
        QCOMPARE(f.screen->contentWidget(), grid ? static_cast<QWidget *>(f.screen->grid()) : static_cast<QWidget *>(f.screen->list()));
    if (!detail.isEmpty())
        QCOMPARE(f.screen->noResultsPlaceholder()->detail()->text(), detail);
    if (content == int(FileBrowserView::Content::emptyVault)) {
        f.screen->emptyVaultView()->addButton()->click();
        QCOMPARE(f.importRequests, 1);
    }
}

void tst_FileBrowserView::deleteAsksFirst_data()
{
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("left");

    // With nothing selected no box appears; Return and Escape both leave every file, since Cancel
    // is the default button, and only the delete button removes the three.
    QTest::newRow("nothing selected: no question") << QStringList{} << "" << "" << QStringList{"a.txt", "b.txt", "c.txt", "d.txt"};
    QTest::newRow("one, return cancels") << QStringList{"a.txt"} << "Delete “\u2068a.txt\u2069”?" << "return" << QStringList{"a.txt", "b.txt", "c.txt", "d.txt"};
    QTest::newRow("one, escape cancels") << QStringList{"a.txt"} << "Delete “\u2068a.txt\u2069”?" << "escape" << QStringList{"a.txt", "b.txt", "c.txt", "d.txt"};
    QTest::newRow("three, confirmed") << QStringList{"a.txt", "b.txt", "c.txt"} << "Delete 3 items?" << "delete" << QStringList{"d.txt"};
}

void tst_FileBrowserView::deleteAsksFirst()
{
    QFETCH(QStringList, selected);
    QFETCH(QString, title);
    QFETCH(QString, answer);
    QFETCH(QStringList, left);

    ScreenFixture f;
    f.files({"a.txt", "b.txt", "c.txt", "d.txt"});
    f.show();
    QSet<QUrl> selection;
    for (const QString &name : selected)
        selection.insert(f.url(name));
    f.browser->setSelection(selection);
    f.screen->deleteAction()->trigger();
    QMessageBox *box = f.screen->deleteConfirmation();
    if (title.isEmpty()) {
        QVERIFY(!box);
        QVERIFY(f.screen->pendingDelete().isEmpty());
        return;
    }
    QVERIFY(box);
    QTRY_VERIFY(box->isVisible());
    QCOMPARE(box->text(), title);
    QCOMPARE(box->textFormat(), Qt::PlainText); // a name is never markup
    QCOMPARE(box->informativeText(), u"Deleted items are removed immediately and can’t be restored."_s);
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
    QCOMPARE(f.names(f.screen->pendingDelete()), selected);
    if (answer == u"return")
        QTest::keyClick(box, Qt::Key_Return);
    else if (answer == u"escape")
        QTest::keyClick(box, Qt::Key_Escape);
    else
        box->buttons().constFirst() == box->button(QMessageBox::Cancel) ? box->buttons().constLast()->click()
                                                                           : box->buttons().constFirst()->click();
    // The pending list is cleared by any answer, Cancel or delete.
    QVERIFY(f.screen->pendingDelete().isEmpty());
    // Waits for the listing to match, then settles and checks again, so a late refresh that
    // brought files back would fail here.
    QTRY_COMPARE(f.listedNames(), left);
    f.settle();
    QCOMPARE(f.listedNames(), left);
}

void tst_FileBrowserView::errorAlertClearsTheMessage()
{
    ScreenFixture f;
    f.files({"a.txt"});
    f.show();
    QVERIFY(!f.screen->errorAlert());
    // A message on the browser opens the alert; OK clears the browser's message and closes it, and
    // a new message opens the alert again.
    f.browser->setErrorMessage(u"The disk is full."_s);
    QMessageBox *box = f.screen->errorAlert();
    QVERIFY(box);
    QCOMPARE(box->text(), u"Couldn’t Complete the Operation"_s);
    QCOMPARE(box->informativeText(), u"The disk is full."_s);
    box->button(QMessageBox::Ok)->click();
    QCOMPARE(f.browser->errorMessage(), std::nullopt);
    QTRY_VERIFY(!f.screen->errorAlert());
    f.browser->setErrorMessage(u"Again."_s);
    QTRY_VERIFY(f.screen->errorAlert());
    QCOMPARE(f.screen->errorAlert()->informativeText(), u"Again."_s);
}

void tst_FileBrowserView::lockFailureAlert_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("locks");
    QTest::newRow("OK") << "OK" << 0;
    QTest::newRow("Try Again") << "Try Again" << 1;
}

void tst_FileBrowserView::lockFailureAlert()
{
    QFETCH(QString, button);
    QFETCH(int, locks);
    ScreenFixture f;
    f.files({"a.txt"});
    f.show();
    // A busy error on an unlocked vault opens the lock failure alert; buttons are matched by text
    // with mnemonic ampersands removed.
    f.vault.setLastError(VaultError::busy(u"Editor"_s));
    QMessageBox *box = f.screen->lockFailureAlert();
    QVERIFY(box);
    QCOMPARE(box->text(), u"Couldn’t Lock the Vault"_s);
    QCOMPARE(box->informativeText(), VaultError::busy(u"Editor"_s).errorDescription());
    for (QAbstractButton *candidate : box->buttons()) {
        if (candidate->text().remove(u'&') == button)
            candidate->click();
    }
    // Either button clears the vault's error; only Try Again calls lock, so locks ends at 1 for it
    // and 0 for OK.
    QCOMPARE(f.vault.lastError().has_value(), false);
    QCOMPARE(f.locks, locks);

    // A locking vault's error is not a failed lock.
    QTRY_VERIFY(!f.screen->lockFailureAlert());
    f.vault.moveTo(VaultState::locking);
    f.vault.setLastError(VaultError::busy());
    QVERIFY(!f.screen->lockFailureAlert());
}

void tst_FileBrowserView::findFocusesTheSearchField()
{
    ScreenFixture f;
    f.files({"a.txt", "b.txt"});
    f.browser->setViewMode(BrowserViewMode::grid);
    f.show();
    f.window.activateWindow();
    QTRY_VERIFY(f.screen->grid()->hasFocus());
    // Ctrl+F from the grid moves focus to the search field, and typed text reaches the browser at
    // once while focus stays there.
    QTest::keyClick(f.screen->grid(), Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(f.screen->searchField()->hasFocus());
    QTest::keyClicks(f.screen->searchField(), "b.t");
    QCOMPARE(f.browser->searchText(), u"b.t"_s);
    QVERIFY(f.screen->searchField()->hasFocus());
}

void tst_FileBrowserView::backAndForwardFollowTheStacks()
{
    ScreenFixture f;
    f.files({"sub/"});
    f.show();
    QAction *back = f.screen->backAction();
    QAction *forward = f.screen->forwardAction();
    // Both start disabled; each button follows its navigation stack as the test goes there and
    // back.
    QVERIFY(!back->isEnabled() && !forward->isEnabled());
    f.browser->navigate(f.url("sub"));
    QTRY_VERIFY(back->isEnabled() && !forward->isEnabled());
    back->trigger();
    QCOMPARE(f.browser->currentDirectory(), f.url(""));
    QVERIFY(!back->isEnabled() && forward->isEnabled());
    forward->trigger();
    QCOMPARE(f.browser->currentDirectory(), f.url("sub"));
    QCOMPARE(back->shortcuts().first(), QKeySequence(Qt::CTRL | Qt::Key_BracketLeft));
    QCOMPARE(forward->shortcuts().first(), QKeySequence(Qt::CTRL | Qt::Key_BracketRight));
}

void tst_FileBrowserView::transferBar()
{
    ScreenFixture f;
    f.files({"a.txt"});
    f.show();
    TransferBar *bar = f.screen->transferBar();
    // An operation with an empty title does not show the bar; only the titled one does, as its
    // single row.
    f.browser->startOperation(QString(), runUntilCancelled);
    QTRY_COMPARE_OPERATION(f.browser->operations().size(), 1);
    QVERIFY(!bar->isVisible());
    f.browser->startOperation(u"Importing 3 items"_s, runUntilCancelled);
    QTRY_COMPARE_OPERATION(f.browser->operations().size(), 2);
    QTRY_VERIFY_OPERATION(bar->isVisible());
    QCOMPARE(bar->rowCount(), 1);
    FileOperation *titled = f.browser->operations().at(1);
    auto *cancel = bar->findChild<QAbstractButton *>();
    QVERIFY(cancel);
    // The bar's cancel button cancels that operation's progress, runUntilCancelled returns and the
    // operation is removed, hiding the bar again.
    cancel->click();
    QVERIFY(titled->progress()->isCancelled());
    QTRY_COMPARE_OPERATION(f.browser->operations().size(), 1);
    QTRY_VERIFY_OPERATION(!bar->isVisible());
    // The untitled operation has no row, so it is cancelled through the static
    // TransferBar::cancel.
    TransferBar::cancel(f.browser->operations().first());
    QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
}

void tst_FileBrowserView::countTexts()
{
    // countText takes the selected count and the total: "0 items" and "1 item" with nothing
    // selected, "2 of 10 selected" otherwise.
    QCOMPARE(BreadcrumbBar::countText(0, 0), u"0 items"_s);
    QCOMPARE(BreadcrumbBar::countText(0, 1), u"1 item"_s);
    QCOMPARE(BreadcrumbBar::countText(2, 10), u"2 of 10 selected"_s);
    ScreenFixture f;
    f.files({"a.txt", "b.txt", ".hidden"});
    f.browser->setShowHidden(true);
    f.settle();
    f.show();
    // a.txt and .hidden are selected, then hidden items are hidden: the label reads 1 of 2, and
    // showing them again gives 2 of 3, so the selection was kept meanwhile.
    f.browser->setSelection({f.url("a.txt"), f.url(".hidden")});
    f.browser->setShowHidden(false);
    f.settle();
    // Only what is shown counts: a selected item no longer shown does not.
    QCOMPARE(f.screen->breadcrumbBar()->countLabel()->text(), u"1 of 2 selected"_s);
    f.browser->setShowHidden(true);
    f.settle();
    QCOMPARE(f.screen->breadcrumbBar()->countLabel()->text(), u"2 of 3 selected"_s);
}

void tst_FileBrowserView::crumbs()
{
    ScreenFixture f;
    f.files({"one/two/"});
    f.show();
    f.browser->navigate(f.url("one"));
    f.browser->navigate(f.url("one/two"));
    QTRY_COMPARE(f.screen->breadcrumbBar()->crumbs().size(), 3);
    QList<CrumbButton *> crumbs = f.screen->breadcrumbBar()->crumbs();
    // The root crumb shows the vault name between isolate marks; the last crumb is the current
    // folder.
    QCOMPARE(crumbs.at(0)->text(), u"\u2068Personal\u2069"_s);
    QCOMPARE(crumbs.at(2)->text(), u"two"_s);
    QVERIFY(crumbs.at(2)->isCurrent() && !crumbs.at(0)->isCurrent());

    // A drop from outside on the middle crumb copies into its folder.
    const QString original = f.sandbox.write(u"outside/x.txt"_s, "x");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(original)});
    Qt::DropAction action = Qt::IgnoreAction;
    // The drop on the middle crumb is a copy: the file lands in one and the outside original
    // stays.
    QVERIFY(dropOn(crumbs.at(1), crumbs.at(1)->rect().center(), data, &action));
    QCOMPARE(action, Qt::CopyAction);
    QTRY_COMPARE(f.sandbox.read(u"vault/one/x.txt"_s), QByteArray("x"));
    QVERIFY(QFile::exists(original));

    // Reached by Tab, a crumb shows that the keys are on it.
    f.screen->searchField()->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(f.screen->searchField()->hasFocus());
    // A picture taken before the focus, to compare with one after; the change must reach at least
    // 3.0 by the Contrast support's strongestChange.
    const QImage away = crumbs.at(1)->grab().toImage();
    crumbs.at(1)->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(crumbs.at(1)->hasFocus());
    QVERIFY(strongestChange(away, crumbs.at(1)->grab().toImage()) >= 3.0);
    // Tab goes on from crumb to crumb, never to the strip that holds them.
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(f.window.windowHandle(), Qt::Key_Tab);
        QVERIFY(!qobject_cast<QScrollArea *>(QApplication::focusWidget()));
    }

    // Clicking the root crumb goes to the root, clears the forward stack and leaves one crumb.
    crumbs.at(0)->click();
    QTRY_COMPARE(f.browser->currentDirectory(), f.url(""));
    QVERIFY(f.browser->forwardStack().isEmpty());
    QTRY_COMPARE(f.screen->breadcrumbBar()->crumbs().size(), 1);
}

void tst_FileBrowserView::overviewFigures_data()
{
    QTest::addColumn<bool>("hasStorage");
    QTest::addColumn<qint64>("used");
    QTest::addColumn<qint64>("capacity");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("alert");
    QTest::addColumn<qint64>("shownCapacity");

    // 5 MB of 1 GB shows as "<1%"; 900.1 MB rounds to 90% yet is over nine tenths, so only it is
    // nearly full; with no storage figures the capacity is the record's 2 GB and image 0.
    QTest::newRow("a little used") << true << qint64(5'000'000) << qint64(1'000'000'000) << "<1%" << false << qint64(1'000'000'000);
    QTest::newRow("nothing used") << true << qint64(0) << qint64(1'000'000'000) << "0%" << false << qint64(1'000'000'000);
    QTest::newRow("exactly nine tenths") << true << qint64(900'000'000) << qint64(1'000'000'000) << "90%" << false << qint64(1'000'000'000);
    QTest::newRow("just over nine tenths") << true << qint64(900'100'000) << qint64(1'000'000'000) << "90%" << true << qint64(1'000'000'000);
    QTest::newRow("no figures: the record's capacity") << false << qint64(0) << qint64(0) << "0%" << false << qint64(2'000'000'000);
}

void tst_FileBrowserView::overviewFigures()
{
    QFETCH(bool, hasStorage);
    QFETCH(qint64, used);
    QFETCH(qint64, capacity);
    QFETCH(QString, tag);
    QFETCH(bool, alert);
    QFETCH(qint64, shownCapacity);

    std::optional<StorageInfo> storage;
    if (hasStorage)
        storage = StorageInfo{capacity, used, capacity - used, 123};
    // The second argument is the record's capacity, used when storage is null; the third is the
    // listed items to count.
    const OverviewFigures figures = OverviewFigures::from(storage, 2'000'000'000, {});
    QCOMPARE(figures.usedTag(), tag);
    QCOMPARE(figures.isNearlyFull(), alert);
    QCOMPARE(figures.capacity, shownCapacity);
    QCOMPARE(figures.image, hasStorage ? 123 : 0);
    // With no storage and zero capacity the fraction is still 0.0.
    QCOMPARE(OverviewFigures::from(std::nullopt, 0, {}).fraction, 0.0);

    // Counts and their texts; hidden items never count.
    ScreenFixture f;
    // The hidden file and folder are listed because showHidden is on, yet they are not counted:
    // total 1 and "0 folders".
    f.files({"one.txt", ".hidden", ".hidden folder/"});
    f.browser->setShowHidden(true);
    f.settle();
    const OverviewFigures one = OverviewFigures::from(std::nullopt, 0, f.browser->directoryItems());
    QCOMPARE(one.total(), 1);
    QCOMPARE(one.itemUnit(), u"item"_s);
    QCOMPARE(one.countFooter(), u"0 folders · 1 file"_s);
    // one.txt is still there, so five items: 3 folders and 2 files, with the unit now plural.
    f.files({"a/", "b/", "c/", "two.txt"});
    const OverviewFigures five = OverviewFigures::from(std::nullopt, 0, f.browser->directoryItems());
    QCOMPARE(five.itemUnit(), u"items"_s);
    QCOMPARE(five.countFooter(), u"3 folders · 2 files"_s);

    using Split = std::pair<QString, QString>;
    // split cuts at the first space into figure and unit; no space gives an empty unit, an empty
    // text gives "0", and later spaces stay in the unit.
    QCOMPARE(OverviewFigures::split(u"1.2 GB"_s), Split(u"1.2"_s, u"GB"_s));
    QCOMPARE(OverviewFigures::split(u"Zero KB"_s), Split(u"Zero"_s, u"KB"_s));
    QCOMPARE(OverviewFigures::split(u"12"_s), Split(u"12"_s, QString()));
    QCOMPARE(OverviewFigures::split(QString()), Split(u"0"_s, QString()));
    QCOMPARE(OverviewFigures::split(u"1 2 3"_s), Split(u"1"_s, u"2 3"_s));
}

void tst_FileBrowserView::overviewFollowsHeight_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("shows");
    // The overview shows only above 560 points of screen height.
    QTest::newRow("560") << 560 << false;
    QTest::newRow("561") << 561 << true;
}

void tst_FileBrowserView::overviewFollowsHeight()
{
    QFETCH(int, height);
    QFETCH(bool, shows);
    ScreenFixture f;
    f.files({"a.txt"});
    f.show(height);
    QTRY_COMPARE(f.screen->height(), height);
    QCOMPARE(f.screen->showsOverview(), shows);
    QCOMPARE(f.screen->overview()->isVisible(), shows);
    QCOMPARE(f.screen->header()->pillText(), u"Unlocked"_s);
    f.vault.moveTo(VaultState::locking);
    // The header pill follows the vault's state.
    QCOMPARE(f.screen->header()->pillText(), u"Locking…"_s);
}

// Crossing 560 points while shown, the overview fades and slides out of its
// room, which closes up (the card moves up), and comes back the same way.
void tst_FileBrowserView::overviewComesAndGoesWithTheHeight()
{
    ScreenFixture f;
    f.files({"a.txt"});
    f.show(700);
    QTRY_COMPARE(f.screen->height(), 700);
    TopEdgeReveal *reveal = f.screen->overviewReveal();
    QCOMPARE(reveal->content(), static_cast<QWidget *>(f.screen->overview()));
    QWidget *card = f.screen->breadcrumbBar()->parentWidget();
    const int headerBottom = f.screen->header()->geometry().bottom() + 1;
    const int strip = f.screen->overview()->height();
    QVERIFY(strip > 0);
    const auto stripTop = [&] { return f.screen->overview()->mapTo(f.screen, QPoint(0, 0)).y(); };
    // The strip sits 18 points below the header and the card 18 points below the strip.
    QCOMPARE(stripTop(), headerBottom + 18);
    QCOMPARE(card->y(), headerBottom + 18 + strip + 18);

    const int field = f.screen->searchField()->sizeHint().height();
    f.window.resize(900, 560 + field);
    QTRY_COMPARE(f.screen->height(), 560);
    QVERIFY(!f.screen->showsOverview());
    QVERIFY(!reveal->isShown());
    QTRY_COMPARE(reveal->progress(), 0.0);
    QVERIFY(!f.screen->overview()->isVisible());
    // Hidden, the strip's room closes: the card rises to 18 points below the header and the reveal
    // has no height.
    QTRY_COMPARE(card->y(), headerBottom + 18);
    QCOMPARE(reveal->height(), 0);

    f.window.resize(900, 561 + field);
    QTRY_COMPARE(f.screen->height(), 561);
    QVERIFY(f.screen->showsOverview());
    QVERIFY(f.screen->overview()->isVisible());
    QTRY_COMPARE(reveal->progress(), 1.0);
    // Shown again, the card returns to its first place and the strip to its full height.
    QTRY_COMPARE(card->y(), headerBottom + 18 + strip + 18);
    QCOMPARE(stripTop(), headerBottom + 18);
    QCOMPARE(f.screen->overview()->height(), strip);

    // The screen goes while the strip is on its way out, and the time its
    // animation would have taken passes.
    f.window.resize(900, 500 + field);
    QTRY_VERIFY(!f.screen->showsOverview());
    delete f.screen;
    f.screen = nullptr;
    // A separate animation longer than overviewMilliseconds lets that time pass with events
    // running, so anything the deleted screen left running gets its chance to fire while the test
    // is still live.
    QVariantAnimation longer;
    longer.setDuration(FileBrowserView::overviewMilliseconds + 100);
    longer.setStartValue(0.0);
    longer.setEndValue(1.0);
    QSignalSpy ended(&longer, &QAbstractAnimation::finished);
    longer.start();
    QVERIFY(ended.wait());
}

void tst_FileBrowserView::dragOverTheEmptyVault_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

// Files dragged over an empty vault turn its badge to the accent on
// accentSoft and its dashed border to a 2-point accent line, eased over
// 0.15 s; the drag leaving turns them back. No drop highlight is drawn.
void tst_FileBrowserView::dragOverTheEmptyVault()
{
    QFETCH(bool, dark);
    Appearance::shared().setDark(dark);
    // The guard puts back the light appearance whatever the outcome, so later tests start light.
    const auto light = qScopeGuard([] { Appearance::shared().setDark(false); });
    ScreenFixture f;
    f.show();
    QCOMPARE(f.screen->content(), FileBrowserView::Content::emptyVault);
    EmptyVaultView *empty = f.screen->emptyVaultView();
    QTRY_VERIFY(empty->isVisible() && empty->width() > 200);
    // On the first dash of the top edge: its first pixel row is stroked
    // either way, the second only by the wider line. Below the badge's
    // symbol, inside its circle.
    const QPoint outer(40, 18), inner(40, 19);
    const QPoint circle = empty->badge()->geometry().center() + QPoint(0, 28);
    // Grabs afresh on each call, so it sees the latest paint.
    const auto pixel = [&](QPoint point) { return empty->grab().toImage().pixelColor(point); };
    QCOMPARE(pixel(outer), resolved(Palette::hairline));
    QVERIFY(pixel(inner) != resolved(Palette::hairline));
    QCOMPARE(pixel(circle), resolved(Palette::infoSoft));
    QCOMPARE(empty->badge()->color(), Palette::info);

    const QString original = f.sandbox.write(u"outside/x.txt"_s, "x");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(original)});
    // A drag bringing a file's URL, offering copy and move, is accepted and targets the empty
    // view.
    QDragEnterEvent enter(empty->rect().center(), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(empty, &enter);
    QVERIFY(enter.isAccepted());
    QVERIFY(empty->isTargeted());
    // It eases into the targeted look rather than switching.
    QVERIFY(empty->targetProgress() < 1.0);
    QTRY_COMPARE(empty->targetProgress(), 1.0);
    QCOMPARE(pixel(outer), resolved(Palette::accent));
    QCOMPARE(pixel(inner), resolved(Palette::accent));
    QCOMPARE(pixel(circle), resolved(Palette::accentSoft));
    QCOMPARE(empty->badge()->color(), Palette::accent);
    // Over the listing area only the pages are shown, no highlight.
    for (QWidget *child : f.screen->listingArea()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        QCOMPARE(child->isVisible(), child == empty->parentWidget());

    QDragLeaveEvent leave;
    // The leave goes to the listing area, not the empty view, and still clears the target and
    // eases back.
    QCoreApplication::sendEvent(f.screen->listingArea(), &leave);
    QVERIFY(!empty->isTargeted());
    QVERIFY(empty->targetProgress() > 0.0);
    QTRY_COMPARE(empty->targetProgress(), 0.0);
    QCOMPARE(pixel(outer), resolved(Palette::hairline));
    QCOMPARE(pixel(circle), resolved(Palette::infoSoft));
    QCOMPARE(empty->badge()->color(), Palette::info);
}

void tst_FileBrowserView::listingChangesRefreshStorage()
{
    ScreenFixture f;
    f.files({"a.txt"});
    f.show();
    QCOMPARE(f.storageRefreshes, 0);
    f.sandbox.write(u"vault/b.txt"_s);
    f.list();
    f.settle();
    // One refresh when the listing changes.
    QCOMPARE(f.storageRefreshes, 1);
    f.list();
    f.settle();
    QCOMPARE(f.storageRefreshes, 1); // the same listing again changes nothing
}

QTEST_MAIN(tst_FileBrowserView)
#include "tst_FileBrowserView.moc"

namespace {
// Whether a widget is shown whole: its full height, nothing of it clipped
// away by the widgets around it.
bool inSight(QWidget *widget)
{
    // Only the height is checked: at least the size hint, and a visible region as tall as the
    // widget, so nothing is clipped above or below.
    return widget->isVisible() && widget->height() >= widget->sizeHint().height()
        && widget->visibleRegion().boundingRect().height() == widget->height();
}

bool crumbsInSight(BreadcrumbBar *bar, int count)
{
    const QList<CrumbButton *> crumbs = bar->crumbs();
    // True only with exactly count crumbs, each shown whole.
    return crumbs.size() == count && std::all_of(crumbs.begin(), crumbs.end(), inSight);
}
} // namespace

// Crumbs made after the bar is shown are laid out later: the bar keeps its
// height, and they show whole, in a subfolder and during a search.
void tst_FileBrowserView::pathBarKeepsItsCrumbsInSight()
{
    ScreenFixture f;
    f.files({"one/two/needle.txt", "a.txt"});
    f.show();
    BreadcrumbBar *bar = f.screen->breadcrumbBar();
    QTRY_VERIFY(crumbsInSight(bar, 1));
    // The bar's height at the root, which must not change as crumbs and the search label come and
    // go.
    const int height = bar->height();

    f.browser->navigate(f.url("one"));
    f.browser->navigate(f.url("one/two"));
    QTRY_VERIFY(crumbsInSight(bar, 3));
    QCOMPARE(bar->height(), height);

    f.search(u"needle"_s);
    // The search started in one/two keeps its three crumbs and shows the search label beside them.
    QVERIFY(f.browser->isSearching());
    QTRY_VERIFY(crumbsInSight(bar, 3));
    QTRY_VERIFY(inSight(bar->searchLabel()));
    QCOMPARE(bar->height(), height);
    f.browser->setSearchText(QString());
    f.settle();

    // A click where the root crumb shows goes back to the root.
    QTRY_VERIFY(crumbsInSight(bar, 3));
    CrumbButton *root = bar->crumbs().constFirst();
    // The click goes through the window at the crumb's centre, so any widget lying over the crumb
    // would take it instead.
    QTest::mouseClick(f.window.windowHandle(), Qt::LeftButton, Qt::NoModifier, root->mapTo(&f.window, root->rect().center()));
    QTRY_COMPARE(f.browser->currentDirectory(), f.url(""));
    QTRY_VERIFY(crumbsInSight(bar, 1));
    QCOMPARE(bar->height(), height);
}

void tst_FileBrowserView::rootCrumbFollowsARename()
{
    ScreenFixture f;
    f.files({"one/"});
    f.show();
    f.browser->navigate(f.url("one"));
    QTRY_COMPARE(f.screen->breadcrumbBar()->crumbs().size(), 2);
    VaultRecord record = f.vault.record();
    record.name = u"Family"_s;
    f.vault.setRecord(record);
    // A rename changes the root crumb's text and keeps the path at two crumbs.
    QTRY_COMPARE(f.screen->breadcrumbBar()->crumbs().constFirst()->text(), u"\u2068Family\u2069"_s);
    QCOMPARE(f.screen->breadcrumbBar()->crumbs().size(), 2);
}

void tst_FileBrowserView::vaultNameShowsOneWay_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << u"Personal"_s << u"\u2068Personal\u2069"_s;
    // A vault name keeps an override character as typed and turns a line feed into a space, unlike
    // the delete title's file names, which show U+FFFD for both.
    QTest::newRow("right-to-left override") << u"Tax \u202EPapers"_s << u"\u2068Tax \u202EPapers\u2069"_s;
    QTest::newRow("line feed") << u"Tax\nPapers"_s << u"\u2068Tax Papers\u2069"_s;
}

// Fault: the header and the root crumb showed a vault's name as a file's
// (a direction mark as a replacement mark), unlike the window title, the
// sidebar, the sheets and the alerts. It shows one way: on one line,
// isolated, its letters as typed.
void tst_FileBrowserView::vaultNameShowsOneWay()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    ScreenFixture f;
    f.files({"one/"});
    VaultRecord record = f.vault.record();
    record.name = name;
    f.vault.setRecord(record);
    f.show();
    QCOMPARE(shownVaultName(name), shown);
    // The header, the start of its accessible name and the root crumb all show what shownVaultName
    // gives.
    QCOMPARE(f.screen->header()->name()->fullText(), shown);
    QVERIFY(f.screen->header()->accessibleName().startsWith(shown + u", "_s));
    QTRY_VERIFY(!f.screen->breadcrumbBar()->crumbs().isEmpty());
    QCOMPARE(f.screen->breadcrumbBar()->crumbs().constFirst()->text(), shown);
    // A folder's crumb is still shown as a file name is.
    f.browser->navigate(f.url("one"));
    QTRY_COMPARE(f.screen->breadcrumbBar()->crumbs().size(), 2);
    QCOMPARE(f.screen->breadcrumbBar()->crumbs().constFirst()->text(), shown);
    // A folder crumb has no isolate marks.
    QCOMPARE(f.screen->breadcrumbBar()->crumbs().at(1)->text(), u"one"_s);
}

// A long name is cut at its end, whole in its tooltip and accessible name,
// and never widens the screen.
void tst_FileBrowserView::longVaultNamesAreCutAtTheirEnd()
{
    ScreenFixture f;
    f.files({"a.txt"});
    f.show();
    // The narrowest width before the rename; the long name must not raise it.
    const int narrowest = f.screen->minimumSizeHint().width();

    QString name;
    while (name.size() < 200)
        name += u"Family Archive "_s;
    name = name.left(200);
    VaultRecord record = f.vault.record();
    record.name = name;
    f.vault.setRecord(record);
    f.settle();
    QCOMPARE(f.screen->minimumSizeHint().width(), narrowest);

    // Shown isolated, as everywhere: the cut keeps the closing isolate.
    const QString isolated = u"\u2068"_s + name + u"\u2069"_s;
    ElidedLabel *header = f.screen->header()->name();
    QTRY_VERIFY(header->isElided());
    QVERIFY(header->text().endsWith(u"…\u2069"_s));
    // chopped(2) drops the ellipsis and the closing isolate, leaving a start of the full isolated
    // name.
    QVERIFY(isolated.startsWith(header->text().chopped(2)));
    QVERIFY(header->width() < f.screen->width());
    QCOMPARE(header->toolTip(), isolated);
    QCOMPARE(header->accessibleName(), isolated);

    QTRY_COMPARE(f.screen->breadcrumbBar()->crumbs().constFirst()->text(), isolated);
    CrumbButton *root = f.screen->breadcrumbBar()->crumbs().constFirst();
    QVERIFY(root->width() <= CrumbButton::maximumWidth);
    // The crumb's shown text ends with an ellipsis, with or without the closing isolate after it;
    // what comes before the ellipsis must start the full name.
    QVERIFY2(root->shownText().endsWith(u'…') || root->shownText().endsWith(u"…\u2069"_s), qPrintable(root->shownText()));
    QVERIFY(isolated.startsWith(root->shownText().left(root->shownText().indexOf(u'…'))));
    QCOMPARE(root->toolTip(), isolated);
    QCOMPARE(root->accessibleName(), isolated);
    QTRY_VERIFY(inSight(root));
    // The crumb's visible part starts at its left edge, so none of it is scrolled out to the left.
    QCOMPARE(root->visibleRegion().boundingRect().left(), 0);
}

void tst_FileBrowserView::deleteTitleIsolatesTheName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << u"a.txt"_s << u"Delete “\u2068a.txt\u2069”?"_s;
    QTest::newRow("right-to-left override") << u"rtl\u202Etxt.exe"_s << u"Delete “\u2068rtl\uFFFDtxt.exe\u2069”?"_s;
    QTest::newRow("line feed") << u"line\nbreak.txt"_s << u"Delete “\u2068line\uFFFDbreak.txt\u2069”?"_s;
}

void tst_FileBrowserView::deleteTitleIsolatesTheName()
{
    QFETCH(QString, name);
    QFETCH(QString, title);
    FileItem item;
    item.name = name;
    // One item is quoted between isolate marks with an override or line feed shown as U+FFFD; two
    // or more give a count.
    QCOMPARE(FileBrowserView::deleteTitle({item}), title);
    QCOMPARE(FileBrowserView::deleteTitle({item, item}), u"Delete 2 items?"_s);
}

void tst_FileBrowserView::escapeClearsTheSearch()
{
    ScreenFixture f;
    f.files({"needle.txt", "a.txt"});
    f.show();
    f.screen->findAction()->trigger();
    QTRY_VERIFY(f.screen->searchField()->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), u"needle"_s);
    QCOMPARE(f.browser->searchText(), u"needle"_s);
    // Escape in the field empties it and the browser's search text, and stops the search.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QCOMPARE(f.screen->searchField()->text(), QString());
    QCOMPARE(f.browser->searchText(), QString());
    QVERIFY(!f.browser->isSearching());
}

// The list lies on the card without a background of its own: the card's
// rounded lower corner looks as it does under the grid.
void tst_FileBrowserView::listLetsTheCardShowThrough()
{
    // In the dark the list's own background would differ from the card's.
    Appearance::shared().setDark(true);
    const auto light = qScopeGuard([] { Appearance::shared().setDark(false); });
    ScreenFixture f;
    f.files({"a.txt", "b.txt"});
    f.browser->setViewMode(BrowserViewMode::grid);
    f.show();
    QWidget *card = f.screen->breadcrumbBar()->parentWidget();
    // The rounded corner, and the empty space below the last item.
    const QList<QPoint> points{QPoint(2, card->height() - 3), QPoint(card->width() / 2, card->height() - 12)};
    QList<QColor> underGrid;
    for (const QPoint &point : points)
        underGrid << card->grab().toImage().pixelColor(point);
    QCOMPARE(underGrid.at(1), resolved(Palette::surface));
    f.browser->setViewMode(BrowserViewMode::list);
    QTRY_COMPARE(f.screen->contentWidget(), static_cast<QWidget *>(f.screen->list()));
    f.settle();
    // The list must give the same pixels, so it draws no background over the card.
    for (qsizetype i = 0; i < points.size(); ++i)
        QCOMPARE(card->grab().toImage().pixelColor(points.at(i)), underGrid.at(i));

    // The stack keeps its spacing between the header and the overview.
    QCOMPARE(f.screen->overview()->mapTo(f.screen, QPoint(0, 0)).y() - f.screen->header()->geometry().bottom() - 1, 18);
}

// The "More" menu's button draws exactly as a button without a menu does.
void tst_FileBrowserView::moreShowsNoMenuArrow()
{
    ScreenFixture f;
    f.files({"a.txt"});
    f.show();
    // A toolbar of its own, built from the screen's actions, in which the More button gets instant
    // popup.
    QToolBar toolbar;
    toolbar.setIconSize(QSize(16, 16));
    toolbar.addActions(f.screen->toolbarActions());
    toolbar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&toolbar));
    auto *more = qobject_cast<QToolButton *>(toolbar.widgetForAction(f.screen->moreAction()));
    QVERIFY(more);
    more->setPopupMode(QToolButton::InstantPopup);
    QCOMPARE(more->defaultAction(), f.screen->moreAction());
    QVERIFY(f.screen->moreAction()->menu());
    // A plain button with the same icon, size, style and auto-raise; both pictures are converted
    // to RGB32 so only their pixels are compared.
    QToolButton plain;
    plain.setAutoRaise(true);
    plain.setIconSize(more->iconSize());
    plain.setIcon(more->icon());
    plain.setToolButtonStyle(more->toolButtonStyle());
    plain.setFixedSize(more->size());
    QCOMPARE(more->grab().toImage().convertToFormat(QImage::Format_RGB32),
             plain.grab().toImage().convertToFormat(QImage::Format_RGB32));
}

// A narrow card shrinks its figure, down to 0.7 of its size; the card reads
// as one text.
void tst_FileBrowserView::statCardsShrinkAndReadAsOne()
{
    StatCard card(u"Used"_s);
    card.setValue(u"1,234.56"_s, u"GB"_s);
    card.setTag(u"12%"_s, Palette::accent);
    card.setFooter(new StyledLabel(u"of 10 TB"_s, QFont(), Palette::inkSecondary));
    card.resize(400, card.sizeHint().height());
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    // At 400 points the figure is full size.
    QCOMPARE(card.figureScale(), 1.0);
    const int full = card.value()->sizeHint().width();
    // At 130 the figure shrinks but not below minimumScale, and both the value's hint and the
    // card's minimum narrow.
    card.resize(130, card.height());
    QTRY_VERIFY(card.figureScale() < 1.0);
    QVERIFY(card.figureScale() >= StatCard::minimumScale);
    QVERIFY(card.value()->sizeHint().width() < full);
    QVERIFY(card.minimumSizeHint().width() < full);
    card.resize(20, card.height());
    // At 20 the scale stops at minimumScale.
    QTRY_COMPARE(card.figureScale(), StatCard::minimumScale);
    // The accessible name joins title, tag, value with unit, and footer, separated by commas.
    QCOMPARE(card.accessibleName(), u"Used, 12%, 1,234.56 GB, of 10 TB"_s);
}
