// The browser model's file operations, name conflicts and closing.
#include "BrowserFixture.h"
#include "support/OperationWait.h"

#include "platform/ClockWait.h"
#include "model/VaultError.h"

#include <QPointer>
#include <QPromise>
#include <QTest>

#include <QCoro/QCoroFuture>

using namespace std::chrono_literals;

namespace {
// Gathers each operation's title in the order the browser lists them, so a test can compare the
// whole running set at once or spot a title the first time it appears.
QStringList titles(const FileBrowserManager &browser)
{
    QStringList result;
    for (const FileOperation *operation : browser.operations())
        result.append(operation->title());
    return result;
}

// Builds the text the model shows for an error code by asking a VaultError for its description, so
// expectations follow the model's own wording instead of copying it.
QString message(VaultError::Code code)
{
    return VaultError(code).errorDescription();
}

// Work that takes `duration` on the test's clock and stops with `cancelled`
// when its task is cancelled.
QCoro::Task<void> clockWork(Clock *clock, Clock::Duration duration, std::shared_ptr<OperationProgress> progress,
                            std::stop_token stop)
{
    // The wait ends when `duration` has passed on the test clock or, through `stop`, earlier; only
    // afterwards are both kinds of cancellation checked.
    co_await waitOnClock(clock, duration, stop);
    // Cancellation by either the task's stop token or the operation's progress throws the
    // cancelled error, so the operation ends as cancelled instead of completing normally.
    if (stop.stop_requested() || progress->isCancelled())
        throw VaultError(VaultError::Code::cancelled);
}

// Wraps clockWork in the callable shape startOperation takes; the clock pointer is captured as is,
// so the clock must outlive the work, which the fixture's ownership of it provides.
FileBrowserManager::OperationWork waitingWork(Clock *clock, Clock::Duration duration)
{
    // Each call builds a fresh clockWork task with the captured duration and the progress and stop
    // token the browser passes in.
    return [clock, duration](std::shared_ptr<OperationProgress> progress, std::stop_token stop) {
        return clockWork(clock, duration, std::move(progress), std::move(stop));
    };
}

// Held through a shared_ptr so that collect can still write the decision after the test has moved
// on; an empty optional means the question has not been answered yet.
struct Answer {
    std::optional<ConflictDecision> decision;
};

// Awaits one conflict question and records its decision; the tests throw away the returned task
// and later poll `answer->decision` to learn when and how the question ended.
QCoro::Task<> collect(QCoro::Task<ConflictDecision> question, std::shared_ptr<Answer> answer)
{
    answer->decision = co_await std::move(question);
}

// Moves the clock on in steps until `done`, running what each step releases;
// gives the time it took.
// A listing that reads the vault once `gate` has opened.
QCoro::Task<RankedItems> heldListing(QFuture<void> gate, FileService service, QUrl folder, QList<FileItem> previous)
{
    // The listing waits on `gate` before touching the vault, so the test decides exactly when the
    // read starts and can hold it open across a close.
    co_await gate;
    co_return co_await service.listing(folder, previous);
}

// Returns the test-clock time spent. It first drains events without moving the clock, so work that
// is already released ends at zero elapsed time. It then advances 10 ms per step, draining events
// after each, until `done` is set or `limit` is reached. Results are therefore whole multiples of
// 10 ms. Work that takes 1 s reports exactly 1 s, and work that never ends reports `limit`, for
// example 3 s.
Clock::Duration driveUntil(BrowserFixture &f, const std::shared_ptr<Tracked> &done, Clock::Duration limit = 30s)
{
    const Clock::Duration start = f.clock.now();
    // Each drain is capped at five event passes so that continuations chained one after another
    // can run within a single step without the loop spinning forever.
    for (int i = 0; i < 5 && !done->done; ++i)
        QCoreApplication::processEvents();
    // The limit is checked before each advance, so the elapsed time never exceeds `limit`.
    while (!done->done && f.clock.now() - start < limit) {
        f.clock.advance(10ms);
        for (int i = 0; i < 5 && !done->done; ++i)
            QCoreApplication::processEvents();
    }
    return f.clock.now() - start;
}
} // namespace

// QTest runs each slot in turn; a slot with a matching `_data` slot runs once per row that the
// data slot adds.
class tst_FileBrowserOperations : public QObject
{
    Q_OBJECT

private slots:
    void importItems_data();
    void importItems();
    void skippedLinksAreReported_data();
    void skippedLinksAreReported();
    void commitRename_data();
    void commitRename();
    void createFolder();
    void deleteItems();
    void duplicate();
    void closedBrowserRefusesChanges_data();
    void closedBrowserRefusesChanges();
    void failuresAreShownCancellationsAreNot_data();
    void failuresAreShownCancellationsAreNot();

    void questionsWaitInLine_data();
    void questionsWaitInLine();
    void twoTransfersWithConflicts();
    void twoConflictsThenClose();
    void close_data();
    void close();
    void closeWaitsForAListingUnderWay_data();
    void closeWaitsForAListingUnderWay();
    void closeNowAnswersAndEmpties();
    void reopenListsAgain();
};

// Operations

void tst_FileBrowserOperations::importItems_data()
{
    // `sources` are sandbox paths, `move` selects moving over copying, `expectedTitles` lists
    // operation titles in the order they first appear, and `leftInRoot` lists the names expected
    // in the vault root afterwards.
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<bool>("move");
    QTest::addColumn<QStringList>("expectedTitles");
    QTest::addColumn<QStringList>("leftInRoot");

    // Two sources lie inside the vault and three outside it; the model splits them into an
    // in-vault copy or move and a separate import.
    const QStringList mixed{"vault/in1.txt", "outside/o1.txt", "vault/in2.txt", "outside/o2.txt", "outside/o3.txt"};
    QTest::newRow("copy: two inside, three outside") << mixed << false
                                                     << QStringList{"Copying 2 items", "Importing 3 items"}
                                                     << QStringList{"dest", "in1.txt", "in2.txt"};
    // Moving takes the inside files out of the root, but the outside sources are still copied, as
    // the unchanged outside folder checked later shows.
    QTest::newRow("move: inside moved, outside copied") << mixed << true
                                                        << QStringList{"Moving 2 items", "Importing 3 items"}
                                                        << QStringList{"dest"};
    // With only outside sources nothing inside the vault moves, so in1.txt and in2.txt stay in the
    // root even though `move` is true.
    QTest::newRow("move with outside sources only") << QStringList{"outside/o1.txt", "outside/o2.txt", "outside/o3.txt"}
                                                    << true << QStringList{"Importing 3 items"}
                                                    << QStringList{"dest", "in1.txt", "in2.txt"};
    // One item of each kind checks the singular title wording.
    QTest::newRow("copy: one inside, one outside") << QStringList{"vault/in1.txt", "outside/o1.txt"} << false
                                                   << QStringList{"Copying 1 item", "Importing 1 item"}
                                                   << QStringList{"dest", "in1.txt", "in2.txt"};
    QTest::newRow("move: one inside") << QStringList{"vault/in2.txt"} << true << QStringList{"Moving 1 item"}
                                      << QStringList{"dest", "in1.txt"};
    // An empty source list starts no operation and changes nothing.
    QTest::newRow("nothing") << QStringList{} << true << QStringList{} << QStringList{"dest", "in1.txt", "in2.txt"};
}

void tst_FileBrowserOperations::importItems()
{
    QFETCH(QStringList, sources);
    QFETCH(bool, move);
    QFETCH(QStringList, expectedTitles);
    QFETCH(QStringList, leftInRoot);

    BrowserFixture f;
    // Each file's content is its own relative path, so the read further down can tell which source
    // a copy came from.
    for (const char *name : {"vault/in1.txt", "vault/in2.txt", "outside/o1.txt", "outside/o2.txt", "outside/o3.txt"})
        f.sandbox.write(QString::fromLatin1(name), QByteArray(name));
    f.sandbox.folder(QStringLiteral("vault/dest"));
    f.list();
    QList<QUrl> urls;
    QStringList expectedInDest;
    for (const QString &source : sources) {
        urls.append(f.sandbox.url(source));
        // The destination is expected to hold each source's file name, sorted to match the order
        // in which the compared name lists are given.
        expectedInDest.append(QFileInfo(source).fileName());
    }
    expectedInDest.sort();

    // The operations start once the sources have been told apart on a worker.
    QStringList started;
    // Titles are recorded as they first appear, because an operation can finish and drop out of
    // the list before the test polls; because the order of first appearance is compared, the
    // in-vault operation must show up before the import.
    QObject::connect(f.browser.get(), &FileBrowserManager::operationsChanged, [&] {
        for (const QString &title : titles(*f.browser)) {
            if (!started.contains(title))
                started.append(title);
        }
    });
    f.browser->importItems(urls, f.url(QStringLiteral("dest")), move);
    QTRY_COMPARE_OPERATION(started, expectedTitles);
    QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
    QCOMPARE(f.sandbox.names(QStringLiteral("vault/dest")), expectedInDest);
    QCOMPARE(f.sandbox.names(QStringLiteral("vault")), leftInRoot);
    QCOMPARE(f.sandbox.names(QStringLiteral("outside")), (QStringList{"o1.txt", "o2.txt", "o3.txt"}));
    // o2.txt must hold its original content when it was a source, and the read must come back
    // empty when it was not.
    QCOMPARE(f.sandbox.read(QStringLiteral("vault/dest/o2.txt")), expectedInDest.contains("o2.txt") ? QByteArray("outside/o2.txt") : QByteArray());
    QCOMPARE(f.browser->errorMessage(), std::nullopt);
    // The listing is refreshed only after the operations end, so it is polled until it matches the
    // root's final contents.
    QTRY_COMPARE_OPERATION(f.listedNames(), leftInRoot);
}

void tst_FileBrowserOperations::skippedLinksAreReported_data()
{
    QTest::addColumn<int>("links");
    QTest::addColumn<QString>("message");
    // The two rows check the singular and plural wording of the skipped-links message.
    QTest::newRow("one") << 1
                         << QStringLiteral("1 symbolic link was skipped. Ostrim Vault doesn’t copy links because they can "
                                           "point outside the vault.");
    QTest::newRow("two") << 2
                         << QStringLiteral("2 symbolic links were skipped. Ostrim Vault doesn’t copy links because they "
                                           "can point outside the vault.");
}

void tst_FileBrowserOperations::skippedLinksAreReported()
{
    QFETCH(int, links);
    QFETCH(QString, message);
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("outside/target.txt"));
    f.sandbox.write(QStringLiteral("outside/plain.txt"));
    QList<QUrl> sources{f.sandbox.url(QStringLiteral("outside/plain.txt"))};
    // Links are named link1 to linkN and all point at target.txt, which is not itself one of the
    // sources.
    for (int i = 1; i <= links; ++i) {
        const QString link = QStringLiteral("outside/link%1").arg(i);
        f.sandbox.link(QStringLiteral("outside/target.txt"), link);
        sources.append(f.sandbox.url(link));
    }
    f.list();
    // With no destination the import goes to the vault root, as the final check on the root's
    // contents shows.
    f.browser->importItems(sources, std::nullopt, false);
    QTRY_COMPARE_OPERATION(f.browser->errorMessage(), std::optional(message));
    QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
    // Only the plain file arrives: neither the links nor the file they point to are copied.
    QCOMPARE(f.sandbox.names(QStringLiteral("vault")), QStringList{"plain.txt"});
}

void tst_FileBrowserOperations::commitRename_data()
{
    QTest::addColumn<QStringList>("texts"); // one commit per text, for the same edit
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("error");

    // The second commit for the same edit changes nothing, so newer.txt never appears, and the
    // selection follows the renamed item from other.txt to new.txt.
    QTest::newRow("Return, then loss of focus") << QStringList{"new.txt", "newer.txt"} << QStringList{"new.txt", "other.txt"}
                                                << "new.txt" << QString();
    QTest::newRow("surrounding white space trimmed") << QStringList{"  new.txt\n"} << QStringList{"new.txt", "other.txt"}
                                                     << "new.txt" << QString();
    // Once trimmed, the text equals the current name, so no rename happens and the selection stays
    // on other.txt.
    QTest::newRow("unchanged name with a trailing space") << QStringList{"old.txt "} << QStringList{"old.txt", "other.txt"}
                                                          << "other.txt" << QString();
    // White space alone trims to an empty name, which is dropped without an error.
    QTest::newRow("empty name") << QStringList{" "} << QStringList{"old.txt", "other.txt"} << "other.txt" << QString();
    // A name that is already taken leaves both files in place and shows an error.
    QTest::newRow("name already taken") << QStringList{"other.txt"} << QStringList{"old.txt", "other.txt"} << "other.txt"
                                        << "error";
}

void tst_FileBrowserOperations::commitRename()
{
    QFETCH(QStringList, texts);
    QFETCH(QStringList, names);
    QFETCH(QString, selected);
    QFETCH(QString, error);

    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/old.txt"));
    f.sandbox.write(QStringLiteral("vault/other.txt"));
    f.list();
    // The item is captured before any rename, and every commit in a row passes this same original
    // item.
    const FileItem item = *f.item(QStringLiteral("old.txt"));
    // other.txt is selected so the rows show whether the selection moves to the new name or stays
    // where it was.
    f.browser->setSelection({f.url(QStringLiteral("other.txt"))});
    f.browser->setRenamingID(item.url);

    for (const QString &text : texts)
        f.browser->commitRename(item, text);
    // The renaming ID is cleared as soon as the commits return, whatever their outcome.
    QCOMPARE(f.browser->renamingID(), std::nullopt);
    // The rename's own listing and the watcher's may overlap: wait for the end state.
    QTRY_COMPARE_OPERATION(f.browser->selection(), QSet<QUrl>{f.url(selected)});
    QTRY_COMPARE_OPERATION(f.listedNames(), names);
    QTRY_COMPARE_OPERATION(f.browser->errorMessage().has_value(), !error.isEmpty());
    QVERIFY(f.browser->operations().isEmpty());
    QCOMPARE(f.sandbox.names(QStringLiteral("vault")), names);
}

void tst_FileBrowserOperations::createFolder()
{
    BrowserFixture f;
    f.sandbox.folder(QStringLiteral("vault/untitled folder"));
    f.list();
    // The operations list is checked while the gate is alive, and the task is awaited only after
    // the gate is reset, so the check sees the operation before its work has finished.
    auto gate = std::make_unique<PoolGate>();
    auto task = f.browser->createFolder();
    // While the service works, a title-less stand-in shows in the operations.
    QCOMPARE(titles(*f.browser), QStringList{QString()});
    gate.reset();
    QCoro::waitFor(std::move(task));
    // "untitled folder" already exists, so the new folder gets the next free name, with " 2"
    // appended.
    const QUrl created = f.url(QStringLiteral("untitled folder 2"));
    QVERIFY(QFileInfo(created.toLocalFile()).isDir());
    QVERIFY(f.browser->operations().isEmpty());
    QCOMPARE(f.browser->selection(), QSet<QUrl>{created});
    // The new folder is both selected and put into renaming, ready for the user to type its name.
    QCOMPARE(f.browser->renamingID(), std::optional(created));
    QCOMPARE(f.listedNames(), (QStringList{"untitled folder", "untitled folder 2"}));
}

void tst_FileBrowserOperations::deleteItems()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/a.txt"));
    f.sandbox.write(QStringLiteral("vault/b.txt"));
    f.sandbox.write(QStringLiteral("vault/c.txt"));
    f.list();
    const QList<FileItem> doomed{*f.item(QStringLiteral("a.txt")), *f.item(QStringLiteral("b.txt"))};

    // The preview points at c.txt and the selection at a.txt; deleting a.txt keeps the preview and
    // clears the selection of the deleted item.
    f.browser->setPreviewURL(f.url(QStringLiteral("c.txt")));
    f.browser->setSelection({f.url(QStringLiteral("a.txt"))});
    QCoro::waitFor(f.browser->deleteItems({doomed.first()}));
    QCOMPARE(f.browser->previewURL(), std::optional(f.url(QStringLiteral("c.txt")))); // not one of the deleted
    QVERIFY(f.browser->selection().isEmpty());

    // This time the preview points at the item being deleted, and it must be cleared as soon as
    // deleteItems is called, before the work runs.
    f.browser->setPreviewURL(f.url(QStringLiteral("b.txt")));
    QSignalSpy selection(f.browser.get(), &FileBrowserManager::selectionChanged);
    auto gate = std::make_unique<PoolGate>();
    auto task = f.browser->deleteItems({doomed.last()});
    QCOMPARE(f.browser->previewURL(), std::nullopt);
    QCOMPARE(titles(*f.browser), QStringList{QString()});
    gate.reset();
    QCoro::waitFor(std::move(task));
    QCOMPARE(selection.count(), 1); // emptied in place, though it was empty
    QVERIFY(f.browser->operations().isEmpty());
    QCOMPARE(f.sandbox.names(QStringLiteral("vault")), QStringList{"c.txt"});
    QCOMPARE(f.listedNames(), QStringList{"c.txt"});
}

void tst_FileBrowserOperations::duplicate()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/Report.pdf"), "pdf");
    f.list();
    // The "Duplicating" operation appears synchronously, and the copy gets " copy" inserted before
    // the extension.
    f.browser->duplicate({*f.item(QStringLiteral("Report.pdf"))});
    QCOMPARE(titles(*f.browser), QStringList{"Duplicating"});
    QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
    QCOMPARE(f.sandbox.read(QStringLiteral("vault/Report copy.pdf")), QByteArray("pdf"));
    QTRY_COMPARE_OPERATION(f.listedNames(), (QStringList{"Report copy.pdf", "Report.pdf"}));

    // Empty item lists start no operation at all.
    f.browser->duplicate({});
    f.browser->exportItems({}, f.sandbox.url(QStringLiteral("outside")));
    QVERIFY(f.browser->operations().isEmpty());
}

void tst_FileBrowserOperations::closedBrowserRefusesChanges_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("create a folder") << "create";
    QTest::newRow("rename") << "rename";
    QTest::newRow("delete") << "delete";
    QTest::newRow("import") << "import";
}

void tst_FileBrowserOperations::closedBrowserRefusesChanges()
{
    QFETCH(QString, operation);
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/file.txt"));
    f.sandbox.write(QStringLiteral("outside/in.txt"));
    f.list();
    const FileItem item = *f.item(QStringLiteral("file.txt"));
    // The snapshot is taken before the close so that the end of the test can prove that nothing on
    // disk changed.
    const auto before = f.sandbox.snapshot();
    // A rename is left in progress so that the rename row has an edit to commit after the close.
    f.browser->setRenamingID(item.url);
    // A zero grace period ends the close at once; it is awaited so that the browser is fully
    // closed before the attempted change.
    QCoro::waitFor(f.browser->close(0s));

    if (operation == QLatin1String("create")) {
        QCoro::waitFor(f.browser->createFolder());
    } else if (operation == QLatin1String("rename")) {
        f.browser->commitRename(item, QStringLiteral("renamed.txt"));
    } else if (operation == QLatin1String("delete")) {
        QCoro::waitFor(f.browser->deleteItems({item}));
    } else {
        // Adding, exporting and duplicating are dropped without a word.
        f.browser->importItems({f.sandbox.url(QStringLiteral("outside/in.txt"))}, std::nullopt, false);
        QVERIFY(f.browser->operations().isEmpty());
    }
    f.settle();
    // Creating, renaming and deleting report operationInProgress, while an import is dropped
    // without a message.
    QCOMPARE(f.browser->errorMessage(), operation == QLatin1String("import")
                                            ? std::nullopt
                                            : std::optional(message(VaultError::Code::operationInProgress)));
    QVERIFY(f.browser->operations().isEmpty());
    QCOMPARE(f.sandbox.snapshot(), before);
}

void tst_FileBrowserOperations::failuresAreShownCancellationsAreNot_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("expected"); // empty: nothing shown
    // Exporting into a vault folder and importing the sandbox root both fail with outsideVault,
    // while the three kinds of cancellation show nothing.
    QTest::newRow("export into the vault") << "export inside" << message(VaultError::Code::outsideVault);
    QTest::newRow("the root as a source") << "root" << message(VaultError::Code::outsideVault);
    QTest::newRow("cancelled by its progress") << "cancel progress" << QString();
    QTest::newRow("cancelled by its task") << "cancel task" << QString();
    QTest::newRow("conflict answered cancel") << "answer cancel" << QString();
}

void tst_FileBrowserOperations::failuresAreShownCancellationsAreNot()
{
    QFETCH(QString, failure);
    QFETCH(QString, expected);
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/file.txt"));
    f.sandbox.write(QStringLiteral("outside/file.txt"));
    f.sandbox.folder(QStringLiteral("vault/sub"));
    f.list();
    // Every row, whether it fails or is cancelled, must leave the disk unchanged.
    const auto before = f.sandbox.snapshot();

    if (failure == QLatin1String("export inside")) {
        f.browser->exportItems({*f.item(QStringLiteral("file.txt"))}, f.url(QStringLiteral("sub")));
    } else if (failure == QLatin1String("root")) {
        f.browser->importItems({f.sandbox.root()}, f.url(QStringLiteral("sub")), false);
        // Started once the sources have been told apart on a worker.
        QTRY_VERIFY_OPERATION(f.browser->errorMessage());
    } else if (failure.startsWith(QLatin1String("cancel"))) {
        // Cancelled as soon as it shows, before its work starts.
        bool cancelled = false;
        // The operation is cancelled at the first change that lists it, before its work starts;
        // the flag makes sure only that first change cancels anything.
        QObject::connect(f.browser.get(), &FileBrowserManager::operationsChanged, [&] {
            if (cancelled || f.browser->operations().isEmpty())
                return;
            cancelled = true;
            FileOperation *operation = f.browser->operations().first();
            // The row decides whether cancellation comes through the operation's progress or
            // through its task.
            if (failure == QLatin1String("cancel progress"))
                operation->progress()->cancel();
            else
                operation->task()->cancel();
        });
        f.browser->importItems({f.sandbox.url(QStringLiteral("outside/file.txt"))}, f.url(QStringLiteral("sub")), false);
        QTRY_VERIFY_OPERATION(cancelled);
    } else {
        // Importing into the root, where file.txt already exists, raises a conflict that is then
        // answered with cancel.
        f.browser->importItems({f.sandbox.url(QStringLiteral("outside/file.txt"))}, std::nullopt, false);
        QTRY_VERIFY_OPERATION(f.browser->conflict());
        QCOMPARE(f.browser->conflict()->name, QStringLiteral("file.txt"));
        // Cancel without applying to all still ends the whole import, and it does so without an
        // error message.
        f.browser->resolveConflict({ConflictResolution::cancel, false});
    }
    QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
    f.settle();
    QCOMPARE(f.browser->errorMessage(), expected.isEmpty() ? std::nullopt : std::optional(expected));
    QCOMPARE(f.sandbox.snapshot(), before);
}

// Name conflicts

void tst_FileBrowserOperations::questionsWaitInLine_data()
{
    QTest::addColumn<QString>("ending");
    // The rows differ in how the two waiting questions end: answered one by one, closed with a
    // grace period, closed at once, or with the browser destroyed.
    QTest::newRow("answered") << "answer";
    QTest::newRow("closed with grace") << "close";
    QTest::newRow("closed at once") << "closeNow";
    QTest::newRow("browser released") << "release";
}

// Every question is answered exactly once, whoever ends it; a second one
// waits for the first instead of replacing it.
void tst_FileBrowserOperations::questionsWaitInLine()
{
    QFETCH(QString, ending);
    BrowserFixture f;
    // conflictChanged is counted to show that the second question, which has to wait, does not
    // replace the first or announce itself.
    QSignalSpy changes(f.browser.get(), &FileBrowserManager::conflictChanged);
    auto first = std::make_shared<Answer>();
    auto second = std::make_shared<Answer>();
    // The collect tasks are thrown away; their answers arrive through the shared Answer objects.
    collect(f.browser->presentConflict(QStringLiteral("a.txt")), first);
    collect(f.browser->presentConflict(QStringLiteral("b.txt")), second);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(f.browser->conflict()->name, QStringLiteral("a.txt"));
    QCOMPARE(f.browser->waitingConflictCount(), 1);
    const QUuid firstId = f.browser->conflict()->id;

    // Every ending other than answering gives both questions cancel applied to all.
    const ConflictDecision cancelAll{ConflictResolution::cancel, true};
    ConflictDecision expectedFirst = cancelAll;
    ConflictDecision expectedSecond = cancelAll;
    // Answering the first question makes the second one current with a new id; the first answer is
    // delivered through the event loop, while the second stays pending until it is answered.
    if (ending == QLatin1String("answer")) {
        expectedFirst = {ConflictResolution::keepBoth, false};
        expectedSecond = {ConflictResolution::replace, true};
        f.browser->resolveConflict(expectedFirst);
        QCOMPARE(f.browser->conflict()->name, QStringLiteral("b.txt"));
        QVERIFY(f.browser->conflict()->id != firstId);
        QTRY_VERIFY_OPERATION(first->decision);
        QVERIFY(!second->decision);
        f.browser->resolveConflict(expectedSecond);
    } else if (ending == QLatin1String("close")) {
        QCoro::waitFor(f.browser->close(3s));
    } else if (ending == QLatin1String("closeNow")) {
        f.browser->closeNow();
    } else {
        // Destroying the browser must still answer both pending questions.
        f.browser.reset();
    }
    QTRY_VERIFY_OPERATION(first->decision && second->decision);
    QCOMPARE(*first->decision, expectedFirst);
    QCOMPARE(*second->decision, expectedSecond);
    // The browser-released row skips these checks, because there is no browser left to query.
    if (f.browser) {
        QCOMPARE(f.browser->conflict().has_value(), false);
        QCOMPARE(f.browser->waitingConflictCount(), 0);
        // An answer with no question pending changes nothing and tells nobody.
        const qsizetype told = changes.count();
        f.browser->resolveConflict({ConflictResolution::skip, false});
        QCOMPARE(changes.count(), told);
    }
    // Only the two closing rows reach this block.
    if (f.browser && f.browser->isClosed()) {
        // A closed browser answers at once, without publishing the question.
        auto late = std::make_shared<Answer>();
        collect(f.browser->presentConflict(QStringLiteral("c.txt")), late);
        QTRY_VERIFY_OPERATION(late->decision);
        QCOMPARE(*late->decision, cancelAll);
        QCOMPARE(f.browser->conflict().has_value(), false);
    }
}

void tst_FileBrowserOperations::twoTransfersWithConflicts()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/a.txt"), "old a");
    f.sandbox.write(QStringLiteral("vault/b.txt"), "old b");
    f.sandbox.write(QStringLiteral("outside/a.txt"), "new a");
    f.sandbox.write(QStringLiteral("outside/b.txt"), "new b");
    f.list();
    f.browser->importItems({f.sandbox.url(QStringLiteral("outside/a.txt"))}, std::nullopt, false);
    f.browser->importItems({f.sandbox.url(QStringLiteral("outside/b.txt"))}, std::nullopt, false);
    // Each import meets a name that is already taken; one question is shown and the other waits.
    // Which one comes first is not fixed, so its name is read here.
    QTRY_COMPARE_OPERATION(f.browser->waitingConflictCount(), 1);
    QVERIFY(f.browser->conflict());
    const QString firstName = f.browser->conflict()->name;

    // Keep both is chosen for the first question and skip for the second, so exactly one new file
    // should appear.
    f.browser->resolveConflict({ConflictResolution::keepBoth, false});
    QVERIFY(f.browser->conflict());
    QVERIFY(f.browser->conflict()->name != firstName);
    f.browser->resolveConflict({ConflictResolution::skip, false});
    QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());

    // The kept import arrives as "<name> 2.txt" with the new content, both originals stay
    // unchanged, and the root holds three files.
    const QString kept = firstName == QLatin1String("a.txt") ? QStringLiteral("a") : QStringLiteral("b");
    QCOMPARE(f.sandbox.read(QStringLiteral("vault/%1 2.txt").arg(kept)), QByteArray("new ") + kept.toLatin1());
    QCOMPARE(f.sandbox.read(QStringLiteral("vault/a.txt")), QByteArray("old a"));
    QCOMPARE(f.sandbox.read(QStringLiteral("vault/b.txt")), QByteArray("old b"));
    QCOMPARE(f.sandbox.names(QStringLiteral("vault")).size(), 3);
    QCOMPARE(f.browser->errorMessage(), std::nullopt);
}

void tst_FileBrowserOperations::twoConflictsThenClose()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/a.txt"));
    f.sandbox.write(QStringLiteral("vault/b.txt"));
    f.sandbox.write(QStringLiteral("outside/a.txt"));
    f.sandbox.write(QStringLiteral("outside/b.txt"));
    f.list();
    const auto before = f.sandbox.snapshot();
    f.browser->importItems({f.sandbox.url(QStringLiteral("outside/a.txt"))}, std::nullopt, false);
    f.browser->importItems({f.sandbox.url(QStringLiteral("outside/b.txt"))}, std::nullopt, false);
    QTRY_COMPARE_OPERATION(f.browser->waitingConflictCount(), 1);

    auto closed = std::make_shared<Tracked>();
    // Closing answers both questions at once, so the shown and the waiting question are cleared
    // before close returns.
    track(f.browser->close(3s), closed);
    QCOMPARE(f.browser->conflict().has_value(), false);
    QCOMPARE(f.browser->waitingConflictCount(), 0);
    // Both transfers stop once their questions are answered: the close waits
    // no longer than its next pause and never hangs.
    QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
    // With their questions answered, both transfers stop, and the close finishes within closePause
    // of test-clock time.
    QVERIFY(driveUntil(f, closed) <= FileBrowserManager::closePause);
    QVERIFY(closed->done);
    QCOMPARE(f.browser->errorMessage(), std::nullopt);
    QCOMPARE(f.sandbox.snapshot(), before);
}

// Closing

void tst_FileBrowserOperations::close_data()
{
    // `work` is the duration of an operation, if any; `grace` is passed to close;
    // `expectedDuration` is how long the close takes on the test clock; `cancelled` tells whether
    // the operation was cancelled.
    QTest::addColumn<std::optional<Clock::Duration>>("work");
    QTest::addColumn<Clock::Duration>("grace");
    QTest::addColumn<Clock::Duration>("expectedDuration");
    QTest::addColumn<bool>("cancelled");

    QTest::newRow("nothing running") << std::optional<Clock::Duration>() << Clock::Duration(3s) << Clock::Duration(0s) << false;
    // A 1 s operation finishes on its own inside a 3 s grace, so the close takes 1 s and nothing
    // is cancelled.
    QTest::newRow("1 s operation, 3 s grace") << std::optional<Clock::Duration>(1s) << Clock::Duration(3s)
                                              << Clock::Duration(1s) << false;
    // A 10 s operation outlasts the 3 s grace, so the close cancels it at 3 s.
    QTest::newRow("10 s operation, 3 s grace") << std::optional<Clock::Duration>(10s) << Clock::Duration(3s)
                                               << Clock::Duration(3s) << true;
    // With no grace the operation is cancelled at once and the close takes 0 s.
    QTest::newRow("10 s operation, no grace") << std::optional<Clock::Duration>(10s) << Clock::Duration(0s)
                                              << Clock::Duration(0s) << true;
}

void tst_FileBrowserOperations::close()
{
    QFETCH(std::optional<Clock::Duration>, work);
    QFETCH(Clock::Duration, grace);
    QFETCH(Clock::Duration, expectedDuration);
    QFETCH(bool, cancelled);

    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/file.txt"));
    f.list();
    f.browser->setPreviewURL(f.url(QStringLiteral("file.txt")));
    f.browser->setSearchText(QStringLiteral("file"));
    // The work only waits on the test clock, so its length is decided entirely by driveUntil.
    if (work)
        f.browser->startOperation(QStringLiteral("Working"), waitingWork(&f.clock, *work));
    // One pass of the event loop starts the work, so the operation has a task to capture.
    QCoreApplication::processEvents(); // the work starts
    // A QPointer is used because the operation object can go away once it leaves the list; its
    // progress and task are copied out so they can be checked after the close.
    QPointer<FileOperation> operation = work ? f.browser->operations().first() : nullptr;
    const std::shared_ptr<OperationProgress> progress = operation ? operation->progress() : nullptr;
    const std::optional<OperationTask> task = operation ? operation->task() : std::nullopt;

    auto closed = std::make_shared<Tracked>();
    track(f.browser->close(grace), closed);
    // The browser counts as closed, and the preview is cleared, as soon as close is called, before
    // any waiting.
    QVERIFY(f.browser->isClosed());
    QCOMPARE(f.browser->previewURL(), std::nullopt);
    QCOMPARE(driveUntil(f, closed), expectedDuration);
    QVERIFY(closed->done);
    QVERIFY(f.browser->operations().isEmpty());
    if (task) {
        QVERIFY(task->isFinished());
        QCOMPARE(task->isCancelled(), cancelled);
        QCOMPARE(progress->isCancelled(), cancelled);
    }
    QCOMPARE(f.browser->errorMessage(), std::nullopt);
    // The search cancelled by the close never reports, the listing stays.
    f.clock.advance(1s);
    f.settle();
    QCOMPARE(f.browser->searchResults(), std::nullopt);
    QCOMPARE(f.listedNames(), QStringList{"file.txt"});
}

void tst_FileBrowserOperations::closeWaitsForAListingUnderWay_data()
{
    QTest::addColumn<bool>("ends");
    QTest::newRow("it ends a second later") << true;
    QTest::newRow("it outlasts the grace") << false;
}

// Fault: the listing that an import's end had started still read the
// vault as the vault's eject began, and the unmount was refused ("“Ostrim
// Vault” is using files in it"). The close waits for it, within its grace.
void tst_FileBrowserOperations::closeWaitsForAListingUnderWay()
{
    QFETCH(bool, ends);
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/file.txt"));
    // The promise is started but not finished, so the listing below waits until the test finishes
    // it.
    QPromise<void> gate;
    gate.start();
    const QFuture<void> opened = gate.future();
    // The browser is rebuilt with a listing function that waits on the gate before reading the
    // vault.
    f.browser = f.makeBrowser(f.sandbox.root(), [opened](FileService service, QUrl folder, QList<FileItem> previous) {
        return heldListing(opened, std::move(service), std::move(folder), std::move(previous));
    });
    // The reload task is kept alive in `listing`; while it waits on the gate, the vault counts as
    // in use.
    QCoro::Task<> listing = f.browser->reload();
    QVERIFY(f.browser->isVaultInUse());

    auto closed = std::make_shared<Tracked>();
    track(f.browser->close(3s), closed);
    // When the listing ends after 1 s, the close is still waiting then and finishes within
    // closePause once the gate opens; otherwise the close gives up at exactly the 3 s grace and
    // the listing ends later.
    if (ends) {
        QCOMPARE(driveUntil(f, closed, 1s), Clock::Duration(1s));
        QVERIFY(!closed->done);
        gate.finish();
        QTRY_VERIFY(!f.browser->isVaultInUse());
        QVERIFY(driveUntil(f, closed) <= FileBrowserManager::closePause);
    } else {
        QCOMPARE(driveUntil(f, closed), Clock::Duration(3s));
        gate.finish();
        QTRY_VERIFY(!f.browser->isVaultInUse());
    }
    QVERIFY(closed->done);
    // What it listed is not applied to the closed browser.
    QVERIFY(f.browser->directoryItems().isEmpty());
}

void tst_FileBrowserOperations::closeNowAnswersAndEmpties()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/a/file.txt"));
    // Navigating into `a` puts the root on the back stack and lists `a`.
    f.browser->navigate(f.url(QStringLiteral("a")));
    f.settle();
    f.browser->setSelection({f.url(QStringLiteral("a/file.txt"))});
    f.browser->startOperation(QStringLiteral("Working"), waitingWork(&f.clock, 10s));
    QCoreApplication::processEvents();
    FileOperation *operation = f.browser->operations().first();
    const auto progress = operation->progress();
    const OperationTask task = *operation->task();
    auto answer = std::make_shared<Answer>();
    // A question is left pending so the test can check that closeNow answers it.
    collect(f.browser->presentConflict(QStringLiteral("x.txt")), answer);

    // closeNow empties the conflict, operations, listing, selection and back stack synchronously
    // but keeps the current directory; the question's answer and the task's end arrive later
    // through the event loop.
    f.browser->closeNow();
    QVERIFY(f.browser->isClosed());
    QCOMPARE(f.browser->conflict().has_value(), false);
    QVERIFY(f.browser->operations().isEmpty());
    QVERIFY(progress->isCancelled());
    QVERIFY(task.isCancelled());
    QVERIFY(f.browser->directoryItems().isEmpty());
    QVERIFY(f.browser->selection().isEmpty());
    QVERIFY(f.browser->backStack().isEmpty());
    QCOMPARE(f.browser->currentDirectory(), f.url(QStringLiteral("a")));
    QTRY_VERIFY_OPERATION(answer->decision);
    // The question is answered with cancel applied to all, the same decision a closing browser
    // gives.
    QCOMPARE(*answer->decision, (ConflictDecision{ConflictResolution::cancel, true}));
    QTRY_VERIFY_OPERATION(task.isFinished());
    QCOMPARE(f.browser->errorMessage(), std::nullopt);
}

void tst_FileBrowserOperations::reopenListsAgain()
{
    BrowserFixture f;
    f.sandbox.write(QStringLiteral("vault/a/first.txt"));
    f.browser->navigate(f.url(QStringLiteral("a")));
    f.settle();
    f.browser->setSelection({f.url(QStringLiteral("a/first.txt"))});
    // The browser is closed with a selection in place and the root on the back stack, both of
    // which the reopen is expected to keep.
    QCoro::waitFor(f.browser->close(3s));

    f.sandbox.write(QStringLiteral("vault/a/while-closed.txt"));
    f.settle();
    QCOMPARE(f.listedNames(), QStringList{"first.txt"}); // not watched while closed

    // Reopening lists the folder again and resumes watching it, so both the file added while
    // closed and one added afterwards appear. The back stack and the selection come back from
    // before the close, but no preview is restored.
    f.browser->reopen();
    QVERIFY(!f.browser->isClosed());
    QTRY_COMPARE_OPERATION(f.listedNames(), (QStringList{"first.txt", "while-closed.txt"}));
    f.sandbox.write(QStringLiteral("vault/a/after.txt"));
    QTRY_COMPARE_OPERATION(f.listedNames(), (QStringList{"after.txt", "first.txt", "while-closed.txt"}));
    QCOMPARE(f.browser->backStack(), QList<QUrl>{f.url(QString())});
    QCOMPARE(f.browser->selection(), QSet<QUrl>{f.url(QStringLiteral("a/first.txt"))});
    QCOMPARE(f.browser->previewURL(), std::nullopt);
}

// The tests run under a QCoreApplication, without a GUI, which is enough for the processEvents
// calls above.
QTEST_GUILESS_MAIN(tst_FileBrowserOperations)
#include "tst_FileBrowserOperations.moc"
