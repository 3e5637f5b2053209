#include "ViewFixture.h"

#include "browser/FileOperation.h"
#include "browser_views/BreadcrumbBar.h"
#include "browser_views/CrumbButton.h"
#include "browser_views/EmptyVaultView.h"
#include "browser_views/FileBrowserView.h"
#include "browser_views/OverviewFigures.h"
#include "browser_views/OverviewStrip.h"
#include "browser_views/TransferBar.h"
#include "browser_views/VaultHeader.h"
#include "design/PrimaryButton.h"
#include "design/QuietPlaceholder.h"
#include "design/StyledLabel.h"
#include "vaults/VaultController.h"

#include <QAbstractButton>
#include <QAction>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <QCoro/QCoroTimer>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {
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
    void listingChangesRefreshStorage();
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
    QTest::newRow("spaces are no search") << QStringList{"sub/", "a.txt"} << "sub" << "   " << false << int(C::emptyFolder) << "";
    QTest::newRow("no results, text as typed") << QStringList{"a.txt"} << "" << " zz " << false << int(C::noResults)
                                               << "Nothing in this vault matches “ zz ”.";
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

    QTest::newRow("nothing selected: no question") << QStringList{} << "" << "" << QStringList{"a.txt", "b.txt", "c.txt", "d.txt"};
    QTest::newRow("one, return cancels") << QStringList{"a.txt"} << "Delete “a.txt”?" << "return" << QStringList{"a.txt", "b.txt", "c.txt", "d.txt"};
    QTest::newRow("one, escape cancels") << QStringList{"a.txt"} << "Delete “a.txt”?" << "escape" << QStringList{"a.txt", "b.txt", "c.txt", "d.txt"};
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
    QVERIFY(f.screen->pendingDelete().isEmpty());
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
    f.vault.setLastError(VaultError::busy(u"Editor"_s));
    QMessageBox *box = f.screen->lockFailureAlert();
    QVERIFY(box);
    QCOMPARE(box->text(), u"Couldn’t Lock the Vault"_s);
    QCOMPARE(box->informativeText(), VaultError::busy(u"Editor"_s).errorDescription());
    for (QAbstractButton *candidate : box->buttons()) {
        if (candidate->text().remove(u'&') == button)
            candidate->click();
    }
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
    f.browser->startOperation(QString(), runUntilCancelled);
    QTRY_COMPARE(f.browser->operations().size(), 1);
    QVERIFY(!bar->isVisible());
    f.browser->startOperation(u"Importing 3 items"_s, runUntilCancelled);
    QTRY_COMPARE(f.browser->operations().size(), 2);
    QTRY_VERIFY(bar->isVisible());
    QCOMPARE(bar->rowCount(), 1);
    FileOperation *titled = f.browser->operations().at(1);
    auto *cancel = bar->findChild<QAbstractButton *>();
    QVERIFY(cancel);
    cancel->click();
    QVERIFY(titled->progress()->isCancelled());
    QTRY_COMPARE(f.browser->operations().size(), 1);
    QTRY_VERIFY(!bar->isVisible());
    TransferBar::cancel(f.browser->operations().first());
    QTRY_VERIFY(f.browser->operations().isEmpty());
}

void tst_FileBrowserView::countTexts()
{
    QCOMPARE(BreadcrumbBar::countText(0, 0), u"0 items"_s);
    QCOMPARE(BreadcrumbBar::countText(2, 10), u"2 of 10 selected"_s);
    ScreenFixture f;
    f.files({"a.txt", "b.txt", ".hidden"});
    f.browser->setShowHidden(true);
    f.settle();
    f.show();
    f.browser->setSelection({f.url("a.txt"), f.url(".hidden")});
    f.browser->setShowHidden(false);
    f.settle();
    // Selected URLs that are no longer shown still count.
    QCOMPARE(f.screen->breadcrumbBar()->countLabel()->text(), u"2 of 2 selected"_s);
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
    QCOMPARE(crumbs.at(0)->text(), u"Personal"_s);
    QCOMPARE(crumbs.at(2)->text(), u"two"_s);
    QVERIFY(crumbs.at(2)->isCurrent() && !crumbs.at(0)->isCurrent());

    // A drop from outside on the middle crumb copies into its folder.
    const QString original = f.sandbox.write(u"outside/x.txt"_s, "x");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(original)});
    Qt::DropAction action = Qt::IgnoreAction;
    QVERIFY(dropOn(crumbs.at(1), crumbs.at(1)->rect().center(), data, &action));
    QCOMPARE(action, Qt::CopyAction);
    QTRY_COMPARE(f.sandbox.read(u"vault/one/x.txt"_s), QByteArray("x"));
    QVERIFY(QFile::exists(original));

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
    const OverviewFigures figures = OverviewFigures::from(storage, 2'000'000'000, {});
    QCOMPARE(figures.usedTag(), tag);
    QCOMPARE(figures.isNearlyFull(), alert);
    QCOMPARE(figures.capacity, shownCapacity);
    QCOMPARE(figures.image, hasStorage ? 123 : 0);
    QCOMPARE(OverviewFigures::from(std::nullopt, 0, {}).fraction, 0.0);

    // Counts and their texts; hidden items never count.
    ScreenFixture f;
    f.files({"one.txt", ".hidden", ".hidden folder/"});
    f.browser->setShowHidden(true);
    f.settle();
    const OverviewFigures one = OverviewFigures::from(std::nullopt, 0, f.browser->directoryItems());
    QCOMPARE(one.total(), 1);
    QCOMPARE(one.itemUnit(), u"item"_s);
    QCOMPARE(one.countFooter(), u"0 folders · 1 file"_s);
    f.files({"a/", "b/", "c/", "two.txt"});
    const OverviewFigures five = OverviewFigures::from(std::nullopt, 0, f.browser->directoryItems());
    QCOMPARE(five.itemUnit(), u"items"_s);
    QCOMPARE(five.countFooter(), u"3 folders · 2 files"_s);

    using Split = std::pair<QString, QString>;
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
    QCOMPARE(f.screen->header()->pillText(), u"Locking…"_s);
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
    QCOMPARE(f.storageRefreshes, 1);
    f.list();
    f.settle();
    QCOMPARE(f.storageRefreshes, 1); // the same listing again changes nothing
}

QTEST_MAIN(tst_FileBrowserView)
#include "tst_FileBrowserView.moc"
