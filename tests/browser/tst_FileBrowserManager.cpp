/*
 * Tests FileBrowserManager against real folders on disk, each test building a vault through a
 * BrowserFixture before driving navigation, selection, sorting, search or the file system and
 * checking the manager's properties and signals. The fixture also holds a hand-advanced clock used
 * for the search delay and a workspace that records what was opened or revealed. Several tests
 * replace the listing function with coroutine tasks held behind QPromise gates, so they decide
 * when each listing starts or ends and can count or time every start. Others hook the file checks
 * in the manager's Environment to block or stall the thread doing them, then check that requests
 * still apply in order and that the main thread keeps running.
 */
#include "BrowserFixture.h"
#include "support/OperationWait.h"

#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QPromise>
#include <QTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {
// Sets a modification time, links not followed, so sort orders by date are exact.
void setModified(const QString &path, qint64 seconds)
{
    // utimensat takes the access time first and the modification time second. Both get the same
    // whole second with zero nanoseconds, so files stamped one second apart sort by date with no
    // tie.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // AT_SYMLINK_NOFOLLOW stamps a link itself rather than its target. AT_FDCWD only matters for
    // relative paths, and the sandbox passes absolute ones.
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

// Maps relative names to fixture URLs, keeping their order. The empty string gives the vault root,
// which is how the tables write the root in expected back and forward stacks.
QList<QUrl> urls(const BrowserFixture &f, const QStringList &relatives)
{
    QList<QUrl> result;
    for (const QString &relative : relatives)
        result.append(f.url(relative));
    return result;
}

// A listing that ends only when the test opens its gate.
QCoro::Task<RankedItems> heldListing(QFuture<void> gate, QList<FileItem> items)
{
    // The items are fixed when the task is made, but they are ranked and returned only after the
    // test calls finish() on the promise behind this gate.
    co_await gate;
    co_return RankedItems::rank(std::move(items));
}

// A listing that starts when `gate` opens.
QCoro::Task<RankedItems> listingAfter(QFuture<void> gate, FileService service, QUrl folder, QList<FileItem> previous)
{
    // Folders that are not held get an already-finished future, so their listings go on without
    // waiting for the test.
    co_await gate;
    // The service's own listing runs only after the gate opens, so a failure for a folder that
    // does not exist cannot be reported before the test releases it.
    co_return co_await service.listing(folder, previous);
}

// Forwards to the service's listing unchanged. The lambdas that wrap it count or time each start,
// then delegate here.
QCoro::Task<RankedItems> countedListing(FileService service, QUrl folder, QList<FileItem> previous)
{
    co_return co_await service.listing(folder, previous);
}

// Builds an item with only a name and a URL, for listings that never touch the disk. Size and
// every other field keep their defaults unless the caller sets them.
FileItem fileNamed(const QUrl &folder, const QString &name)
{
    FileItem item;
    item.name = name;
    // folder must be a local-file URL. toLocalFile() of any other URL is empty, which would leave
    // the item at "/name".
    item.url = QUrl::fromLocalFile(folder.toLocalFile() + QLatin1Char('/') + name);
    return item;
}

using Comparators = QList<FileItemComparator>;
// Short names for the two sort directions used in the data tables.
constexpr auto forward = FileItemComparator::Order::forward;
constexpr auto reverse = FileItemComparator::Order::reverse;
} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills a table, and the slot of
// the same name then runs once per row, reading the columns with QFETCH.
class tst_FileBrowserManager : public QObject
{
    Q_OBJECT

private slots:
    void navigation_data();
    void navigation();
    void breadcrumbs_data();
    void breadcrumbs();
    void changingFolderKeepsPreviewRenameAndError();
    void propertiesNotifyOnlyOnChange();
    void closeNowAnnouncesOnlyStacksThatChange_data();
    void closeNowAnnouncesOnlyStacksThatChange();
    void openAndReveal();
    void quickLook();

    void visibleItems_data();
    void visibleItems();
    void hiddenItems();
    void isSearching_data();
    void isSearching();
    void searchWaitsForAPause();
    void searchCoversTheWholeVaultAndBlankEndsIt();

    void failedListingOfAFolderNoLongerShown_data();
    void failedListingOfAFolderNoLongerShown();
    void failedListing_data();
    void failedListing();

    void watcherDropsADeletedItem();
    void watcherShowsRootWhenFolderRenamed();
    void watcherSettlesAfterABurst();
    void watcherListsAtMostOncePerInterval();
    void listingsFinishingOutOfOrder_data();
    void listingsFinishingOutOfOrder();
    void stalledFileSystemLeavesTheMainThreadFree_data();
    void stalledFileSystemLeavesTheMainThreadFree();
    void navigationsApplyInTheOrderAsked_data();
    void navigationsApplyInTheOrderAsked();
    void watcherListingsAreNotLoading();
    void listingWorkedOutForAnotherOrderIsNotApplied();
};

// Navigation

void tst_FileBrowserManager::navigation_data()
{
    // Each step is "go <path>" relative to the vault, "back", "forward", "up" or "close". current,
    // back and forward are the expected folder and stacks, and lastStepLists says whether the
    // final step on its own started a listing.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("back");
    QTest::addColumn<QStringList>("forward");
    QTest::addColumn<bool>("lastStepLists");

    // An empty string means the vault root everywhere in this table.
    const QString root;
    QTest::newRow("into a folder") << QStringList{"go a"} << "a" << QStringList{root} << QStringList{} << true;
    // Example: root, then a, then a/b, then back. The last step moves a/b onto forward and shows
    // a, with the root still on back.
    QTest::newRow("two levels, back") << QStringList{"go a", "go a/b", "back"} << "a" << QStringList{root} << QStringList{"a/b"} << true;
    QTest::newRow("back, forward") << QStringList{"go a", "back", "forward"} << "a" << QStringList{root} << QStringList{} << true;
    QTest::newRow("navigating empties forward") << QStringList{"go a", "go a/b", "back", "go c"} << "c"
                                                << QStringList{root, "a"} << QStringList{} << true;
    // The folder already shown, written with a trailing slash or a "." component, counts as the
    // same folder. It adds no history and starts no listing.
    QTest::newRow("shown folder with a trailing /") << QStringList{"go a", "go a/"} << "a" << QStringList{root} << QStringList{} << false;
    QTest::newRow("shown folder with a . component") << QStringList{"go a/b", "go a/./b"} << "a/b" << QStringList{root} << QStringList{} << false;
    // "/" alone resolves to the root already shown, so nothing changes.
    QTest::newRow("root with a trailing /") << QStringList{"go /"} << root << QStringList{} << QStringList{} << false;
    QTest::newRow("up at the root") << QStringList{"up"} << root << QStringList{} << QStringList{} << false;
    // up is recorded like any navigation, so a/b joins the root on the back stack.
    QTest::newRow("up one level") << QStringList{"go a/b", "up"} << "a" << QStringList{root, "a/b"} << QStringList{} << true;
    QTest::newRow("back with empty history") << QStringList{"back"} << root << QStringList{} << QStringList{} << false;
    // Targets that resolve outside the vault are refused. The browser stays at the root and
    // nothing is listed.
    QTest::newRow("outside through ..") << QStringList{"go ../outside"} << root << QStringList{} << QStringList{} << false;
    // vault-x begins with the vault's own name, yet it is a sibling outside the vault, so it is
    // refused like any other outside path.
    QTest::newRow("sibling sharing the root's name") << QStringList{"go ../vault-x"} << root << QStringList{} << QStringList{} << false;
    // out-link resolves to the outside folder and is refused even though the link itself sits
    // inside the vault.
    QTest::newRow("link leading out of the vault") << QStringList{"go out-link"} << root << QStringList{} << QStringList{} << false;
    // A link resolving inside the vault is entered under the link's own path, and that path is
    // what currentDirectory reports.
    QTest::newRow("link to a folder inside") << QStringList{"go in-link"} << "in-link" << QStringList{root} << QStringList{} << true;
    // Once closed, a navigation is ignored.
    QTest::newRow("closed browser") << QStringList{"close", "go a"} << root << QStringList{} << QStringList{} << false;
    // back still moves history after close, so a goes onto forward, yet no listing starts.
    QTest::newRow("back still acts when closed") << QStringList{"go a", "close", "back"} << root << QStringList{}
                                                 << QStringList{"a"} << false;
}

void tst_FileBrowserManager::navigation()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, current);
    QFETCH(QStringList, back);
    QFETCH(QStringList, forward);
    QFETCH(bool, lastStepLists);

    BrowserFixture f;
    // Counts listings: a navigation's check alone shows as loading too.
    auto listings = std::make_shared<int>(0);
    // The counter is held in a shared_ptr, so it stays valid for every copy of the lambda the
    // manager keeps, and the test reads the same count.
    f.browser = f.makeBrowser(f.sandbox.root(), [listings](FileService service, QUrl folder, QList<FileItem> previous) {
        ++*listings;
        return countedListing(std::move(service), std::move(folder), std::move(previous));
    });
    f.sandbox.write(QStringLiteral("vault/a/b/in-b"));
    f.sandbox.write(QStringLiteral("vault/a/in-a"));
    f.sandbox.write(QStringLiteral("vault/c/in-c"));
    f.sandbox.write(QStringLiteral("vault-x/in-x"));
    f.sandbox.write(QStringLiteral("outside/in-outside"));
    // link(target, name): out-link points outside the vault and in-link points at vault/c.
    f.sandbox.link(QStringLiteral("outside"), QStringLiteral("vault/out-link"));
    f.sandbox.link(QStringLiteral("vault/c"), QStringLiteral("vault/in-link"));
    f.list();

    for (qsizetype i = 0; i < steps.size(); ++i) {
        const QString step = steps.at(i);
        // Read before each step, so only listings started by the last step are compared with
        // lastStepLists. The initial f.list() and earlier steps do not count.
        const int listedBefore = *listings;
        if (step.startsWith(QLatin1String("go ")))
            f.browser->navigate(QUrl::fromLocalFile(f.sandbox.root().toLocalFile() + QLatin1Char('/') + step.mid(3)));
        else if (step == QLatin1String("back"))
            f.browser->goBack();
        else if (step == QLatin1String("forward"))
            f.browser->goForward();
        else if (step == QLatin1String("up"))
            f.browser->goUp();
        else if (step == QLatin1String("close"))
            QCoro::waitFor(f.browser->close(0s));
        f.settle();
        // Only the final step is checked for a listing. Earlier steps just build the history.
        if (i == steps.size() - 1)
            QCOMPARE(*listings > listedBefore, lastStepLists);
    }

    QCOMPARE(f.browser->currentDirectory(), f.url(current));
    QCOMPARE(f.browser->backStack(), urls(f, back));
    QCOMPARE(f.browser->forwardStack(), urls(f, forward));
    // A closed browser has no listing to compare. Otherwise the listed names must come to match
    // the disk contents of the current folder.
    if (!f.browser->isClosed())
        QTRY_COMPARE(f.listedNames(), f.sandbox.names(QStringLiteral("vault/") + current));
}

void tst_FileBrowserManager::breadcrumbs_data()
{
    // root is the folder the browser is created in and target the folder it navigates to, both
    // relative to the sandbox. expected is the crumbs from the root down.
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("at the root") << "vault" << QString() << QStringList{"vault"};
    QTest::newRow("two levels down") << "vault" << "vault/a/b" << QStringList{"vault", "vault/a", "vault/a/b"};
    QTest::newRow("written with . and a trailing /") << "vault" << "vault/a/./b/" << QStringList{"vault", "vault/a", "vault/a/b"};
    // The root is reached through a link whose path is a text prefix of the
    // folder shown: "…/vau" does not hold "…/vault/a".
    QTest::newRow("prefix without a / boundary") << "vau" << "vault/a" << QStringList{};
}

void tst_FileBrowserManager::breadcrumbs()
{
    QFETCH(QString, root);
    QFETCH(QString, target);
    QFETCH(QStringList, expected);

    BrowserFixture f;
    f.sandbox.folder(QStringLiteral("vault/a/b"));
    // vau is a link to vault, used by the last row as the browser's root.
    f.sandbox.link(QStringLiteral("vault"), QStringLiteral("vau"));
    auto browser = f.makeBrowser(f.sandbox.url(root));
    // An empty target leaves the browser at its root with no navigation.
    if (!target.isEmpty()) {
        browser->navigate(f.sandbox.url(target));
        QTRY_COMPARE(browser->currentDirectory(), f.sandbox.url(target));
    }
    QList<QUrl> expectedUrls;
    for (const QString &relative : expected)
        expectedUrls.append(f.sandbox.url(relative));
    QCOMPARE(browser->breadcrumbs(), expectedUrls);
    // Closes this browser, made apart from the fixture's own, at once before the test ends.
    browser->closeNow();
}

void tst_FileBrowserManager::changingFolderKeepsPreviewRenameAndError()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/a/file.txt"));
    f.sandbox.write(QStringLiteral("vault/top.txt"));
    f.list();
    const QUrl top = f.url(QStringLiteral("top.txt"));
    // Every per-folder and per-view state is set before navigating, so the checks can tell which
    // ones a change of folder clears. Selection and search are cleared, while preview, renaming
    // and error survive.
    f.browser->setSelection({top});
    f.browser->setPreviewURL(top);
    f.browser->setRenamingID(top);
    f.browser->setErrorMessage(QStringLiteral("shown"));
    f.browser->setSearchText(QStringLiteral("top"));

    f.browser->navigate(f.url(QStringLiteral("a")));
    QTRY_COMPARE(f.browser->currentDirectory(), f.url(QStringLiteral("a")));
    QVERIFY(f.browser->selection().isEmpty());
    // Both the search text and its results go with the old folder.
    QCOMPARE(f.browser->searchText(), QString());
    QVERIFY(!f.browser->searchResults());
    QCOMPARE(f.browser->previewURL(), std::optional(top));
    QCOMPARE(f.browser->renamingID(), std::optional(top));
    QCOMPARE(f.browser->errorMessage(), std::optional(QStringLiteral("shown")));
    // The search cancelled by the change of folder never reports.
    f.clock.advance(1s);
    // The clock has passed the search delay, so a search still pending would report by now.
    // Waiting for the new folder's listing gives it the chance to do so.
    QTRY_COMPARE(f.listedNames(), QStringList{"file.txt"});
    f.settle();
    // After everything has settled there are still no results, so the cancelled search truly never
    // reported.
    QVERIFY(!f.browser->searchResults());
}

void tst_FileBrowserManager::propertiesNotifyOnlyOnChange()
{
    BrowserFixture f;
    FileBrowserManager &b = *f.browser;
    // Counts how often one signal fires during a single assignment. The spy is created before the
    // assignment so that a synchronous emission is caught.
    auto notifications = [&](auto signal, const std::function<void()> &assign) {
        QSignalSpy spy(&b, signal);
        assign();
        return int(spy.count());
    };
    const QUrl file = f.url(QStringLiteral("x.txt"));

    // Each pair sets a value and then the same value again: the first notifies once, the repeat
    // not at all.
    QCOMPARE(notifications(&FileBrowserManager::selectionChanged, [&] { b.setSelection({file}); }), 1);
    QCOMPARE(notifications(&FileBrowserManager::selectionChanged, [&] { b.setSelection({file}); }), 0);
    const Comparators bySize{{FileItemComparator::Key::sortSize, reverse}};
    QCOMPARE(notifications(&FileBrowserManager::sortOrderChanged, [&] { b.setSortOrder(bySize); }), 1);
    QCOMPARE(notifications(&FileBrowserManager::sortOrderChanged, [&] { b.setSortOrder(bySize); }), 0);
    // list is the mode this browser already has, so setting it notifies nothing, while switching
    // to grid notifies once.
    QCOMPARE(notifications(&FileBrowserManager::viewModeChanged, [&] { b.setViewMode(BrowserViewMode::list); }), 0);
    QCOMPARE(notifications(&FileBrowserManager::viewModeChanged, [&] { b.setViewMode(BrowserViewMode::grid); }), 1);
    QCOMPARE(notifications(&FileBrowserManager::previewURLChanged, [&] { b.setPreviewURL(file); }), 1);
    QCOMPARE(notifications(&FileBrowserManager::previewURLChanged, [&] { b.setPreviewURL(file); }), 0);
    // renamingID starts empty, so clearing it is no change.
    QCOMPARE(notifications(&FileBrowserManager::renamingIDChanged, [&] { b.setRenamingID(std::nullopt); }), 0);
    QCOMPARE(notifications(&FileBrowserManager::errorMessageChanged, [&] { b.setErrorMessage(QStringLiteral("e")); }), 1);
    QCOMPARE(notifications(&FileBrowserManager::errorMessageChanged, [&] { b.setErrorMessage(QStringLiteral("e")); }), 0);
    // "é" composed and decomposed are one text: no notification, no new search.
    QCOMPARE(notifications(&FileBrowserManager::searchTextChanged, [&] { b.setSearchText(QStringLiteral("caf\u00e9")); }), 1);
    // U+00E9 and "e" followed by U+0301 normalise to the same text, so the second assignment is
    // treated as unchanged.
    QCOMPARE(notifications(&FileBrowserManager::searchTextChanged, [&] { b.setSearchText(QStringLiteral("cafe\u0301")); }), 0);
    // The stored text keeps the form it was first given, the composed one.
    QCOMPARE(b.searchText(), QStringLiteral("caf\u00e9"));

    // showHidden notifies on a change only, yet lists again on every assignment.
    QCOMPARE(notifications(&FileBrowserManager::showHiddenChanged, [&] { b.setShowHidden(false); }), 0);
    // showHidden was assigned false without a notice. The spy then sees the new file's appearance
    // as exactly one change of items.
    QSignalSpy listing(&b, &FileBrowserManager::directoryItemsChanged);
    f.sandbox.write(QStringLiteral("vault/new.txt"));
    f.settle();
    QCOMPARE(listing.count(), 1);
    // The fixture's vault was empty until now, so new.txt is the only name.
    QCOMPARE(f.listedNames(), QStringList{"new.txt"});
}

void tst_FileBrowserManager::closeNowAnnouncesOnlyStacksThatChange_data()
{
    QTest::addColumn<int>("steps"); // 0: none; 1: into a folder; 2: into it and back
    QTest::addColumn<int>("backNotices");
    QTest::addColumn<int>("forwardNotices");
    QTest::newRow("both empty") << 0 << 0 << 0;
    // One navigation leaves the root on back. closeNow empties that stack and announces only it.
    QTest::newRow("a way back") << 1 << 1 << 0;
    // Going into a and back leaves back empty and a on forward, so only forward is announced.
    QTest::newRow("a way forward") << 2 << 0 << 1;
}

void tst_FileBrowserManager::closeNowAnnouncesOnlyStacksThatChange()
{
    QFETCH(int, steps);
    QFETCH(int, backNotices);
    QFETCH(int, forwardNotices);

    BrowserFixture f;
    f.sandbox.folder(QStringLiteral("vault/a"));
    f.list();
    if (steps >= 1) {
        f.browser->navigate(f.url(QStringLiteral("a")));
        QTRY_COMPARE(f.browser->currentDirectory(), f.url(QStringLiteral("a")));
    }
    if (steps >= 2) {
        f.browser->goBack();
        QTRY_COMPARE(f.browser->currentDirectory(), f.url(QString()));
    }
    // The spies are attached after the navigations, so they count only what closeNow announces.
    QSignalSpy back(f.browser.get(), &FileBrowserManager::backStackChanged);
    QSignalSpy forward(f.browser.get(), &FileBrowserManager::forwardStackChanged);

    f.browser->closeNow();
    QCOMPARE(back.count(), backNotices);
    QCOMPARE(forward.count(), forwardNotices);
    QVERIFY(f.browser->backStack().isEmpty());
    QVERIFY(f.browser->forwardStack().isEmpty());
}

void tst_FileBrowserManager::openAndReveal()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/doc.txt"));
    f.sandbox.folder(QStringLiteral("vault/folder"));
    f.sandbox.write(QStringLiteral("outside/elsewhere.txt"));
    f.sandbox.link(QStringLiteral("vault/folder"), QStringLiteral("vault/folder-link"));
    f.list();

    // Opening a file hands its URL to the workspace, which records it in opened.
    f.browser->open(*f.item(QStringLiteral("doc.txt")));
    f.browser->open(*f.item(QStringLiteral("folder-link"))); // a link is opened, not entered
    QTRY_COMPARE(f.workspace.opened, (QList<QUrl>{f.url(QStringLiteral("doc.txt")), f.url(QStringLiteral("folder-link"))}));
    QCOMPARE(f.browser->currentDirectory(), f.url(QString()));

    FileItem rootItem = *f.item(QStringLiteral("doc.txt"));
    // The item keeps a file's other fields but points at the vault root itself, which open must
    // refuse.
    rootItem.url = f.sandbox.root();
    // Requests are answered in order: once the file asked after the root is
    // open, the root has been refused.
    f.browser->open(rootItem);
    f.browser->open(*f.item(QStringLiteral("doc.txt")));
    QTRY_COMPARE(f.workspace.opened.size(), 3);
    // Three opens were recorded, and none of them is the root.
    QVERIFY(!f.workspace.opened.contains(f.sandbox.root()));

    FileItem outsideItem = rootItem;
    outsideItem.url = f.sandbox.url(QStringLiteral("outside/elsewhere.txt"));
    // The outside item is dropped from the first list, leaving doc.txt. The second list holds only
    // an outside item and reveals nothing, so revealed ends with a single list.
    f.browser->revealInFinder({outsideItem, *f.item(QStringLiteral("doc.txt"))});
    f.browser->revealInFinder({outsideItem});
    // Opening a folder navigates into it instead of handing it to the workspace.
    f.browser->open(*f.item(QStringLiteral("folder")));
    QTRY_COMPARE(f.browser->currentDirectory(), f.url(QStringLiteral("folder")));
    // Answered before the navigation asked after them.
    QCOMPARE(f.workspace.revealed, QList<QList<QUrl>>{{f.url(QStringLiteral("doc.txt"))}});
    f.settle();
}

void tst_FileBrowserManager::quickLook()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/doc.txt"));
    f.sandbox.folder(QStringLiteral("vault/folder"));
    f.list();
    const QUrl doc = f.url(QStringLiteral("doc.txt"));

    // A selection that is only a folder has nothing to preview, so the toggle leaves previewURL
    // empty.
    f.browser->setSelection({f.url(QStringLiteral("folder"))});
    f.browser->toggleQuickLook();
    QCOMPARE(f.browser->previewURL(), std::nullopt);
    f.browser->setSelection({f.url(QStringLiteral("folder")), doc});
    // Once a file is in the selection, the toggle previews that file and skips the folder.
    f.browser->toggleQuickLook();
    QCOMPARE(f.browser->previewURL(), std::optional(doc));
    // A second toggle closes the preview.
    f.browser->toggleQuickLook();
    QCOMPARE(f.browser->previewURL(), std::nullopt);
    // With previews disabled the toggle does nothing, yet previewableURLs still lists the selected
    // file.
    f.browser->setPreviewsEnabled(false);
    f.browser->toggleQuickLook();
    QCOMPARE(f.browser->previewURL(), std::nullopt);
    QCOMPARE(f.browser->previewableURLs(), QList<QUrl>{doc});
}

// The visible list

void tst_FileBrowserManager::visibleItems_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<Comparators>("sortOrder");
    QTest::addColumn<QStringList>("expected");

    using Key = FileItemComparator::Key;
    // files holds four files, two folders and a hidden .notes. kinds holds two files with an
    // unknown extension, a folder and a link.
    const QString files = QStringLiteral("files");
    const QString kinds = QStringLiteral("kinds");
    // Folders come before files in every row, in either direction. Names compare ignoring case,
    // with numbers by value, so Report 2 comes before report 3 and report 3 before Report 10.
    QTest::newRow("name") << files << Comparators{{Key::name, forward}}
                          << QStringList{"alpha", "Zeta", "b.png", "Report 2.txt", "report 3.txt", "Report 10.txt"};
    QTest::newRow("name reversed") << files << Comparators{{Key::name, reverse}}
                                   << QStringList{"Zeta", "alpha", "Report 10.txt", "report 3.txt", "Report 2.txt", "b.png"};
    // Sizes are b.png 5, Report 10.txt 10, report 3.txt 20 and Report 2.txt 300. The folders sit
    // first, tied and ordered by the name key.
    QTest::newRow("size, then name") << files << Comparators{{Key::sortSize, forward}, {Key::name, forward}}
                                     << QStringList{"alpha", "Zeta", "b.png", "Report 10.txt", "report 3.txt", "Report 2.txt"};
    // Reversing size reverses the files, but the folders stay first and in name order, since name
    // is still forward.
    QTest::newRow("size reversed, then name") << files << Comparators{{Key::sortSize, reverse}, {Key::name, forward}}
                                              << QStringList{"alpha", "Zeta", "Report 2.txt", "report 3.txt", "Report 10.txt", "b.png"};
    // Times run from b.png (t) to Report 2.txt (t+3), with Zeta (t+4) and alpha (t+5) after them.
    // Folders still lead, Zeta first as the older.
    QTest::newRow("modified") << files << Comparators{{Key::modified, forward}}
                              << QStringList{"Zeta", "alpha", "b.png", "report 3.txt", "Report 10.txt", "Report 2.txt"};
    QTest::newRow("modified reversed") << files << Comparators{{Key::modified, reverse}}
                                       << QStringList{"alpha", "Zeta", "Report 2.txt", "Report 10.txt", "report 3.txt", "b.png"};
    // Kinds without a content type: "Alias" for a link, "Document" for an
    // unknown extension, "Folder".
    QTest::newRow("kind, then name") << kinds << Comparators{{Key::kindDescription, forward}, {Key::name, forward}}
                                     << QStringList{"f", "z-link", "a.unknownext", "m.unknownext"};
    // Among files "Document" sorts after "Alias" when reversed, so z-link moves to the end while
    // the folder f stays first.
    QTest::newRow("kind reversed, then name") << kinds << Comparators{{Key::kindDescription, reverse}, {Key::name, forward}}
                                              << QStringList{"f", "a.unknownext", "m.unknownext", "z-link"};
}

void tst_FileBrowserManager::visibleItems()
{
    QFETCH(QString, folder);
    QFETCH(Comparators, sortOrder);
    QFETCH(QStringList, expected);

    BrowserFixture f;
    // A fixed base time. Each entry gets it plus a distinct offset, so the order by date differs
    // from the orders by name and by size.
    const qint64 t = 1700000000;
    setModified(f.sandbox.write(QStringLiteral("vault/files/b.png"), QByteArray(5, 'x')), t);
    setModified(f.sandbox.write(QStringLiteral("vault/files/report 3.txt"), QByteArray(20, 'x')), t + 1);
    setModified(f.sandbox.write(QStringLiteral("vault/files/Report 10.txt"), QByteArray(10, 'x')), t + 2);
    setModified(f.sandbox.write(QStringLiteral("vault/files/Report 2.txt"), QByteArray(300, 'x')), t + 3);
    // The hidden .notes is the newest entry, yet it appears in no expected row: hidden items stay
    // out of the visible list.
    setModified(f.sandbox.write(QStringLiteral("vault/files/.notes"), QByteArray(1, 'x')), t + 6);
    // The folders get later times than every file, t+4 and t+5.
    setModified(f.sandbox.folder(QStringLiteral("vault/files/Zeta")), t + 4);
    setModified(f.sandbox.folder(QStringLiteral("vault/files/alpha")), t + 5);
    f.sandbox.write(QStringLiteral("vault/kinds/a.unknownext"));
    f.sandbox.write(QStringLiteral("vault/kinds/m.unknownext"));
    f.sandbox.folder(QStringLiteral("vault/kinds/f"));
    // z-link points at m.unknownext, yet it is sorted as a link ("Alias"), not with its target's
    // kind.
    f.sandbox.link(QStringLiteral("vault/kinds/m.unknownext"), QStringLiteral("vault/kinds/z-link"));

    // This row's browser is created in its own folder instead of the vault root.
    f.browser = f.makeBrowser(f.url(folder));
    f.list();
    // The order is applied to items already listed, and visibleNames is read at once without
    // waiting.
    f.browser->setSortOrder(sortOrder);
    QCOMPARE(f.visibleNames(), expected);
}

void tst_FileBrowserManager::hiddenItems()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/.hidden"));
    f.sandbox.folder(QStringLiteral("vault/.secret"));
    f.list();
    // listedNames has every item, hidden or not, while visibleNames has only those shown.
    QCOMPARE(f.listedNames(), (QStringList{".hidden", ".secret"}));
    QCOMPARE(f.visibleNames(), QStringList{});
    // Only hidden items at the root: the vault counts as empty, shown or not.
    QVERIFY(f.browser->isVaultEmpty());

    f.browser->setShowHidden(true);
    // With hidden items shown, .secret, a folder, comes before the file .hidden.
    QCOMPARE(f.visibleNames(), (QStringList{".secret", ".hidden"}));
    QVERIFY(f.browser->isVaultEmpty());
    f.settle();

    // A search in progress means the vault no longer counts as empty.
    f.browser->setSearchText(QStringLiteral("x"));
    QVERIFY(!f.browser->isVaultEmpty());
    f.browser->setSearchText(QString());
    // Inside a subfolder the vault is not reported empty, even though .secret holds nothing.
    f.browser->navigate(f.url(QStringLiteral(".secret")));
    f.settle();
    QVERIFY(!f.browser->isVaultEmpty());
}

// Search

void tst_FileBrowserManager::isSearching_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("searching");
    QTest::newRow("empty") << QString() << false;
    // Spaces, tabs and U+00A0 count as blank, so no search runs.
    QTest::newRow("spaces and tabs") << QStringLiteral("  \t ") << false;
    QTest::newRow("no-break space") << QStringLiteral("\u00a0") << false;
    // A lone line break is not treated as blank and starts a search.
    QTest::newRow("line break") << QStringLiteral("\n") << true;
    // Spaces around a word do not stop the search.
    QTest::newRow("word between spaces") << QStringLiteral(" re ") << true;
}

void tst_FileBrowserManager::isSearching()
{
    QFETCH(QString, text);
    QFETCH(bool, searching);
    BrowserFixture f;
    f.browser->setSearchText(text);
    QCOMPARE(f.browser->isSearching(), searching);
}

void tst_FileBrowserManager::searchWaitsForAPause()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/Report.txt"));
    f.sandbox.write(QStringLiteral("vault/rx.bin"));
    f.list();
    QSignalSpy results(f.browser.get(), &FileBrowserManager::searchResultsChanged);

    // Each keystroke restarts the wait. 0.15 s after "r", the text becomes "re" and the wait
    // starts over.
    f.browser->setSearchText(QStringLiteral("r"));
    f.clock.advance(150ms);
    f.browser->setSearchText(QStringLiteral("re"));
    f.clock.advance(150ms); // 0.3 s after the first keystroke, 0.15 s after the second
    f.settle();
    QCOMPARE(results.count(), 0);
    QVERIFY(!f.browser->searchResults());
    // While the search is pending, the visible list is empty rather than showing the folder.
    QCOMPARE(f.visibleNames(), QStringList{});

    // 0.2 s have now passed since "re", which is past the delay, so one search runs. Report.txt
    // contains "re" ignoring case, and rx.bin does not.
    f.clock.advance(50ms);
    QTRY_COMPARE(results.count(), 1);
    QCOMPARE(f.names(*f.browser->searchResults()), QStringList{"Report.txt"});
    f.settle();
    // Settling brings no second result.
    QCOMPARE(results.count(), 1);
}

void tst_FileBrowserManager::searchCoversTheWholeVaultAndBlankEndsIt()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/Top report.txt"));
    f.sandbox.write(QStringLiteral("vault/.hidden report"));
    f.sandbox.write(QStringLiteral("vault/a/b/deep REPORT.txt"));
    f.sandbox.write(QStringLiteral("vault/a/b/other.txt"));
    // The browser is in a/b, yet the search also finds the file at the vault root.
    f.browser->navigate(f.url(QStringLiteral("a/b")));
    f.settle();

    f.browser->setSearchText(QStringLiteral("report"));
    // Advancing by exactly searchDelay is enough for the search to run.
    f.clock.advance(FileBrowserManager::searchDelay);
    QTRY_VERIFY(f.browser->searchResults());
    QStringList found = f.names(*f.browser->searchResults());
    found.sort();
    // .hidden report also contains the word but is not found, because hidden items are not shown
    // here.
    QCOMPARE(found, (QStringList{"Top report.txt", "deep REPORT.txt"}));
    // The visible list shows the results ordered by name ignoring case, so "deep" comes before
    // "Top".
    QCOMPARE(f.visibleNames(), (QStringList{"deep REPORT.txt", "Top report.txt"}));

    // Blank text ends the search at once, with no delay. The results are cleared and the folder's
    // own items are shown again.
    f.browser->setSearchText(QStringLiteral(" \t"));
    QVERIFY(!f.browser->isSearching());
    QCOMPARE(f.browser->searchResults(), std::nullopt);
    QCOMPARE(f.visibleNames(), (QStringList{"deep REPORT.txt", "other.txt"}));
}

// Listing failures

void tst_FileBrowserManager::failedListingOfAFolderNoLongerShown_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("back");
    QTest::addColumn<QStringList>("forward");
    // missing is never created, yet the browser moves into it while its listing is held. So
    // missing sits on back after going on to a, or on forward after going back.
    QTest::newRow("moved on to another folder") << "go a" << "a" << QStringList{QString(), "missing"} << QStringList{};
    QTest::newRow("went back to the root") << "back" << QString() << QStringList{} << QStringList{"missing"};
}

// A listing that fails once the user has moved on is dropped: it neither
// drags the browser back to the root nor shows an alert.
void tst_FileBrowserManager::failedListingOfAFolderNoLongerShown()
{
    QFETCH(QString, then);
    QFETCH(QString, current);
    QFETCH(QStringList, back);
    QFETCH(QStringList, forward);

    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/a/in-a"));
    // The listing of "missing" waits for the gate, and cannot fail before.
    QPromise<void> gate;
    // start() puts the future in the running state. finish() later completes it and resumes the
    // held listing.
    gate.start();
    bool missingListed = false;
    f.browser = f.makeBrowser(f.sandbox.root(), [&](FileService service, QUrl folder, QList<FileItem> previous) {
        // Only listings of a path ending in /missing wait for the gate. Every other folder is
        // listed straight away.
        const bool held = folder.path().endsWith(QLatin1String("/missing"));
        missingListed = missingListed || held;
        return listingAfter(held ? gate.future() : QtFuture::makeReadyFuture(), std::move(service), std::move(folder),
                            std::move(previous));
    });
    f.list();
    f.browser->navigate(f.url(QStringLiteral("missing")));
    // The listing of missing has begun, so the browser is still loading when the user moves on.
    QTRY_VERIFY(missingListed);
    QVERIFY(f.browser->isLoading());
    if (then == QLatin1String("back"))
        f.browser->goBack();
    else
        f.browser->navigate(f.url(QStringLiteral("a")));
    QTRY_COMPARE(f.browser->currentDirectory(), f.url(current));
    // Releasing the gate lets the listing of missing fail after the browser has left it.
    gate.finish();
    f.settle();
    QCOMPARE(f.browser->currentDirectory(), f.url(current));
    QCOMPARE(f.browser->backStack(), urls(f, back));
    QCOMPARE(f.browser->forwardStack(), urls(f, forward));
    // The failure shows no error, and loading ends.
    QCOMPARE(f.browser->errorMessage(), std::nullopt);
    QVERIFY(!f.browser->isLoading());
}

void tst_FileBrowserManager::failedListing_data()
{
    QTest::addColumn<bool>("rootGone");
    QTest::newRow("shown subfolder gone") << false;
    QTest::newRow("root gone") << true;
}

void tst_FileBrowserManager::failedListing()
{
    QFETCH(bool, rootGone);
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/gone/file"));
    f.sandbox.write(QStringLiteral("vault/stays"));
    f.list();
    if (rootGone) {
        // The shown root is deleted and listed again. That listing fails, so an error message is
        // set while the items from before remain.
        QVERIFY(QDir(f.sandbox.path(QStringLiteral("vault"))).removeRecursively());
        f.list();
        QVERIFY(f.browser->errorMessage());
        QVERIFY(!f.browser->errorMessage()->isEmpty());
        QCOMPARE(f.listedNames(), (QStringList{"gone", "stays"})); // the previous items stay
        return;
    }
    f.browser->navigate(f.url(QStringLiteral("gone")));
    // The folder is removed just after the navigation into it, so its listing fails.
    QVERIFY(QDir(f.sandbox.path(QStringLiteral("vault/gone"))).removeRecursively());
    f.settle();
    // The browser falls back to the root without an error, and history stays as the navigation
    // left it, with the root on back.
    QCOMPARE(f.browser->currentDirectory(), f.url(QString()));
    QCOMPARE(f.browser->backStack(), urls(f, {QString()}));
    QCOMPARE(f.browser->errorMessage(), std::nullopt);
    // Listings overlap (the root's watcher saw the deletion as well): the
    // first to end clears isLoading, so wait for the root's own.
    QTRY_COMPARE(f.listedNames(), QStringList{"stays"});
}

// Watching

void tst_FileBrowserManager::watcherDropsADeletedItem()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/keep.txt"));
    f.sandbox.write(QStringLiteral("vault/doomed.txt"));
    f.list();
    // Both items are selected. Once the watcher's listing drops doomed.txt, the selection holds
    // only keep.txt.
    f.browser->setSelection({f.url(QStringLiteral("doomed.txt")), f.url(QStringLiteral("keep.txt"))});

    QVERIFY(QFile::remove(f.sandbox.path(QStringLiteral("vault/doomed.txt"))));
    QTRY_COMPARE(f.listedNames(), QStringList{"keep.txt"});
    QCOMPARE(f.browser->selection(), QSet<QUrl>{f.url(QStringLiteral("keep.txt"))});
}

void tst_FileBrowserManager::watcherShowsRootWhenFolderRenamed()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/shown/file.txt"));
    f.browser->navigate(f.url(QStringLiteral("shown")));
    f.settle();
    QCOMPARE(f.listedNames(), QStringList{"file.txt"});

    QVERIFY(QFile::rename(f.sandbox.path(QStringLiteral("vault/shown")), f.sandbox.path(QStringLiteral("vault/renamed"))));
    // Renaming the shown folder sends the browser to the root with no error message.
    QTRY_COMPARE(f.browser->currentDirectory(), f.url(QString()));
    QTRY_COMPARE(f.listedNames(), QStringList{"renamed"});
    QCOMPARE(f.browser->errorMessage(), std::nullopt);
    // The root is watched now.
    f.sandbox.write(QStringLiteral("vault/later.txt"));
    QTRY_COMPARE(f.listedNames(), (QStringList{"later.txt", "renamed"}));
}

void tst_FileBrowserManager::watcherSettlesAfterABurst()
{
    BrowserFixture f;
    f.list();
    // Every third step removes a file written earlier: i=0 removes file 0 just written, i=3
    // removes file 1 and i=6 removes file 3, so no file is removed twice.
    for (int i = 0; i < 120; ++i) {
        f.sandbox.write(QStringLiteral("vault/file %1.txt").arg(i));
        if (i % 3 == 0)
            QFile::remove(f.sandbox.path(QStringLiteral("vault/file %1.txt").arg(i / 2)));
        if (i % 10 == 0)
            QCoreApplication::processEvents(); // listings start and overlap with the changes
    }
    // A rename comes last, so the final listing must show last.txt instead of file 119.txt.
    QFile::rename(f.sandbox.path(QStringLiteral("vault/file 119.txt")), f.sandbox.path(QStringLiteral("vault/last.txt")));
    QTRY_COMPARE(f.listedNames(), f.sandbox.names(QStringLiteral("vault")));
    f.settle();
    // The listing matches the disk and still does after settling, so no late listing of an earlier
    // state replaces it.
    QCOMPARE(f.listedNames(), f.sandbox.names(QStringLiteral("vault")));
}

// An import of 10,000 files into the shown folder: its events list the
// folder at most once per interval, and the last listing shows every file.
void tst_FileBrowserManager::watcherListsAtMostOncePerInterval()
{
    BrowserFixture f;
    QElapsedTimer clock;
    clock.start();
    // The start time of each listing, in ms. The list is shared so the lambda the manager keeps
    // can append to it.
    auto starts = std::make_shared<QList<qint64>>();
    f.browser = f.makeBrowser(f.sandbox.root(), [starts, &clock](FileService service, QUrl folder, QList<FileItem> previous) {
        starts->append(clock.elapsed());
        return countedListing(std::move(service), std::move(folder), std::move(previous));
    });
    f.list();
    // The start of the initial listing is dropped, so only listings triggered by the watcher are
    // measured.
    starts->clear();

    constexpr int count = 10000;
    const QString folder = f.sandbox.path(QStringLiteral("vault"));
    std::atomic<bool> written = false;
    qint64 importEnded = 0;
    // The files are created on another thread, leaving the main thread free to receive the
    // watcher's events and run the manager's timers.
    std::thread importer([&] {
        for (int i = 0; i < count; ++i) {
            QFile file(folder + QStringLiteral("/imported %1.dat").arg(i));
            // Opening for writing creates an empty file, and the QFile closes it at the end of
            // each iteration.
            file.open(QIODevice::WriteOnly);
        }
        // Atomic because the main thread polls it while the importer writes it.
        written = true;
    });
    QTRY_VERIFY_OPERATION(written);
    // Read as soon as the flag is seen, before the join, close to when the last file was made.
    importEnded = clock.elapsed();
    importer.join();
    QTRY_COMPARE_OPERATION(f.browser->directoryItems().size(), count);
    f.settle();

    const qint64 interval = FileBrowserManager::reloadInterval.count();
    QVERIFY(!starts->isEmpty());
    // Consecutive starts must be at least one interval apart, with 2 ms slack. With a 100 ms
    // interval, starts at 0 and 98 ms pass, while 0 and 97 ms fail.
    for (qsizetype i = 1; i < starts->size(); ++i)
        QVERIFY2(starts->at(i) - starts->at(i - 1) >= interval - 2,
                 qPrintable(QStringLiteral("listings at %1 and %2 ms").arg(starts->at(i - 1)).arg(starts->at(i))));
    // While the import ran: one listing per interval at most, and one after.
    QVERIFY2(starts->size() <= importEnded / interval + 2, qPrintable(QStringLiteral("%1 listings in %2 ms").arg(starts->size()).arg(importEnded)));
}

void tst_FileBrowserManager::listingsFinishingOutOfOrder_data()
{
    QTest::addColumn<bool>("newerFirst");
    QTest::newRow("older ends first") << false;
    QTest::newRow("newer ends first") << true;
}

// Two listings of the shown folder run at once and end in either order: the
// newer is what stays shown, the older is never applied after it, and the
// browser is loading until both have ended.
void tst_FileBrowserManager::listingsFinishingOutOfOrder()
{
    QFETCH(bool, newerFirst);
    BrowserFixture f;
    const QUrl root = f.sandbox.root();
    const QList<QList<FileItem>> results{{fileNamed(root, QStringLiteral("older.txt"))},
                                         {fileNamed(root, QStringLiteral("newer.txt"))}};
    // One promise per listing, in start order. Gate i holds listing i, and results[i] is what that
    // listing returns.
    auto gates = std::make_shared<std::vector<std::unique_ptr<QPromise<void>>>>();
    f.browser = f.makeBrowser(root, [gates, results](FileService, QUrl, QList<FileItem>) {
        auto &gate = gates->emplace_back(std::make_unique<QPromise<void>>());
        gate->start();
        // gates->size() - 1 is this listing's index, so the first listing returns older.txt and
        // the second newer.txt.
        return heldListing(gate->future(), results.at(qsizetype(gates->size() - 1)));
    });
    QSignalSpy applied(f.browser.get(), &FileBrowserManager::directoryItemsChanged);
    auto older = std::make_shared<Tracked>();
    auto newer = std::make_shared<Tracked>();
    // Each listing starts once its folder's watch is open, on a worker.
    track(f.browser->reload(), older);
    // Waiting for the first listing to start before the second reload keeps their order fixed.
    QTRY_COMPARE(gates->size(), size_t(1));
    track(f.browser->reload(), newer);
    QTRY_COMPARE(gates->size(), size_t(2));

    const int first = newerFirst ? 1 : 0;
    (*gates)[size_t(first)]->finish();
    // Only the released listing's reload has finished; the other is still held.
    QTRY_VERIFY((newerFirst ? newer : older)->done);
    QVERIFY(f.browser->isLoading()); // the other still runs
    // The first to end is shown either way. When the older ends first, nothing newer has arrived
    // yet to replace it.
    QCOMPARE(f.visibleNames(), QStringList{newerFirst ? "newer.txt" : "older.txt"});

    (*gates)[size_t(1 - first)]->finish();
    QTRY_VERIFY(older->done && newer->done);
    QVERIFY(!f.browser->isLoading());
    QCOMPARE(f.visibleNames(), QStringList{"newer.txt"});
    // With the newer first, the older result is dropped, giving one change. With the older first,
    // both apply, giving two.
    QCOMPARE(applied.count(), newerFirst ? 1 : 2);
}

void tst_FileBrowserManager::stalledFileSystemLeavesTheMainThreadFree_data()
{
    QTest::addColumn<QString>("stalls");
    QTest::newRow("the check of the folder") << "path check";
    QTest::newRow("each entry's status") << "entry status";
}

// The file system stalls for 2 s under a navigation (the realpath of its
// check, or each entry's status of its listing is held): the main thread
// keeps answering a 50 ms timer meanwhile, and the listing arrives
// afterwards.
void tst_FileBrowserManager::stalledFileSystemLeavesTheMainThreadFree()
{
    QFETCH(QString, stalls);
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/stalled/file.txt"));
    // Set from inside the hook, on whatever thread runs the check, hence atomic.
    std::atomic<bool> stalling = false;
    FileBrowserManager::Environment env;
    env.workspace = &f.workspace;
    env.clock = &f.clock;
    // Sleeps 2 s on the thread doing the check, and only for the stalled folder or paths inside
    // it, so the root is unaffected.
    auto stall = [&stalling](const QString &path) {
        if (!path.endsWith(QLatin1String("stalled")) && !path.contains(QLatin1String("stalled/")))
            return;
        stalling = true;
        std::this_thread::sleep_for(2s);
    };
    if (stalls == QLatin1String("path check"))
        env.files.beforePathCheck = stall;
    else
        env.files.beforeEntryStatus = stall;
    // Created directly instead of through makeBrowser, so the Environment can carry the file
    // hooks.
    f.browser = FileBrowserManager::create(f.sandbox.root(), BrowserViewMode::list, true, env);

    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    // Records the longest time between ticks. A stall on the main thread would show up as a gap of
    // about 2 s.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - last);
        last = clock.elapsed();
    });
    ticker.start(50);
    f.browser->navigate(f.url(QStringLiteral("stalled")));
    QTRY_VERIFY(stalling);
    QVERIFY(f.browser->isLoading());
    QTRY_VERIFY_OPERATION(f.browser->directoryItems().size() == 1 && !f.browser->isLoading());
    QCOMPARE(f.browser->currentDirectory(), f.url(QStringLiteral("stalled")));
    // The listing cannot arrive before the 2 s stall is over.
    QVERIFY(clock.elapsed() >= 2000);
    // With 50 ms ticks, gaps under 250 ms allow for timer jitter, yet they are far below the 2 s
    // the stall would cause on the main thread.
    QVERIFY2(longestGap < 250, qPrintable(QStringLiteral("the timer waited %1 ms").arg(longestGap)));
}

void tst_FileBrowserManager::navigationsApplyInTheOrderAsked_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("back");
    QTest::addColumn<QStringList>("forward");
    QTest::newRow("another folder") << "go b" << "b" << QStringList{QString(), "slow"} << QStringList{};
    QTest::newRow("back") << "back" << QString() << QStringList{} << QStringList{"slow"};
    // Back and then forward return to slow once its check completes, leaving the root on back.
    QTest::newRow("back, then forward") << "back forward" << "slow" << QStringList{QString()} << QStringList{};
    // Asking again for slow while its first navigation is pending adds no history entry.
    QTest::newRow("the same folder") << "go slow" << "slow" << QStringList{QString()} << QStringList{};
}

// A navigation whose check is held is followed by others: they wait for it,
// and apply after it, as if the check had been instant.
void tst_FileBrowserManager::navigationsApplyInTheOrderAsked()
{
    QFETCH(QString, then);
    QFETCH(QString, current);
    QFETCH(QStringList, back);
    QFETCH(QStringList, forward);
    BrowserFixture f;
    f.sandbox.folder(QStringLiteral("vault/slow"));
    f.sandbox.folder(QStringLiteral("vault/b"));
    auto held = std::make_shared<QSemaphore>();
    auto holding = std::make_shared<std::atomic<int>>(0);
    FileBrowserManager::Environment env;
    env.workspace = &f.workspace;
    env.clock = &f.clock;
    // Runs on the thread doing the check. The counter makes only the first check of slow block on
    // the semaphore, which starts with no permits, so later checks of slow pass straight through.
    env.files.beforePathCheck = [held, holding](const QString &path) {
        if (path.endsWith(QLatin1String("/slow")) && ++*holding == 1)
            held->acquire(); // only the first check of "slow"
    };
    f.browser = FileBrowserManager::create(f.sandbox.root(), BrowserViewMode::list, true, env);
    f.list();

    f.browser->navigate(f.url(QStringLiteral("slow")));
    QTRY_COMPARE(holding->load(), 1);
    // "go b" splits into "go" and "b", which match neither branch; navigation to b happens just
    // below.
    for (const QString &step : then.split(QLatin1Char(' '))) {
        if (step == QLatin1String("back"))
            f.browser->goBack();
        else if (step == QLatin1String("forward"))
            f.browser->goForward();
    }
    if (then.startsWith(QLatin1String("go ")))
        f.browser->navigate(f.url(then.mid(3)));
    // Nothing moves while the first check is held.
    QCoreApplication::processEvents();
    // The browser is still at the root: later requests queue behind the held check instead of
    // applying first.
    QCOMPARE(f.browser->currentDirectory(), f.url(QString()));
    QVERIFY(f.browser->isLoading());
    // Releasing the check lets the queued navigations apply in the order they were asked.
    held->release();
    QTRY_COMPARE(f.browser->currentDirectory(), f.url(current));
    f.settle();
    QCOMPARE(f.browser->currentDirectory(), f.url(current));
    QCOMPARE(f.browser->backStack(), urls(f, back));
    QCOMPARE(f.browser->forwardStack(), urls(f, forward));
    QCOMPARE(f.listedNames(), f.sandbox.names(QStringLiteral("vault/") + current));
}

// A change made by another program lists the folder again without showing
// the browser as loading: no loading state flickers on and off.
void tst_FileBrowserManager::watcherListingsAreNotLoading()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/a.txt"));
    f.list();
    // The spy is attached after the first listing, so only watcher listings could make it fire.
    QSignalSpy loading(f.browser.get(), &FileBrowserManager::isLoadingChanged);
    f.sandbox.write(QStringLiteral("vault/b.txt"));
    QTRY_COMPARE(f.listedNames(), (QStringList{"a.txt", "b.txt"}));
    f.sandbox.write(QStringLiteral("vault/c.txt"));
    QTRY_COMPARE(f.listedNames(), (QStringList{"a.txt", "b.txt", "c.txt"}));
    // Two watcher listings ran, and the loading state never changed.
    QCOMPARE(loading.count(), 0);
    QVERIFY(!f.browser->isLoading());
}

// A listing's visible list is worked out on a worker; the sort order changes
// meanwhile: what the worker made for the old order is not shown.
void tst_FileBrowserManager::listingWorkedOutForAnotherOrderIsNotApplied()
{
    BrowserFixture f;
    const QUrl root = f.sandbox.root();
    QList<FileItem> items;
    // Sizes 1, 3 and 2 make the order by size b, c, a, which differs from the order by name a, b,
    // c.
    for (const auto &[name, size] : {std::pair{"a.txt", 1}, std::pair{"b.txt", 3}, std::pair{"c.txt", 2}}) {
        FileItem item = fileNamed(root, QString::fromLatin1(name));
        item.size = size;
        items.append(item);
    }
    QPromise<void> gate;
    gate.start();
    bool started = false;
    f.browser = f.makeBrowser(root, [&](FileService, QUrl, QList<FileItem>) {
        started = true;
        return heldListing(gate.future(), items);
    });
    auto listed = std::make_shared<Tracked>();
    track(f.browser->reload(), listed);
    // The listing's watch has been opened on a worker; the next work there
    // (the merge) waits for the pool.
    QTRY_VERIFY(started);
    {
        // While the PoolGate is held, work sent to the pool waits, so the merge made for the old
        // order cannot complete before the order changes.
        PoolGate pool;
        gate.finish();
        // Gives the ended listing several turns of the event loop to hand its merge to the pool.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        QVERIFY(!listed->done);
        // The order changes while the merge made for the name order is still waiting.
        f.browser->setSortOrder({FileItemComparator{FileItemComparator::Key::sortSize, FileItemComparator::Order::reverse}});
    }
    QTRY_VERIFY(listed->done);
    // Largest first by size: b (3), c (2), a (1), not the order the held merge was made for.
    QCOMPARE(f.visibleNames(), (QStringList{"b.txt", "c.txt", "a.txt"}));
}

// Runs the tests under a QCoreApplication with no GUI. The moc include below is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_FileBrowserManager)
#include "tst_FileBrowserManager.moc"
