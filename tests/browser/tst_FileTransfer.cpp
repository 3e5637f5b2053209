/*
 * Exercises FileService transfers, renames and clean-up against a Sandbox that holds an "outside"
 * folder and a "vault" folder, checking the returned counts, file contents, progress units and
 * error texts. ScriptedAnswers and QuestionOwner supply the conflict presenter: the first answers
 * every question at once, the second parks a ConflictPrompt on the main thread until the test
 * answers it or drops it. WatchedProgress lets a test act each time a chunk has been written. Many
 * tests take FileService::systemEnvironment() and swap single calls (exchange,
 * moveWithoutReplacing, volumeAnswers, availableCapacity, syncVolume) for lambdas that throw or
 * wrap the real call, to force one path through the service. Each test builds its own Sandbox and
 * service and reads the result through finish, or through capturing and QCoro::waitFor when it
 * must act while the transfer runs.
 */
#include "BrowserTestSupport.h"
#include "browser/ConflictPrompt.h"
#include "browser/FileService.h"
#include "model/FileUtilities.h"
#include "model/SystemError.h"

#include <QCoro/QCoroFuture>
#include <QPointer>
#include <QScopeGuard>
#include <QThread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace {

using Direction = FileService::Direction;
using Counts = FileService::TransferCounts;

// Builds the expected TransferCounts field by field, in the order transferred, skipped,
// skippedLinks, so QCOMPARE can check *result.value against it; counts(1, 2, 0), for example,
// means one item written and two skipped, with no links.
Counts counts(qint64 transferred, qint64 skipped, qint64 skippedLinks)
{
    Counts result;
    result.transferred = transferred;
    result.skipped = skipped;
    result.skippedLinks = skippedLinks;
    return result;
}

// Answers every question with one decision and records the names and the
// threads they were asked on.
struct ScriptedAnswers {
    // The one answer given to every question; tests build it as {resolution, flag}, and with the
    // flag true (skipForAllAsksOnce) only the first conflict is asked.
    ConflictDecision decision;
    // Names in the order they were asked; an empty list means the presenter was never called.
    QStringList asked;
    // Goes true on the first call made on a thread other than the application's and never goes
    // back to false.
    bool askedOffTheMainThread = false;

    // The returned presenter captures this, so the ScriptedAnswers object has to outlive every
    // call the transfer makes to it.
    FileService::ConflictPresenter presenter()
    {
        // A coroutine that reaches co_return without suspending, so the transfer gets its answer
        // on the same resumption that asked.
        return [this](QString name) -> QCoro::Task<ConflictDecision> {
            asked.append(name);
            // QCoreApplication::instance()->thread() is the thread that created the application,
            // which here is the test's main thread.
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                askedOffTheMainThread = true;
            co_return decision;
        };
    }
};

// Stands in for the browser: holds the pending question on the main thread
// until someone answers it, and asks nothing once it is gone.
class QuestionOwner : public QObject
{
    Q_OBJECT
public:
    // The open question, set by the presenter and cleared by answer(); answer() must only be
    // called while it holds a prompt.
    std::optional<ConflictPrompt> pending;

    // Captures a QPointer and not the raw pointer, so a presenter that outlives its owner sees
    // null and throws cancelled instead of touching a destroyed object; passing nullptr gives that
    // outcome from the first question on.
    static FileService::ConflictPresenter presenterFor(QuestionOwner *owner)
    {
        return [weak = QPointer<QuestionOwner>(owner)](QString name) -> QCoro::Task<ConflictDecision> {
            // Checked on every question, so an owner destroyed between two conflicts cancels the
            // second one.
            if (!weak)
                throw VaultError(VaultError::Code::cancelled);
            // The waiting side keeps only the future: should the owner drop
            // the question unanswered, the transfer is told `cancel`.
            QFuture<ConflictDecision> answer;
            {
                // Kept inside this block so the coroutine frame holds no ConflictPrompt while it
                // waits; only the copy in pending is left with the owner.
                const ConflictPrompt prompt = ConflictPrompt::asking(name);
                answer = prompt.continuation.future();
                // Stored before the signal goes out, so whoever reacts to asked() finds pending
                // already set.
                weak->pending = prompt;
            }
            // Lets a QSignalSpy count the questions; the test waits on that count before it reads
            // pending.
            Q_EMIT weak->asked();
            // Suspends until the prompt's continuation is resumed; the value or exception the
            // future ends with is what the transfer receives.
            co_return co_await answer;
        };
    }

    // Resumes the waiting transfer with the decision; the caller must have seen asked() first,
    // since the prompt is read through *pending.
    void answer(ConflictDecision decision)
    {
        // Copies the prompt and clears pending before resuming, so a following question stored
        // once the transfer runs on is not wiped by this reset.
        const ConflictPrompt prompt = *pending;
        pending.reset();
        prompt.resume(decision);
    }

Q_SIGNALS:
    // Emitted once per question, after pending has been set.
    void asked();
};

// Lets a test act on the worker thread right after a chunk has been written.
class WatchedProgress : public OperationProgress
{
public:
    // Receives the completed unit count from each advance; left empty, the progress behaves like
    // its base class.
    std::function<void(qint64)> onAdvance;

protected:
    // Overrides the base hook; runs whenever the service reports written units.
    void advanced(qint64 completed) override
    {
        if (onAdvance)
            onAdvance(completed);
    }
};

// True when any listed name begins with the service's partial prefix; used after failures and
// cancels to check no half-written copy was left. An empty list gives false.
bool hasPartialFile(const QStringList &names)
{
    for (const QString &name : names)
        if (name.startsWith(FileService::partialPrefix))
            return true;
    return false;
}

void setTimes(const QString &path, qint64 seconds)
{
    // The first entry is the access time, left unchanged by UTIME_OMIT; the second sets the
    // modification time to the given seconds plus 250000000 ns, so attributesKept also compares a
    // non-zero nanosecond part.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 250000000}};
    // AT_SYMLINK_NOFOLLOW changes a link itself rather than its target; a failing QVERIFY here
    // returns only from this helper.
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

// Sets or clears a file's immutable flag; false where that cannot be done.
bool setImmutable(const QString &path, bool on)
{
    // Read-only access is enough for both flag ioctls, and the same path serves files and folders.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Reads the flags, changes only the immutable bit, then writes them back; the && chain stops
    // at the first failed step, so done is false when the open, the read or the write fails, for
    // example where the file system has no such flag or the process may not set it.
    int flags = 0;
    const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0
                      && (flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    // Closed whenever the open worked, whatever the ioctls returned.
    if (fd >= 0)
        ::close(fd);
    return done;
}

// Uses lstat so a link is described as itself, not its target; info starts zeroed, and a failing
// lstat leaves it zeroed because the return value is not checked.
struct stat statusOf(const QString &path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

} // namespace

// Each slot ending in _data feeds rows to the slot of the same name without the suffix, which
// QTest runs once per row.
class TestFileTransfer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void conflictKeepBoth();
    void skipForAllAsksOnce();
    void questionOwnedOnTheMainThread();
    void replaceAfterCompleteCopy();
    void replaceOnTheRenamePath();
    void replaceNeverDestroysItsSource_data();
    void replaceNeverDestroysItsSource();
    void replaceWithoutExchange_data();
    void replaceWithoutExchange();
    void cleanUpKeepsWhatAReplacementSetAside();
    void folderIntoItself_data();
    void folderIntoItself();
    void lowFreeSpace();
    void importRefusesNamesTheVaultCannotKeep_data();
    void importRefusesNamesTheVaultCannotKeep();
    void rangeErrorTellsAFullDiskFromALostVolume_data();
    void rangeErrorTellsAFullDiskFromALostVolume();
    void cancelInTheMiddleOfAFile();
    void cancelledTask();
    void links();
    void internalCopyOfALinkIsSkippedBeforeTheQuestion();
    void attributesKept();
    void nameTakenBeforeFinalRename();
    void longNames();
    void noSourceRemoved();
    void movesInsideTheVault();
    void emptyTransfers();
    void exportLeavesTheVault();
    void volumeSyncDecidesSuccess_data();
    void volumeSyncDecidesSuccess();
};

// An import that meets an existing name and is told keepBoth leaves the old file, adds the new one
// under a numbered name and leaves the source in place.
void TestFileTransfer::conflictKeepBoth()
{
    Sandbox box;
    box.write(QStringLiteral("outside/Report.pdf"), "new");
    box.write(QStringLiteral("vault/Report.pdf"), "old");
    // keepBoth with the flag false, so each conflict would be asked on its own; here there is one.
    ScriptedAnswers answers{{ConflictResolution::keepBoth, false}, {}, false};
    const FileService service(box.root());
    const auto progress = OperationProgress::create();

    const auto result = finish(service.transfer({box.url(QStringLiteral("outside/Report.pdf"))}, box.root(), TransferMode::copy,
                                                Direction::importing, progress, answers.presenter()));
    QVERIFY(result.succeeded());
    QCOMPARE(*result.value, counts(1, 0, 0));
    QCOMPARE(answers.asked, QStringList{QStringLiteral("Report.pdf")});
    // The question ran on the main thread, not on the worker that copies the file.
    QVERIFY(!answers.askedOffTheMainThread);
    QCOMPARE(box.read(QStringLiteral("vault/Report.pdf")), QByteArray("old"));
    QCOMPARE(box.read(QStringLiteral("vault/Report 2.pdf")), QByteArray("new"));
    QCOMPARE(box.read(QStringLiteral("outside/Report.pdf")), QByteArray("new"));
    QCOMPARE(box.names(QStringLiteral("vault")), (QStringList{QStringLiteral("Report 2.pdf"), QStringLiteral("Report.pdf")}));
    // Progress counts bytes for copies: "new" is 3 bytes, so the total and the completed count are
    // both 3.
    QCOMPARE(progress->totalUnitCount(), 3);
    QCOMPARE(progress->completedUnitCount(), 3);
}

// With skip given for all, only the first conflict is asked; the second conflict is skipped
// without a question and the free name is copied.
void TestFileTransfer::skipForAllAsksOnce()
{
    Sandbox box;
    box.write(QStringLiteral("outside/a.txt"), "aaaa");
    box.write(QStringLiteral("outside/b.txt"), "bbbbbb");
    box.write(QStringLiteral("outside/c.txt"), "c");
    box.write(QStringLiteral("vault/a.txt"), "old a");
    box.write(QStringLiteral("vault/b.txt"), "old b");
    // skip with the flag true: the answer to a.txt also covers b.txt.
    ScriptedAnswers answers{{ConflictResolution::skip, true}, {}, false};
    const FileService service(box.root());
    const auto progress = OperationProgress::create();
    const QList<QUrl> sources{box.url(QStringLiteral("outside/a.txt")), box.url(QStringLiteral("outside/b.txt")),
                              box.url(QStringLiteral("outside/c.txt"))};

    const auto result = finish(service.transfer(sources, box.root(), TransferMode::copy, Direction::importing, progress,
                                                answers.presenter()));
    QVERIFY(result.succeeded());
    // c.txt is the one item written; a.txt and b.txt count as skipped.
    QCOMPARE(*result.value, counts(1, 2, 0));
    QCOMPARE(answers.asked, QStringList{QStringLiteral("a.txt")});
    QCOMPARE(box.read(QStringLiteral("vault/a.txt")), QByteArray("old a"));
    QCOMPARE(box.read(QStringLiteral("vault/b.txt")), QByteArray("old b"));
    QCOMPARE(box.read(QStringLiteral("vault/c.txt")), QByteArray("c"));
    // Skipped items count as done by their size.
    QCOMPARE(progress->completedUnitCount(), 11);
    // 4 bytes of a.txt plus 6 of b.txt plus 1 of c.txt make 11, on both sides.
    QCOMPARE(progress->totalUnitCount(), 11);
}

// Drives the question through the main-thread owner: each conflict gets its own prompt with its
// own id, and when the owner is destroyed mid-question the transfer ends as cancelled.
void TestFileTransfer::questionOwnedOnTheMainThread()
{
    Sandbox box;
    box.write(QStringLiteral("outside/one.txt"), "1");
    box.write(QStringLiteral("outside/two.txt"), "2");
    box.write(QStringLiteral("vault/one.txt"), "old");
    box.write(QStringLiteral("vault/two.txt"), "old");
    const FileService service(box.root());
    // Held in a unique_ptr so the test can destroy the owner while a question is open.
    auto owner = std::make_unique<QuestionOwner>();
    QSignalSpy asked(owner.get(), &QuestionOwner::asked);
    const QList<QUrl> sources{box.url(QStringLiteral("outside/one.txt")), box.url(QStringLiteral("outside/two.txt"))};

    // The question waits on the owner until it is answered.
    auto transfer = capturing(service.transfer(sources, box.root(), TransferMode::copy, Direction::importing,
                                               OperationProgress::create(), QuestionOwner::presenterFor(owner.get())));
    // QTRY_COMPARE spins the event loop, which lets the transfer reach its first question.
    QTRY_COMPARE(asked.size(), 1);
    QCOMPARE(owner->pending->name, QStringLiteral("one.txt"));
    // Kept to check the second question gets a fresh id.
    const QUuid firstId = owner->pending->id;
    // replace without the flag, so two.txt is asked again.
    owner->answer({ConflictResolution::replace, false});
    // Not for all: the second conflict is a new question.
    QTRY_COMPARE(asked.size(), 2);
    QCOMPARE(owner->pending->name, QStringLiteral("two.txt"));
    QVERIFY(owner->pending->id != firstId);

    // The owner goes away with the question open: the transfer ends as
    // cancelled and the first item stays in place.
    owner.reset();
    // Blocks until the transfer ends, now that no one will answer two.txt.
    const Outcome<Counts> outcome = QCoro::waitFor(std::move(transfer));
    QCOMPARE(outcome.vaultCode(), std::optional(VaultError::Code::cancelled));
    // The item replaced before the cancel stays replaced; the second keeps its old content.
    QCOMPARE(box.read(QStringLiteral("vault/one.txt")), QByteArray("1"));
    QCOMPARE(box.read(QStringLiteral("vault/two.txt")), QByteArray("old"));
    QVERIFY(!hasPartialFile(box.names(QStringLiteral("vault"))));

    // With no owner at all, nothing is asked.
    QuestionOwner *gone = nullptr;
    const auto none = finish(service.transfer({sources.at(1)}, box.root(), TransferMode::copy, Direction::importing,
                                              OperationProgress::create(), QuestionOwner::presenterFor(gone)));
    QCOMPARE(none.vaultCode(), std::optional(VaultError::Code::cancelled));
}

// A folder replaced by an import is swapped in whole once its copy is finished: files only in the
// old folder are gone, not merged, and the old folder stays intact while the copy is written.
void TestFileTransfer::replaceAfterCompleteCopy()
{
    Sandbox box;
    // 9 MiB plus 17 bytes of 'n', compared byte for byte at the end.
    const QByteArray big(9 * 1024 * 1024 + 17, 'n');
    box.write(QStringLiteral("outside/Data/big.bin"), big);
    box.write(QStringLiteral("outside/Data/new-only.txt"), "new");
    box.write(QStringLiteral("vault/Data/big.bin"), "old");
    box.write(QStringLiteral("vault/Data/old-only.txt"), "old");
    ScriptedAnswers answers{{ConflictResolution::replace, false}, {}, false};
    const FileService service(box.root());
    const auto progress = OperationProgress::create<WatchedProgress>();
    QStringList seenWhileCopying;
    // Runs on each advance and overwrites the list, so after the transfer it holds the folder as
    // seen at the last reported chunk.
    progress->onAdvance = [&](qint64) { seenWhileCopying = box.names(QStringLiteral("vault/Data")); };

    const auto result = finish(service.transfer({box.url(QStringLiteral("outside/Data"))}, box.root(), TransferMode::copy,
                                                Direction::importing, progress, answers.presenter()));
    QVERIFY(result.succeeded());
    // The whole folder counts as a single transferred item.
    QCOMPARE(*result.value, counts(1, 0, 0));
    // While the copy was written, the old folder was still whole.
    QCOMPARE(seenWhileCopying, (QStringList{QStringLiteral("big.bin"), QStringLiteral("old-only.txt")}));
    // Replaced whole, not merged.
    QCOMPARE(box.names(QStringLiteral("vault/Data")), (QStringList{QStringLiteral("big.bin"), QStringLiteral("new-only.txt")}));
    QCOMPARE(box.read(QStringLiteral("vault/Data/big.bin")), big);
    // Nothing else is left in the vault, neither a partial copy nor the set-aside old folder.
    QCOMPARE(box.names(QStringLiteral("vault")), QStringList{QStringLiteral("Data")});
}

// A move inside the vault replaces a folder that sits at the target name with a file.
void TestFileTransfer::replaceOnTheRenamePath()
{
    Sandbox box;
    box.write(QStringLiteral("vault/a/Doc.txt"), "moved");
    box.write(QStringLiteral("vault/b/Doc.txt/old.txt"), "a folder in the way");
    ScriptedAnswers answers{{ConflictResolution::replace, false}, {}, false};
    const FileService service(box.root());
    const auto progress = OperationProgress::create();
    const auto result = finish(service.transfer({box.url(QStringLiteral("vault/a/Doc.txt"))}, box.url(QStringLiteral("vault/b")),
                                                TransferMode::move, Direction::internalTransfer, progress, answers.presenter()));
    QVERIFY(result.succeeded());
    QCOMPARE(*result.value, counts(1, 0, 0));
    QCOMPARE(box.read(QStringLiteral("vault/b/Doc.txt")), QByteArray("moved"));
    QCOMPARE(box.names(QStringLiteral("vault/a")), QStringList());
    QCOMPARE(box.names(QStringLiteral("vault/b")), QStringList{QStringLiteral("Doc.txt")});
    // A move counts one unit per item, not bytes.
    QCOMPARE(progress->completedUnitCount(), 1);
    QCOMPARE(progress->totalUnitCount(), 1);
}

// Where a volume cannot exchange two names, the replaced item is set aside
// while the replacement moves in. It must come back when the move-in fails,
// and survive where the user can find it (and the clean-up brings it back)
// when even putting it back fails.
void TestFileTransfer::replaceWithoutExchange_data()
{
    // The mode is carried as an int and turned back into TransferMode in the test.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("moveInFails");
    QTest::addColumn<bool>("putBackFails");
    // The original, set aside, can be neither moved to a partial name nor removed.
    QTest::addColumn<bool>("discardFails");

    // Two plain replacements, one per mode, where every wrapped call goes through.
    QTest::newRow("copy replaces") << int(TransferMode::copy) << false << false << false;
    QTest::newRow("move replaces") << int(TransferMode::move) << false << false << false;
    // The replacement cannot move in; the original must be put back under its name.
    QTest::newRow("copy: move-in fails, original put back") << int(TransferMode::copy) << true << false << false;
    QTest::newRow("move: move-in fails, original put back") << int(TransferMode::move) << true << false << false;
    // Neither the move-in nor the put-back works; the original stays under its set-aside name.
    QTest::newRow("copy: move-in and put-back fail") << int(TransferMode::copy) << true << true << false;
    QTest::newRow("move: move-in and put-back fail") << int(TransferMode::move) << true << true << false;
    // The replacement moves in, but the set-aside original cannot be discarded.
    QTest::newRow("copy: the original cannot go") << int(TransferMode::copy) << false << false << true;
    QTest::newRow("move: the original cannot go") << int(TransferMode::move) << false << false << true;
}

// Forces the set-aside way of replacing by making exchange fail, then makes chosen steps of it
// fail by path, and checks what stays on disk and what the error says in each row.
void TestFileTransfer::replaceWithoutExchange()
{
    QFETCH(int, mode);
    QFETCH(bool, moveInFails);
    QFETCH(bool, putBackFails);
    QFETCH(bool, discardFails);
    Sandbox box;
    // Moves take their source from inside the vault, copies from outside, so each mode uses its
    // own direction.
    const bool moves = TransferMode(mode) == TransferMode::move;
    const QString source = moves ? QStringLiteral("vault/new/Report.txt") : QStringLiteral("outside/Report.txt");
    box.write(source, "replacement");
    box.write(QStringLiteral("vault/Report.txt"), "original");
    // The absolute target path, compared with each move's destination to tell the steps apart.
    const QString target = box.path(QStringLiteral("vault/Report.txt"));

    FileService::Environment environment = FileService::systemEnvironment();
    // Every exchange fails with EINVAL, so the service cannot swap the two names in one step.
    environment.exchange = [](const QString &, const QString &) { throw SystemError(EINVAL); };
    // An immutable file stays whatever its folder allows, for root too.
    QString original;
    bool immutable = false;
    // Clears the immutable flag on every way out of the test, skips and failed checks included, so
    // the sandbox can still be removed.
    const auto release = qScopeGuard([&] {
        if (immutable)
            QVERIFY(setImmutable(original, false));
    });
    // Wraps the real move: original and immutable are shared with the scope guard by reference,
    // the row flags and target are copied.
    environment.moveWithoutReplacing = [=, &original, &immutable, real = environment.moveWithoutReplacing](
                                           const QString &from, const QString &to) {
        // A source whose name carries the replaced prefix is the original already set aside.
        const bool setAside = QFileInfo(from).fileName().startsWith(FileService::replacedPrefix);
        // Not set aside and going to the target: the replacement moving in.
        if (to == target && !setAside && moveInFails)
            throw VaultError::commandFailed(QStringLiteral("move-in refused"));
        // Set aside and going back to the target: the original being put back.
        if (to == target && setAside && putBackFails)
            throw VaultError::commandFailed(QStringLiteral("put-back refused"));
        // Set aside and going anywhere else: the original being discarded; the immutable flag
        // makes any later removal fail as well.
        if (to != target && setAside && discardFails) {
            original = from;
            immutable = setImmutable(original, true);
            throw VaultError::commandFailed(QStringLiteral("discard refused"));
        }
        real(from, to);
    };
    const FileService service(box.root(), environment);
    ScriptedAnswers answers{{ConflictResolution::replace, false}, {}, false};
    const auto result = finish(service.transfer({box.url(source)}, box.root(), TransferMode(mode),
                                                moves ? Direction::internalTransfer : Direction::importing,
                                                OperationProgress::create(), answers.presenter()));
    // The move rows leave an empty "new" folder; dropping it lets both modes compare the same
    // list.
    QStringList names = box.names(QStringLiteral("vault"));
    names.removeAll(QStringLiteral("new"));

    if (discardFails) {
        // Without the flag the discard could still succeed some other way, so this row cannot be
        // tested here.
        if (!immutable)
            QSKIP("no immutable files here (root on a file system that keeps the flag)");
        // In place and durable; the original kept under a name the error gives.
        QCOMPARE(box.read(QStringLiteral("vault/Report.txt")), QByteArray("replacement"));
        // The set-aside original sits beside the replacement, and the error names it so the user
        // can find it.
        QCOMPARE(names, (QStringList{QFileInfo(original).fileName(), QStringLiteral("Report.txt")}));
        QCOMPARE(result.message(), QStringLiteral("“\u2068Report.txt\u2069” was replaced, but the item it replaced couldn’t be removed. "
                                                  "It was kept as “\u2068%1\u2069”.")
                                       .arg(QFileInfo(original).fileName()));
        return;
    }
    if (!moveInFails) {
        QVERIFY2(result.succeeded(), qPrintable(result.message()));
        QCOMPARE(box.read(QStringLiteral("vault/Report.txt")), QByteArray("replacement"));
        QCOMPARE(names, QStringList{QStringLiteral("Report.txt")});
        return;
    }
    // A failed move-in fails the transfer and leaves the source with its content, in both modes.
    QVERIFY(!result.succeeded());
    QCOMPARE(box.read(source), QByteArray("replacement"));
    if (!putBackFails) {
        QCOMPARE(result.message(), QStringLiteral("move-in refused"));
        QCOMPARE(box.read(QStringLiteral("vault/Report.txt")), QByteArray("original"));
        QCOMPARE(names, QStringList{QStringLiteral("Report.txt")});
        return;
    }
    // Kept aside under a name the error gives and the clean-up leaves.
    QCOMPARE(names.size(), 1);
    const QString kept = names.first();
    QVERIFY(kept.startsWith(FileService::replacedPrefix));
    QCOMPARE(box.read(QStringLiteral("vault/") + kept), QByteArray("original"));
    QCOMPARE(result.vaultCode(), std::optional(VaultError::Code::commandFailed));
    QVERIFY2(result.message().contains(kept), qPrintable(result.message()));
    QVERIFY(!box.exists(QStringLiteral("vault/Report.txt")));
    // With the target name free, the clean-up returns the set-aside original to it.
    finish(service.removePartialFiles(box.root()));
    QCOMPARE(box.names(QStringLiteral("vault")).filter(QStringLiteral("Report")), QStringList{QStringLiteral("Report.txt")});
    QCOMPARE(box.read(QStringLiteral("vault/Report.txt")), QByteArray("original"));
}

// The clean-up returns a set-aside item to its own name when that name is free, keeps it set aside
// when the name is taken, and removes a partial copy.
void TestFileTransfer::cleanUpKeepsWhatAReplacementSetAside()
{
    Sandbox box;
    // Fixed text in the shape the service places between its prefix and the item's own name; the
    // clean-up strips both to find that name.
    const QString uuid = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E-");
    const QString aside = FileService::replacedPrefix + uuid;
    box.write(QStringLiteral("vault/Folder/") + aside + QStringLiteral("Free.txt"), "set aside, name free");
    box.write(QStringLiteral("vault/Folder/") + aside + QStringLiteral("Taken.txt"), "set aside, name taken");
    box.write(QStringLiteral("vault/Folder/Taken.txt"), "the replacement");
    box.write(QStringLiteral("vault/Folder/") + FileService::partialPrefix + uuid + QStringLiteral("Copy.txt"), "partial");
    const FileService service(box.root());
    finish(service.removePartialFiles(box.root()));
    QCOMPARE(box.names(QStringLiteral("vault/Folder")),
             (QStringList{aside + QStringLiteral("Taken.txt"), QStringLiteral("Free.txt"), QStringLiteral("Taken.txt")}));
    QCOMPARE(box.read(QStringLiteral("vault/Folder/Free.txt")), QByteArray("set aside, name free"));
    QCOMPARE(box.read(QStringLiteral("vault/Folder/Taken.txt")), QByteArray("the replacement"));
}

// Rows where the replacement target is the source or holds it; refused says whether the service
// must refuse after the question.
void TestFileTransfer::replaceNeverDestroysItsSource_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("refused");
    // "vault/view" is a link to "vault/a": the target is the source itself.
    QTest::newRow("move onto itself through a link") << int(TransferMode::move) << "vault/a/f.txt" << "vault/view" << true;
    // A copy is complete before it replaces anything, its own source too.
    QTest::newRow("copy onto itself through a link") << int(TransferMode::copy) << "vault/a/f.txt" << "vault/view" << false;
    // The source's own folder as destination: the copy meets its own name and replaces it.
    QTest::newRow("copy onto itself in its folder") << int(TransferMode::copy) << "vault/a/f.txt" << "vault/a" << false;
    QTest::newRow("copy a folder onto itself") << int(TransferMode::copy) << "vault/X" << "vault" << false;
    // The target "vault/X" is the folder that holds the source "vault/X/X".
    QTest::newRow("move onto the folder that holds it") << int(TransferMode::move) << "vault/X/X" << "vault" << true;
    // Even a finished copy cannot replace vault/X, since that would remove the source vault/X/X.
    QTest::newRow("copy onto the folder that holds it") << int(TransferMode::copy) << "vault/X/X" << "vault" << true;
}

// Whether refused or allowed, the tree ends exactly as it started, and the source's content is
// never lost.
void TestFileTransfer::replaceNeverDestroysItsSource()
{
    QFETCH(int, mode);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(bool, refused);
    Sandbox box;
    box.write(QStringLiteral("vault/a/f.txt"), "precious");
    // vault/view points at vault/a, so a destination through it reaches the source's own folder.
    box.link(QStringLiteral("vault/a"), QStringLiteral("vault/view"));
    box.write(QStringLiteral("vault/X/X/inner.txt"), "inner");
    box.write(QStringLiteral("vault/X/sibling.txt"), "sibling");
    ScriptedAnswers answers{{ConflictResolution::replace, false}, {}, false};
    const FileService service(box.root());
    // Taken before the transfer and compared afterwards for every row.
    const auto before = box.snapshot();

    const auto result = finish(service.transfer({box.url(source)}, box.url(destination), TransferMode(mode),
                                                Direction::internalTransfer, OperationProgress::create(), answers.presenter()));
    // In each row the question comes first; the refusal follows the replace answer.
    QCOMPARE(answers.asked.size(), 1);
    if (refused) {
        QCOMPARE(result.vaultCode(), std::optional(VaultError::Code::commandFailed));
        QCOMPARE(result.message(), QStringLiteral("An item can’t replace itself or a folder that contains it."));
    } else {
        QVERIFY2(result.succeeded(), qPrintable(result.message()));
        QCOMPARE(*result.value, counts(1, 0, 0));
    }
    // Replaced by its own finished copy, nothing else changes.
    QCOMPARE(box.snapshot(), before);
    QCOMPARE(box.read(QStringLiteral("vault/a/f.txt")), QByteArray("precious"));
    QCOMPARE(box.read(QStringLiteral("vault/X/X/inner.txt")), QByteArray("inner"));
}

// Moves and copies whose destination lies in the source folder, directly or through a link, plus
// an import of the folder that holds the vault.
void TestFileTransfer::folderIntoItself_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("direction");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    const int internal = int(Direction::internalTransfer);
    QTest::newRow("copy into itself") << int(TransferMode::copy) << internal << "vault/A" << "vault/A";
    QTest::newRow("move into a subfolder") << int(TransferMode::move) << internal << "vault/A" << "vault/A/B";
    QTest::newRow("copy into itself through a link") << int(TransferMode::copy) << internal << "vault/A" << "vault/toA";
    QTest::newRow("move into a subfolder through a link") << int(TransferMode::move) << internal << "vault/A" << "vault/toA/B";
    // The sandbox holds the vault: importing it would copy the vault into itself.
    QTest::newRow("import a folder that holds the vault") << int(TransferMode::copy) << int(Direction::importing) << ""
                                                         << "vault/A";
}

// Every row must be refused with the same message, before any question and with nothing changed.
void TestFileTransfer::folderIntoItself()
{
    QFETCH(int, mode);
    QFETCH(int, direction);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    Sandbox box;
    box.write(QStringLiteral("vault/A/B/file.txt"));
    // vault/toA points at vault/A, so paths through it reach the source folder.
    box.link(QStringLiteral("vault/A"), QStringLiteral("vault/toA"));
    ScriptedAnswers answers{{ConflictResolution::keepBoth, false}, {}, false};
    const FileService service(box.root());
    const auto before = box.snapshot();
    const QUrl sourceUrl = source.isEmpty() ? QUrl::fromLocalFile(box.base()) : box.url(source);
    const auto result = finish(service.transfer({sourceUrl}, box.url(destination), TransferMode(mode), Direction(direction),
                                                OperationProgress::create(), answers.presenter()));
    QCOMPARE(result.message(), QStringLiteral("A folder can’t be moved or copied into itself."));
    QCOMPARE(box.snapshot(), before);
    // The refusal comes before the conflict check, so the presenter is never called.
    QVERIFY(answers.asked.isEmpty());
}

// Rows of item names the vault cannot keep, each with the message expected for it.
void TestFileTransfer::importRefusesNamesTheVaultCannotKeep_data()
{
    QTest::addColumn<QString>("source"); // below "outside"
    QTest::addColumn<QString>("message"); // %1: the refused item
    // %1 is filled later with the refused item's full path.
    const QString tooLong =
        QStringLiteral("“\u2068%1\u2069” can’t be added to the vault: its name is too long. Names can’t be longer than 255 bytes.");
    const QString reserved =
        QStringLiteral("“\u2068%1\u2069” can’t be added to the vault. Names beginning with “%2” are kept for Ostrim Vault’s own temporary items.");
    // No file system here holds a longer name: the source is named, not made.
    QTest::newRow("a name over 255 bytes") << QString(128, QChar(0x00E9)) << tooLong;
    // The first arg puts "%1" back in place of %1, so the test can fill in the path later, while
    // %2 gets the prefix.
    QTest::newRow("a partial file's name") << ".vault-partial-Notes.txt" << reserved.arg(QStringLiteral("%1"), QStringLiteral(".vault-partial-"));
    // The reserved name sits two folders deep; the message must name that inner file, not the top
    // folder.
    QTest::newRow("a set-aside item's name inside a folder")
        << "Folder/Inner/.vault-replaced-0F8FAD5B-D9CB-469F-A165-70867728950E-x.txt"
        << reserved.arg(QStringLiteral("%1"), QStringLiteral(".vault-replaced-"));
}

// What the vault cannot keep under its name (too long for the volume, or
// taken for the service's own item by the clean-up) is refused, naming the
// item, also one deep inside a folder, and the reason; nothing of it is left
// in the vault.
void TestFileTransfer::importRefusesNamesTheVaultCannotKeep()
{
    QFETCH(QString, source);
    QFETCH(QString, message);
    Sandbox box;
    box.write(QStringLiteral("vault/Kept.txt"), "kept");
    // The too-long row has 128 characters and is not written, as the row comment says; every other
    // row is shorter and is created.
    if (source.size() < 128)
        box.write(QStringLiteral("outside/") + source, "user's");
    // The first path segment under outside: for the nested row this is the Folder, which is what
    // gets imported.
    const QString top = QStringLiteral("outside/") + source.section(QLatin1Char('/'), 0, 0);
    const FileService service(box.root());
    const auto result = finish(service.transfer({box.url(top)}, box.root(), TransferMode::copy, Direction::importing,
                                                OperationProgress::create(), {}));
    // The message names the full path of the refused item, not of the imported top item.
    QCOMPARE(result.message(), message.arg(box.path(QStringLiteral("outside/") + source)));
    QCOMPARE(box.names(QStringLiteral("vault")), QStringList{QStringLiteral("Kept.txt")});
}

// Maps errno values thrown by a move to the message the user sees, with and without the volume
// still answering.
void TestFileTransfer::rangeErrorTellsAFullDiskFromALostVolume_data()
{
    // True rows throw through FileUtilities::throwFileError, so the service gets the error as text
    // rather than as a SystemError.
    QTest::addColumn<bool>("asText"); // as a file call throws it: its text only
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("volumeAnswers");
    QTest::addColumn<QString>("message");
    // The two expected texts are taken from VaultError so the rows follow any change to its
    // wording.
    const QString full = VaultError(VaultError::Code::insufficientSpace).errorDescription();
    const QString lost = VaultError(VaultError::Code::attachedButNotMounted).errorDescription();
    // fuse2fs answers ERANGE for a write its device refuses: a full host
    // disk, or a block view that is gone.
    QTest::newRow("ERANGE, the volume answers") << false << ERANGE << true << full;
    QTest::newRow("ERANGE as text, the volume answers") << true << ERANGE << true << full;
    QTest::newRow("ERANGE, the volume is gone") << false << ERANGE << false << lost;
    QTest::newRow("ERANGE as text, the volume is gone") << true << ERANGE << false << lost;
    // ENOTCONN and ECONNABORTED give the lost-volume text even though the volume is said to
    // answer.
    QTest::newRow("ENOTCONN: the daemon is gone") << false << ENOTCONN << true << lost;
    QTest::newRow("ENOTCONN as text") << true << ENOTCONN << true << lost;
    // Through a file opened before the daemon went.
    QTest::newRow("ECONNABORTED: the daemon is gone") << false << ECONNABORTED << true << lost;
    QTest::newRow("ECONNABORTED as text") << true << ECONNABORTED << true << lost;
    // Other errors keep their own text, whatever the volume does.
    QTest::newRow("another error stays") << false << EACCES << false << SystemError::describe(EACCES);
}

// Every move fails with the row's code; the same mapping must hold for an import and for a rename.
void TestFileTransfer::rangeErrorTellsAFullDiskFromALostVolume()
{
    QFETCH(bool, asText);
    QFETCH(int, code);
    QFETCH(bool, volumeAnswers);
    QFETCH(QString, message);
    Sandbox box;
    box.write(QStringLiteral("outside/Letter.txt"), "letter");
    box.write(QStringLiteral("vault/Item.txt"), "item");
    FileService::Environment environment = FileService::systemEnvironment();
    // Both the import's final step and the rename go through this move, so both meet the error.
    environment.moveWithoutReplacing = [=](const QString &, const QString &) {
        if (asText)
            FileUtilities::throwFileError(code);
        throw SystemError(code);
    };
    QStringList asked;
    // Records which path is examined and answers with the row's flag.
    environment.volumeAnswers = [&](const QString &path) {
        asked.append(path);
        return volumeAnswers;
    };
    const FileService service(box.root(), environment);

    const auto imported = finish(service.transfer({box.url(QStringLiteral("outside/Letter.txt"))}, box.root(), TransferMode::copy,
                                                  Direction::importing, OperationProgress::create(), {}));
    QCOMPARE(imported.message(), message);
    const auto renamed = finish(service.rename(box.url(QStringLiteral("vault/Item.txt")), QStringLiteral("Renamed.txt")));
    QCOMPARE(renamed.message(), message);
    // The vault's own volume is the one examined.
    if (code == ERANGE)
        QCOMPARE(asked, QStringList(2, service.validator().root()));
    // Neither the import nor the rename left anything behind.
    QCOMPARE(box.names(QStringLiteral("vault")), QStringList{QStringLiteral("Item.txt")});
}

// A copy larger than the free space is refused before any question or write; when the free space
// is unknown it goes ahead.
void TestFileTransfer::lowFreeSpace()
{
    Sandbox box;
    box.write(QStringLiteral("outside/one.bin"), QByteArray(600, 'x'));
    box.write(QStringLiteral("outside/two.bin"), QByteArray(500, 'y'));
    box.write(QStringLiteral("vault/two.bin"), "old");
    FileService::Environment environment = FileService::systemEnvironment();
    QStringList askedFor;
    // Always reports 1000 bytes free and records each path it is asked about.
    environment.availableCapacity = [&askedFor](const QString &path) -> std::optional<qint64> {
        askedFor.append(path);
        return 1000;
    };
    ScriptedAnswers answers{{ConflictResolution::skip, true}, {}, false};
    const FileService service(box.root(), environment);
    const auto before = box.snapshot();
    const QList<QUrl> sources{box.url(QStringLiteral("outside/one.bin")), box.url(QStringLiteral("outside/two.bin"))};

    // 1100 bytes into 1000 free: refused whole, though one item would be skipped.
    const auto result = finish(service.transfer(sources, box.root(), TransferMode::copy, Direction::importing,
                                                OperationProgress::create(), answers.presenter()));
    QCOMPARE(result.vaultCode(), std::optional(VaultError::Code::insufficientSpace));
    QCOMPARE(box.snapshot(), before);
    QVERIFY(answers.asked.isEmpty());
    // Free space is asked once, for the vault folder's absolute path.
    QCOMPARE(askedFor, QStringList{QFileInfo(box.path(QStringLiteral("vault"))).absoluteFilePath()});

    // Unknown free space: the copy goes ahead. Only the capacity is given;
    // the service moves files the system's way.
    FileService::Environment capacityOnly;
    // nullopt means the free space is unknown.
    capacityOnly.availableCapacity = [](const QString &) { return std::optional<qint64>(); };
    const FileService unknown(box.root(), capacityOnly);
    QVERIFY(finish(unknown.transfer({sources.at(0)}, box.root(), TransferMode::copy, Direction::importing,
                                    OperationProgress::create(), answers.presenter())).succeeded());
    QVERIFY(box.exists(QStringLiteral("vault/one.bin")));
}

// A cancel that comes halfway through a file stops the transfer at once: the finished file stays,
// the partial one goes, and later items are never started.
void TestFileTransfer::cancelInTheMiddleOfAFile()
{
    Sandbox box;
    box.write(QStringLiteral("outside/small.txt"), "small");
    box.write(QStringLiteral("outside/big.bin"), QByteArray(10 * 1024 * 1024, 'b'));
    box.write(QStringLiteral("outside/later.txt"), "later");
    const FileService service(box.root());
    const auto progress = OperationProgress::create<WatchedProgress>();
    // Cancelled from the worker right after the first chunk of the big file.
    progress->onAdvance = [raw = progress.get()](qint64 completed) {
        // completed already includes the 5 bytes of small.txt, so this fires once the big file has
        // written one full chunk.
        if (completed >= 5 + FileService::chunkSize)
            raw->cancel();
    };
    const QList<QUrl> sources{box.url(QStringLiteral("outside/small.txt")), box.url(QStringLiteral("outside/big.bin")),
                              box.url(QStringLiteral("outside/later.txt"))};
    const auto result = finish(service.transfer(sources, box.root(), TransferMode::copy, Direction::importing, progress, {}));
    QCOMPARE(result.vaultCode(), std::optional(VaultError::Code::cancelled));
    // The count stops exactly where the cancel came, so nothing was written or counted after it.
    QCOMPARE(progress->completedUnitCount(), 5 + FileService::chunkSize);
    // Only small.txt is left: no partial copy of big.bin and nothing of later.txt.
    QCOMPARE(box.names(QStringLiteral("vault")), QStringList{QStringLiteral("small.txt")});
    QCOMPARE(box.read(QStringLiteral("vault/small.txt")), QByteArray("small"));
}

// A stop requested before the transfer starts cancels it before anything is written.
void TestFileTransfer::cancelledTask()
{
    Sandbox box;
    box.write(QStringLiteral("outside/one.txt"));
    const FileService service(box.root());
    std::stop_source stop;
    stop.request_stop();
    const auto result = finish(service.transfer({box.url(QStringLiteral("outside/one.txt"))}, box.root(), TransferMode::copy,
                                                Direction::importing, OperationProgress::create(), {}, stop.get_token()));
    QCOMPARE(result.vaultCode(), std::optional(VaultError::Code::cancelled));
    QCOMPARE(box.names(QStringLiteral("vault")), QStringList());
}

// Imports skip links, whether given at the top or found inside a folder, including one pointing at
// the file system root; moves inside the vault carry a link along as it is.
void TestFileTransfer::links()
{
    Sandbox box;
    box.write(QStringLiteral("outside/target.txt"), "target");
    box.write(QStringLiteral("outside/Folder/real.txt"), "real");
    box.link(QStringLiteral("outside/target.txt"), QStringLiteral("outside/Folder/inner link"));
    box.link(QStringLiteral("outside/target.txt"), QStringLiteral("outside/top link"));
    box.link(QStringLiteral("/"), QStringLiteral("outside/Folder/root link"));
    const FileService service(box.root());

    const QList<QUrl> sources{box.url(QStringLiteral("outside/top link")), box.url(QStringLiteral("outside/Folder"))};
    const auto imported = finish(service.transfer(sources, box.root(), TransferMode::copy, Direction::importing,
                                                  OperationProgress::create(), {}));
    QVERIFY(imported.succeeded());
    // Folder is the one transferred item; top link, inner link and root link are the three skipped
    // links.
    QCOMPARE(*imported.value, counts(1, 0, 3));
    QCOMPARE(box.names(QStringLiteral("vault")), QStringList{QStringLiteral("Folder")});
    QCOMPARE(box.names(QStringLiteral("vault/Folder")), QStringList{QStringLiteral("real.txt")});

    // Moves inside the vault take a link along as it is.
    box.link(QStringLiteral("vault/Folder/real.txt"), QStringLiteral("vault/inner link"));
    box.folder(QStringLiteral("vault/Sub"));
    // A move of a link inside the vault counts as a transferred item and keeps the link itself.
    const auto moved = finish(service.transfer({box.url(QStringLiteral("vault/inner link"))}, box.url(QStringLiteral("vault/Sub")),
                                               TransferMode::move, Direction::internalTransfer, OperationProgress::create(), {}));
    QVERIFY(moved.succeeded());
    QCOMPARE(*moved.value, counts(1, 0, 0));
    QVERIFY(QFileInfo(box.path(QStringLiteral("vault/Sub/inner link"))).isSymLink());
}

// A link inside the vault given to a copy is counted as a skipped link before any question, so a
// replace answer can never remove the file already at its name.
void TestFileTransfer::internalCopyOfALinkIsSkippedBeforeTheQuestion()
{
    // A copied link would reach the question, then the final rename with
    // nothing copied ("No such file or directory"), or replace the item in
    // the way with nothing.
    Sandbox box;
    box.write(QStringLiteral("vault/doc.txt"), "doc");
    box.link(QStringLiteral("vault/doc.txt"), QStringLiteral("vault/a/shortcut"));
    box.write(QStringLiteral("vault/b/shortcut"), "in the way");
    // replace for all: had the link reached the question, it would have replaced the file in the
    // way.
    ScriptedAnswers answers{{ConflictResolution::replace, true}, {}, false};
    const FileService service(box.root());
    const QList<QUrl> sources{box.url(QStringLiteral("vault/a/shortcut")), box.url(QStringLiteral("vault/doc.txt"))};
    const auto result = finish(service.transfer(sources, box.url(QStringLiteral("vault/b")), TransferMode::copy,
                                                Direction::internalTransfer, OperationProgress::create(), answers.presenter()));
    QVERIFY2(result.succeeded(), qPrintable(result.message()));
    // doc.txt is written; the shortcut counts as a skipped link, not a skipped item.
    QCOMPARE(*result.value, counts(1, 0, 1));
    QVERIFY(answers.asked.isEmpty());
    QCOMPARE(box.read(QStringLiteral("vault/b/shortcut")), QByteArray("in the way"));
    QCOMPARE(box.read(QStringLiteral("vault/b/doc.txt")), QByteArray("doc"));
    QCOMPARE(box.names(QStringLiteral("vault/b")), (QStringList{QStringLiteral("doc.txt"), QStringLiteral("shortcut")}));
}

// An import keeps the mode bits and modification times, nanoseconds included, of files and
// folders, a read-only folder among them.
void TestFileTransfer::attributesKept()
{
    Sandbox box;
    const QString file = box.write(QStringLiteral("outside/Tree/file.txt"), "x");
    const QString readOnly = box.write(QStringLiteral("outside/Tree/Locked/inside.txt"), "y");
    ::chmod(QFile::encodeName(file).constData(), 0640);
    ::chmod(QFile::encodeName(readOnly).constData(), 0444);
    // Times are set after every write into a folder, since adding an entry would change that
    // folder's time.
    setTimes(file, 1600000000);
    setTimes(readOnly, 1500000000);
    const QString locked = box.path(QStringLiteral("outside/Tree/Locked"));
    const QString tree = box.path(QStringLiteral("outside/Tree"));
    // The folder's time is set before its mode is narrowed to 0555.
    setTimes(locked, 1400000000);
    ::chmod(QFile::encodeName(locked).constData(), 0555);
    setTimes(tree, 1300000000);
    ::chmod(QFile::encodeName(tree).constData(), 0750);
    const FileService service(box.root());

    const auto result = finish(service.transfer({QUrl::fromLocalFile(tree)}, box.root(), TransferMode::copy,
                                                Direction::importing, OperationProgress::create(), {}));
    QVERIFY(result.succeeded());
    for (const QString &relative : {QStringLiteral("Tree"), QStringLiteral("Tree/file.txt"), QStringLiteral("Tree/Locked"),
                                    QStringLiteral("Tree/Locked/inside.txt")}) {
        const struct stat from = statusOf(box.path(QStringLiteral("outside/") + relative));
        const struct stat to = statusOf(box.path(QStringLiteral("vault/") + relative));
        // st_mode holds the type bits as well as the permissions, so both must match.
        QCOMPARE(to.st_mode, from.st_mode);
        QCOMPARE(to.st_mtim.tv_sec, from.st_mtim.tv_sec);
        QCOMPARE(to.st_mtim.tv_nsec, from.st_mtim.tv_nsec);
    }
    ::chmod(QFile::encodeName(box.path(QStringLiteral("vault/Tree/Locked"))).constData(), 0755);
    ::chmod(QFile::encodeName(locked).constData(), 0755);
}

// A name taken between the copy and its final rename is handled by a numbered name without asking;
// taken again, the transfer fails and removes its partial copy.
void TestFileTransfer::nameTakenBeforeFinalRename()
{
    Sandbox box;
    box.write(QStringLiteral("outside/Report.pdf"), "mine");
    FileService::Environment environment = FileService::systemEnvironment();
    // Puts someone else's file at Report.pdf just before the final rename, so the real move meets
    // a taken name; the numbered name does not match and goes through.
    environment.moveWithoutReplacing = [&box, real = environment.moveWithoutReplacing](const QString &from, const QString &to) {
        if (to.endsWith(QLatin1String("/Report.pdf")))
            box.write(QStringLiteral("vault/Report.pdf"), "someone else's");
        real(from, to);
    };
    const FileService service(box.root(), environment);
    const auto result = finish(service.transfer({box.url(QStringLiteral("outside/Report.pdf"))}, box.root(), TransferMode::copy,
                                                Direction::importing, OperationProgress::create(), {}));
    QVERIFY(result.succeeded());
    QCOMPARE(*result.value, counts(1, 0, 0));
    QCOMPARE(box.read(QStringLiteral("vault/Report.pdf")), QByteArray("someone else's"));
    QCOMPARE(box.read(QStringLiteral("vault/Report 2.pdf")), QByteArray("mine"));
    QCOMPARE(box.names(QStringLiteral("vault")), (QStringList{QStringLiteral("Report 2.pdf"), QStringLiteral("Report.pdf")}));

    // Taken twice: refused, and the partial copy goes.
    environment.moveWithoutReplacing = [](const QString &, const QString &) {
        throw VaultError(VaultError::Code::imageAlreadyExists);
    };
    const FileService unlucky(box.root(), environment);
    const auto twice = finish(unlucky.transfer({box.url(QStringLiteral("outside/Report.pdf"))}, box.url(QStringLiteral("vault")),
                                               TransferMode::copy, Direction::importing, OperationProgress::create(),
                                               ScriptedAnswers{{ConflictResolution::keepBoth, false}, {}, false}.presenter()));
    QCOMPARE(twice.vaultCode(), std::optional(VaultError::Code::imageAlreadyExists));
    QVERIFY(!hasPartialFile(box.names(QStringLiteral("vault"))));
}

// The partial name built for a name close to 255 bytes stays in the same folder, keeps the prefix,
// fits the limit, and does not cut a two-byte character in half.
void TestFileTransfer::longNames()
{
    // A name near the 255-byte limit still has room for the partial marker.
    Sandbox box;
    const QString name = QString(120, QChar(0x00E9)) + QStringLiteral("-long.txt"); // 249 bytes
    box.write(QStringLiteral("outside/") + name, "long");
    const FileService service(box.root());
    const auto result = finish(service.transfer({box.url(QStringLiteral("outside/") + name)}, box.root(), TransferMode::copy,
                                                Direction::importing, OperationProgress::create(), {}));
    QVERIFY2(result.succeeded(), qPrintable(result.message()));
    QCOMPARE(box.read(QStringLiteral("vault/") + name), QByteArray("long"));

    const QString partial = FileService::partialPathFor(box.path(QStringLiteral("vault/") + name));
    const QString partialName = QFileInfo(partial).fileName();
    QVERIFY(partialName.startsWith(FileService::partialPrefix));
    QVERIFY(partialName.toUtf8().size() <= 255);
    QCOMPARE(QFileInfo(partial).path(), QFileInfo(box.path(QStringLiteral("vault/x"))).path());
    // U+FFFD would show a multi-byte character split when the name was shortened.
    QVERIFY(!partialName.contains(QChar(0xFFFD)));
}

// Import and export copy even when asked to move, so both sources stay where they were.
void TestFileTransfer::noSourceRemoved()
{
    Sandbox box;
    box.write(QStringLiteral("outside/in.txt"), "in");
    box.write(QStringLiteral("vault/out.txt"), "out");
    box.folder(QStringLiteral("outside/exports"));
    const FileService service(box.root());
    // Even asked to move, an import copies.
    const auto imported = finish(service.transfer({box.url(QStringLiteral("outside/in.txt"))}, box.root(), TransferMode::move,
                                                  Direction::importing, OperationProgress::create(), {}));
    QVERIFY(imported.succeeded());
    const auto exported = finish(service.transfer({box.url(QStringLiteral("vault/out.txt"))}, box.url(QStringLiteral("outside/exports")),
                                                  TransferMode::move, Direction::exporting, OperationProgress::create(), {}));
    QVERIFY(exported.succeeded());
    QCOMPARE(box.read(QStringLiteral("outside/in.txt")), QByteArray("in"));
    QCOMPARE(box.read(QStringLiteral("vault/in.txt")), QByteArray("in"));
    QCOMPARE(box.read(QStringLiteral("vault/out.txt")), QByteArray("out"));
    QCOMPARE(box.read(QStringLiteral("outside/exports/out.txt")), QByteArray("out"));
}

// Moves inside the vault: an item already in its destination is skipped, items move whole, copying
// into the own folder meets itself, and a dangling link counts as taken.
void TestFileTransfer::movesInsideTheVault()
{
    Sandbox box;
    box.write(QStringLiteral("vault/a/one.txt"), "1");
    box.write(QStringLiteral("vault/a/two.txt"), "2");
    box.write(QStringLiteral("vault/a/Folder/inner.txt"), "3");
    box.folder(QStringLiteral("vault/b"));
    const FileService service(box.root());
    const auto progress = OperationProgress::create();

    // Already in the folder: skipped and untouched.
    const auto stay = finish(service.transfer({box.url(QStringLiteral("vault/a/one.txt"))}, box.url(QStringLiteral("vault/a/")),
                                              TransferMode::move, Direction::internalTransfer, progress, {}));
    QCOMPARE(*stay.value, counts(0, 1, 0));
    // A skipped move counts no units, unlike the skipped copies in skipForAllAsksOnce, which count
    // their size.
    QCOMPARE(progress->completedUnitCount(), 0);

    const QList<QUrl> sources{box.url(QStringLiteral("vault/a/one.txt")), box.url(QStringLiteral("vault/a/Folder"))};
    const auto moved = finish(service.transfer(sources, box.url(QStringLiteral("vault/b")), TransferMode::move,
                                               Direction::internalTransfer, progress, {}));
    QCOMPARE(*moved.value, counts(2, 0, 0));
    // Two units, one per moved item; the folder counts as one.
    QCOMPARE(progress->totalUnitCount(), 2);
    QCOMPARE(progress->completedUnitCount(), 2);
    QCOMPARE(box.names(QStringLiteral("vault/a")), QStringList{QStringLiteral("two.txt")});
    QCOMPARE(box.read(QStringLiteral("vault/b/Folder/inner.txt")), QByteArray("3"));

    // Copying an item into its own folder meets itself; keep both.
    ScriptedAnswers answers{{ConflictResolution::keepBoth, false}, {}, false};
    const auto copied = finish(service.transfer({box.url(QStringLiteral("vault/a/two.txt"))}, box.url(QStringLiteral("vault/a")),
                                                TransferMode::copy, Direction::internalTransfer, OperationProgress::create(),
                                                answers.presenter()));
    QCOMPARE(*copied.value, counts(1, 0, 0));
    // keepBoth gives the copy a numbered name next to the original.
    QCOMPARE(box.names(QStringLiteral("vault/a")), (QStringList{QStringLiteral("two 2.txt"), QStringLiteral("two.txt")}));

    // A dangling link at the target name is a conflict.
    box.link(QStringLiteral("vault/nowhere"), QStringLiteral("vault/b/two.txt"));
    ScriptedAnswers skipping{{ConflictResolution::skip, false}, {}, false};
    const auto skipped = finish(service.transfer({box.url(QStringLiteral("vault/a/two.txt"))}, box.url(QStringLiteral("vault/b")),
                                                 TransferMode::move, Direction::internalTransfer, OperationProgress::create(),
                                                 skipping.presenter()));
    QCOMPARE(*skipped.value, counts(0, 1, 0));
    QCOMPARE(skipping.asked, QStringList{QStringLiteral("two.txt")});
}

// Empty source lists succeed with zero counts; the destination is checked all the same.
void TestFileTransfer::emptyTransfers()
{
    Sandbox box;
    const FileService service(box.root());
    const auto renames = OperationProgress::create();
    QCOMPARE(*finish(service.transfer({}, box.root(), TransferMode::move, Direction::internalTransfer, renames, {})).value,
             counts(0, 0, 0));
    QCOMPARE(renames->totalUnitCount(), 0);
    // Whatever create(5) starts with, an empty copy leaves a total of 1, while an empty move above
    // leaves 0.
    const auto copies = OperationProgress::create(5);
    QCOMPARE(*finish(service.transfer({}, box.root(), TransferMode::copy, Direction::internalTransfer, copies, {})).value,
             counts(0, 0, 0));
    QCOMPARE(copies->totalUnitCount(), 1);
    // The paths are still checked.
    QCOMPARE(finish(service.transfer({}, box.url(QStringLiteral("outside")), TransferMode::copy, Direction::importing,
                                     OperationProgress::create(), {})).vaultCode(),
             std::optional(VaultError::Code::outsideVault));
}

// An export skips links inside a folder and at the top, and copies the rest.
void TestFileTransfer::exportLeavesTheVault()
{
    Sandbox box;
    box.write(QStringLiteral("vault/Folder/doc.txt"), "doc");
    box.link(QStringLiteral("vault/Folder/doc.txt"), QStringLiteral("vault/Folder/link"));
    box.link(QStringLiteral("vault/Folder/doc.txt"), QStringLiteral("vault/top link"));
    box.folder(QStringLiteral("outside/Exports"));
    const FileService service(box.root());
    const QList<QUrl> sources{box.url(QStringLiteral("vault/Folder")), box.url(QStringLiteral("vault/top link"))};
    const auto result = finish(service.transfer(sources, box.url(QStringLiteral("outside/Exports")), TransferMode::copy,
                                                Direction::exporting, OperationProgress::create(), {}));
    QVERIFY(result.succeeded());
    // Folder is the one transferred item; its link and the top link are the two skipped links.
    QCOMPARE(*result.value, counts(1, 0, 2));
    QCOMPARE(box.names(QStringLiteral("outside/Exports")), QStringList{QStringLiteral("Folder")});
    QCOMPARE(box.names(QStringLiteral("outside/Exports/Folder")), QStringList{QStringLiteral("doc.txt")});
}

// syncs is the number of volume syncs expected: one per item, however many files it holds.
void TestFileTransfer::volumeSyncDecidesSuccess_data()
{
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<bool>("syncFails");
    QTest::addColumn<int>("syncs");
    QTest::newRow("a folder of many files: one sync") << QStringList{"outside/Data"} << false << 1;
    QTest::newRow("one sync per item") << QStringList{"outside/Data", "outside/single.txt"} << false << 2;
    QTest::newRow("a failed sync fails the copy") << QStringList{"outside/Data"} << true << 1;
}

// Off FUSE, a copy's files are not synced one by one: the volume is synced
// once when an item is complete, before it takes its name. Success waits for
// that sync, and a sync that fails leaves nothing under the item's name.
void TestFileTransfer::volumeSyncDecidesSuccess()
{
    QFETCH(QStringList, sources);
    QFETCH(bool, syncFails);
    QFETCH(int, syncs);
    Sandbox box;
    // 40 files of 4096 bytes, filled with letters running from 'a'; file 3 holds 'd'.
    for (int i = 0; i < 40; ++i)
        box.write(QStringLiteral("outside/Data/sub/file %1.txt").arg(i), QByteArray(4096, char('a' + i % 26)));
    box.write(QStringLiteral("outside/single.txt"), "single");
    QStringList synced;
    FileService::Environment environment = FileService::systemEnvironment();
    // Records the vault listing, then throws EIO before the real sync when the row asks for
    // failure.
    environment.syncVolume = [&, real = environment.syncVolume](int folder) {
        // What the item's copy holds under its partial name at that moment.
        synced.append(box.names(QStringLiteral("vault")).join(QLatin1Char(',')));
        if (syncFails)
            throw SystemError(EIO);
        real(folder);
    };
    const FileService service(box.root(), environment);
    QList<QUrl> urls;
    for (const QString &source : std::as_const(sources))
        urls.append(box.url(source));
    const auto result = finish(service.transfer(urls, box.root(), TransferMode::copy, Direction::importing,
                                                OperationProgress::create(), nullptr));
    QCOMPARE(synced.size(), syncs);
    // Synced before the item took its name.
    QVERIFY(!synced.first().split(QLatin1Char(',')).contains(QStringLiteral("Data")));
    if (syncFails) {
        QVERIFY(!result.succeeded());
        QCOMPARE(result.message(), SystemError::describe(EIO));
        // Nothing is left in the vault after the failed sync, not even a partial copy.
        QCOMPARE(box.names(QStringLiteral("vault")), QStringList{});
        return;
    }
    QVERIFY2(result.succeeded(), qPrintable(result.message()));
    QCOMPARE(box.names(QStringLiteral("vault/Data/sub")).size(), 40);
    // 'a' plus 3 is 'd', so file 3 was copied with its own content.
    QCOMPARE(box.read(QStringLiteral("vault/Data/sub/file 3.txt")), QByteArray(4096, 'd'));
}

// Runs the tests under a QCoreApplication, whose thread is the main thread that ScriptedAnswers
// checks against.
QTEST_GUILESS_MAIN(TestFileTransfer)
#include "tst_FileTransfer.moc"
