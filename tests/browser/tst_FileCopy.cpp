/*
 * Qt Test cases for FileService's copy helpers: streamCopy, copyTree, itemSize, duplicate and
 * removePartialFile. Each case lays out files under the "vault" and "outside" folders of a
 * Sandbox, runs one operation, and then checks names, contents, modes, times, progress counts and
 * the errors raised. The tests call the blocking helpers directly; duplicate results go through
 * finish. Two local helpers support the cases. A capability guard lets a run as root meet
 * permission checks as a user would, and a progress subclass cancels once a set amount of work is
 * done.
 */
#include "BrowserTestSupport.h"
#include "model/FileUtilities.h"
#include "browser/FileService.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Takes the file-permission overrides away from the calling thread only, so
// that a test run as root meets permissions as a user does; a user has none
// to drop.
class WithoutPermissionOverrides
{
public:
    // Reads the capability sets of the calling thread (pid 0), using version 3 with its two data
    // words. It then clears the three overrides from the effective set only, and leaves the
    // permitted set alone so they can be raised again. If capget fails, nothing changes and
    // m_dropped stays false.
    WithoutPermissionOverrides()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        // Works on a copy so m_saved still holds the original sets for the destructor.
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        // All three capability numbers are below 32, so they all sit in the first data word.
        const quint32 overrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
        reduced[0].effective &= ~overrides;
        // Records success so the destructor restores the sets only when something was actually
        // dropped.
        m_dropped = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    // Raising the effective bits back is allowed because the permitted set was never touched.
    ~WithoutPermissionOverrides()
    {
        if (m_dropped)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    // A copy would restore the same saved sets a second time.
    WithoutPermissionOverrides(const WithoutPermissionOverrides &) = delete;
    WithoutPermissionOverrides &operator=(const WithoutPermissionOverrides &) = delete;

private:
    // Filled once by the constructor and reused for capset, so both calls name the same version
    // and thread.
    __user_cap_header_struct m_header {};
    __user_cap_data_struct m_saved[2] {};
    bool m_dropped = false;
};

// Returns true only if a probe file can be both created and unlinked in the folder. A folder
// without write permission fails already at the open.
bool canRemoveEntryIn(const QString &folder)
{
    const QString probe = folder + QStringLiteral("/probe");
    QFile file(probe);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.close();
    return ::unlink(QFile::encodeName(probe).constData()) == 0;
}

// Records a test failure when chmod returns an error.
void chmodPath(const QString &path, mode_t mode)
{
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode) == 0);
}

// Cancels its own progress as soon as the reported completed count reaches cancelAt, which lets a
// test stop an operation partway through.
class CancellingProgress : public OperationProgress
{
public:
    // With the default of 0, the first advance cancels.
    qint64 cancelAt = 0;

protected:
    void advanced(qint64 completed) override
    {
        if (completed >= cancelAt)
            cancel();
    }
};

} // namespace

class TestFileCopy : public QObject
{
    Q_OBJECT
    // These tests call the blocking file helpers themselves, on the main
    // thread.
    const FileUtilities::MainThreadFileAccess m_fileAccess;

private Q_SLOTS:
    void streamCopyKeepsContentTimeAndMode();
    void streamCopyFailures();
    void copyTree();
    void itemSize();
    void duplicateNames();
    void duplicateFolderWithoutLinks();
    void duplicateOfALink();
    void duplicateTakenBeforeFinalRename();
    void duplicateCancelled();
    void duplicateOutsideTheVault();
    void removePartialFileOnlyRemovesPartials();
    void readOnlyPartialTreesAreRemovable();
};

// The content is two full chunks plus 12345 bytes, so the copy spans three reads with a short last
// one. The byte pattern changes from byte to byte, so a misplaced chunk would not compare equal.
void TestFileCopy::streamCopyKeepsContentTimeAndMode()
{
    Sandbox box;
    QByteArray content(FileService::chunkSize * 2 + 12345, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 31 % 251);
    const QString source = box.write(QStringLiteral("outside/data.bin"), content);
    // A read-only source checks that the copy can still be made and that the mode carries over.
    chmodPath(source, 0444);
    // UTIME_OMIT leaves the access time alone. The modification time has a nanosecond part, so the
    // copy must keep sub-second precision.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 987654321}};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0) == 0);

    // The total is the byte count, and afterwards the completed count must match it exactly.
    OperationProgress progress(content.size());
    const QString target = box.path(QStringLiteral("vault/data.bin"));
    FileService::streamCopy(source, target, progress);
    QCOMPARE(box.read(QStringLiteral("vault/data.bin")), content);
    QCOMPARE(progress.completedUnitCount(), content.size());
    struct stat copied;
    // lstat looks at the target itself, so a link there would not pass for a file.
    QVERIFY(::lstat(QFile::encodeName(target).constData(), &copied) == 0);
    // Masking with 07777 drops the file type bits and keeps the permission and special bits.
    QCOMPARE(copied.st_mode & 07777, mode_t(0444));
    QCOMPARE(copied.st_mtim.tv_sec, 1234567890);
    QCOMPARE(copied.st_mtim.tv_nsec, 987654321);

    // An empty file is copied too.
    const QString empty = box.write(QStringLiteral("outside/empty"), QByteArray());
    // Reuses the same progress object; an empty file still produces a destination entry.
    FileService::streamCopy(empty, box.path(QStringLiteral("vault/empty")), progress);
    QVERIFY(box.exists(QStringLiteral("vault/empty")));
}

void TestFileCopy::streamCopyFailures()
{
    Sandbox box;
    const QString source = box.write(QStringLiteral("outside/a.txt"), "a");
    box.write(QStringLiteral("vault/taken.txt"), "taken");
    OperationProgress progress;
    // Returns the error text of a failed copy, or an empty string when the copy succeeds.
    auto failure = [&](const QString &from, const QString &to) -> QString {
        try {
            FileService::streamCopy(from, to, progress);
        } catch (const std::exception &error) {
            return describeError(error);
        }
        return QString();
    };
    const QString cannotCreate = QStringLiteral("Couldn’t create a file at the destination.");
    // A missing parent folder and an existing target both give the same message.
    QCOMPARE(failure(source, box.path(QStringLiteral("vault/missing/a.txt"))), cannotCreate);
    // Never written over an existing file.
    QCOMPARE(failure(source, box.path(QStringLiteral("vault/taken.txt"))), cannotCreate);
    // The existing target keeps its content.
    QCOMPARE(box.read(QStringLiteral("vault/taken.txt")), QByteArray("taken"));
    // A missing source reports the system's error text.
    QCOMPARE(failure(box.path(QStringLiteral("outside/none")), box.path(QStringLiteral("vault/none"))),
             QStringLiteral("No such file or directory"));

    // A named pipe would block a plain read for ever.
    const QString pipe = box.path(QStringLiteral("outside/pipe"));
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // The FIFO is refused and no destination entry is left behind.
    QCOMPARE(failure(pipe, box.path(QStringLiteral("vault/pipe"))), QStringLiteral("Operation not supported"));
    QVERIFY(!QFileInfo::exists(box.path(QStringLiteral("vault/pipe"))));

    FileService::TransferCounts counts;
    try {
        // copyTree reports the same missing source as a VaultError with commandFailed, keeping the
        // system text as its description.
        FileService::copyTree(box.path(QStringLiteral("outside/none")), box.path(QStringLiteral("vault/none")), progress, counts);
        QFAIL("copied a missing item");
    } catch (const VaultError &error) {
        QCOMPARE(error.code(), VaultError::Code::commandFailed);
        QCOMPARE(error.errorDescription(), QStringLiteral("No such file or directory"));
    }
}

// The tree holds nine items counting its root, the link to a.txt, the loop link inside Sub and the
// pipe. Both links are counted as skipped. The pipe is neither copied nor counted.
void TestFileCopy::copyTree()
{
    Sandbox box;
    box.write(QStringLiteral("outside/Tree/a.txt"), "aaa");
    box.write(QStringLiteral("outside/Tree/.hidden"), "hh");
    box.write(QStringLiteral("outside/Tree/Sub/b.txt"), "bbbb");
    box.folder(QStringLiteral("outside/Tree/Empty"));
    box.link(QStringLiteral("outside/Tree/a.txt"), QStringLiteral("outside/Tree/link"));
    box.link(QStringLiteral("outside/Tree/Sub"), QStringLiteral("outside/Tree/Sub/loop"));
    QVERIFY(::mkfifo(QFile::encodeName(box.path(QStringLiteral("outside/Tree/pipe"))).constData(), 0600) == 0);
    const QString locked = box.path(QStringLiteral("outside/Tree/Sub"));
    // The copy of Sub must end up with b.txt inside, no owner write bit and this modification
    // time. So its mode and time can only be applied after its contents are written.
    chmodPath(locked, 0555);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1111111111, 0}};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(locked).constData(), times, 0) == 0);

    OperationProgress progress(100);
    FileService::TransferCounts counts;
    FileService::copyTree(box.path(QStringLiteral("outside/Tree")), box.path(QStringLiteral("vault/Copy")), progress, counts);
    QCOMPARE(counts.skippedLinks, 2);
    QCOMPARE(counts.transferred, 0);
    QCOMPARE(progress.completedUnitCount(), 9);
    // Hidden entries are copied; the links and the pipe are not.
    QCOMPARE(box.names(QStringLiteral("vault/Copy")),
             (QStringList{QStringLiteral(".hidden"), QStringLiteral("Empty"), QStringLiteral("Sub"), QStringLiteral("a.txt")}));
    QCOMPARE(box.names(QStringLiteral("vault/Copy/Sub")), QStringList{QStringLiteral("b.txt")});
    const QFileInfo copiedFolder(box.path(QStringLiteral("vault/Copy/Sub")));
    QCOMPARE(copiedFolder.lastModified().toSecsSinceEpoch(), 1111111111);
    QCOMPARE(int(copiedFolder.permissions() & QFile::WriteOwner), 0);
    // Gives write permission back to both folders so their contents can be removed afterwards.
    chmodPath(box.path(QStringLiteral("vault/Copy/Sub")), 0755);
    chmodPath(locked, 0755);

    // A cancelled progress stops before the next entry.
    OperationProgress cancelled;
    // Cancelled before the call, so copyTree throws cancelled and nothing is listed under the
    // destination.
    cancelled.cancel();
    FileService::TransferCounts none;
    try {
        FileService::copyTree(box.path(QStringLiteral("outside/Tree")), box.path(QStringLiteral("vault/Stopped")), cancelled, none);
        QFAIL("not cancelled");
    } catch (const VaultError &error) {
        QCOMPARE(error.code(), VaultError::Code::cancelled);
    }
    QCOMPARE(box.names(QStringLiteral("vault/Stopped")), QStringList());
}

// Sizes are the sum of the file bytes, with hidden files included. Folder is 300 + 20 + 4 = 324,
// and its link to the 1000-byte file adds nothing. A link given directly and a missing path both
// give 0.
void TestFileCopy::itemSize()
{
    Sandbox box;
    box.write(QStringLiteral("vault/file"), QByteArray(1000, 'x'));
    box.write(QStringLiteral("vault/Folder/a"), QByteArray(300, 'a'));
    box.write(QStringLiteral("vault/Folder/.b"), QByteArray(20, 'b'));
    box.write(QStringLiteral("vault/Folder/Sub/c"), QByteArray(4, 'c'));
    box.link(QStringLiteral("vault/file"), QStringLiteral("vault/Folder/link"));
    box.link(QStringLiteral("vault/Folder"), QStringLiteral("vault/folder link"));
    QCOMPARE(FileService::itemSize(box.path(QStringLiteral("vault/file"))), 1000);
    QCOMPARE(FileService::itemSize(box.path(QStringLiteral("vault/Folder"))), 324);
    QCOMPARE(FileService::itemSize(box.path(QStringLiteral("vault/folder link"))), 0);
    QCOMPARE(FileService::itemSize(box.path(QStringLiteral("vault/missing"))), 0);
}

// The suffix goes before the last extension only, so archive.tar.gz becomes "archive.tar copy.gz",
// and a folder takes " copy" at the end. The second Report.pdf finds "Report copy.pdf" taken and
// gets "Report copy 2.pdf".
void TestFileCopy::duplicateNames()
{
    Sandbox box;
    box.write(QStringLiteral("vault/Report.pdf"), "pdf");
    box.write(QStringLiteral("vault/Photos/one.jpg"), "jpg");
    box.write(QStringLiteral("vault/archive.tar.gz"), "gz");
    const FileService service(box.root());
    const auto progress = OperationProgress::create();
    const QList<QUrl> items{box.url(QStringLiteral("vault/Report.pdf")), box.url(QStringLiteral("vault/Photos")),
                            box.url(QStringLiteral("vault/archive.tar.gz")), box.url(QStringLiteral("vault/Report.pdf"))};
    const auto result = finish(service.duplicate(items, progress));
    QVERIFY(result.succeeded());
    const QList<QUrl> expected{box.url(QStringLiteral("vault/Report copy.pdf")), box.url(QStringLiteral("vault/Photos copy")),
                               box.url(QStringLiteral("vault/archive.tar copy.gz")), box.url(QStringLiteral("vault/Report copy 2.pdf"))};
    QCOMPARE(result.value->copies, expected);
    QCOMPARE(result.value->skippedLinks, 0);
    QCOMPARE(box.read(QStringLiteral("vault/Photos copy/one.jpg")), QByteArray("jpg"));
    QCOMPARE(box.read(QStringLiteral("vault/Report copy 2.pdf")), QByteArray("pdf"));
    // The total is the byte sizes of the items: 3 for the pdf, 3 for the folder's one file, 2 for
    // the gz, and 3 again for the repeated pdf, giving 11.
    QCOMPARE(progress->totalUnitCount(), 3 + 3 + 2 + 3);
    QCOMPARE(progress->completedUnitCount(), 11);

    // An empty selection gives no copies and leaves the total at 1, not the 7 the progress was
    // created with.
    const auto none = OperationProgress::create(7);
    QVERIFY(finish(service.duplicate({}, none)).value->copies.isEmpty());
    QCOMPARE(none->totalUnitCount(), 1);
}

// A link inside a duplicated folder is left out without being counted in skippedLinks.
void TestFileCopy::duplicateFolderWithoutLinks()
{
    Sandbox box;
    box.write(QStringLiteral("vault/Folder/real.txt"), "real");
    box.link(QStringLiteral("vault/Folder/real.txt"), QStringLiteral("vault/Folder/link"));
    const FileService service(box.root());
    const auto result = finish(service.duplicate({box.url(QStringLiteral("vault/Folder"))}, OperationProgress::create()));
    QVERIFY(result.succeeded());
    QCOMPARE(result.value->skippedLinks, 0);
    QCOMPARE(box.names(QStringLiteral("vault/Folder copy")), QStringList{QStringLiteral("real.txt")});
}

void TestFileCopy::duplicateOfALink()
{
    // A link chosen itself is left out and counted, never met by the final
    // rename as a missing partial file.
    Sandbox box;
    box.write(QStringLiteral("vault/real.txt"), "real");
    box.link(QStringLiteral("vault/real.txt"), QStringLiteral("vault/link"));
    const FileService service(box.root());
    // The link comes first, so a skipped item must not stop or shift the copy of the item after
    // it.
    const QList<QUrl> items{box.url(QStringLiteral("vault/link")), box.url(QStringLiteral("vault/real.txt"))};
    const auto result = finish(service.duplicate(items, OperationProgress::create()));
    QVERIFY2(result.succeeded(), qPrintable(result.message()));
    QCOMPARE(result.value->skippedLinks, 1);
    QCOMPARE(result.value->copies, QList<QUrl>{box.url(QStringLiteral("vault/real copy.txt"))});
    QCOMPARE(box.names(QStringLiteral("vault")),
             (QStringList{QStringLiteral("link"), QStringLiteral("real copy.txt"), QStringLiteral("real.txt")}));
}

// The hook writes another file at the planned name just before the move. The move must refuse to
// replace it, and duplicate then settles on the next free name.
void TestFileCopy::duplicateTakenBeforeFinalRename()
{
    Sandbox box;
    box.write(QStringLiteral("vault/Report.pdf"), "mine");
    FileService::Environment environment = FileService::systemEnvironment();
    // Captures the real move by value, so the wrapper first writes the rival file and then still
    // performs the actual move.
    environment.moveWithoutReplacing = [&box, real = environment.moveWithoutReplacing](const QString &from, const QString &to) {
        if (to.endsWith(QLatin1String("/Report copy.pdf")))
            box.write(QStringLiteral("vault/Report copy.pdf"), "theirs");
        real(from, to);
    };
    const FileService service(box.root(), environment);
    const auto result = finish(service.duplicate({box.url(QStringLiteral("vault/Report.pdf"))}, OperationProgress::create()));
    QVERIFY(result.succeeded());
    QCOMPARE(result.value->copies, QList<QUrl>{box.url(QStringLiteral("vault/Report copy 2.pdf"))});
    QCOMPARE(box.read(QStringLiteral("vault/Report copy 2.pdf")), QByteArray("mine"));
    QCOMPARE(box.read(QStringLiteral("vault/Report copy.pdf")), QByteArray("theirs"));
}

void TestFileCopy::duplicateCancelled()
{
    Sandbox box;
    box.write(QStringLiteral("vault/first.txt"), "first");
    box.write(QStringLiteral("vault/big.bin"), QByteArray(FileService::chunkSize * 2 + 1, 'b'));
    const FileService service(box.root());
    const auto progress = OperationProgress::create<CancellingProgress>();
    // "first" is 5 bytes, so the cancel fires once the first chunk of big.bin is counted, partway
    // through its second item.
    progress->cancelAt = 5 + FileService::chunkSize;
    const QList<QUrl> items{box.url(QStringLiteral("vault/first.txt")), box.url(QStringLiteral("vault/big.bin"))};
    const auto result = finish(service.duplicate(items, progress));
    QCOMPARE(result.vaultCode(), std::optional(VaultError::Code::cancelled));
    // The earlier copy stays; the unfinished one leaves nothing behind.
    QCOMPARE(box.names(QStringLiteral("vault")),
             (QStringList{QStringLiteral("big.bin"), QStringLiteral("first copy.txt"), QStringLiteral("first.txt")}));

    // A stop already requested ends the call before any copy is made, so the vault keeps its three
    // entries.
    std::stop_source stop;
    stop.request_stop();
    const auto stopped = finish(service.duplicate({box.url(QStringLiteral("vault/big.bin"))}, OperationProgress::create(),
                                                  stop.get_token()));
    QCOMPARE(stopped.vaultCode(), std::optional(VaultError::Code::cancelled));
    QCOMPARE(box.names(QStringLiteral("vault")).size(), 3);
}

// The outside item is refused with outsideVault. The snapshot grows by exactly one entry, the copy
// made before the refusal.
void TestFileCopy::duplicateOutsideTheVault()
{
    Sandbox box;
    box.write(QStringLiteral("vault/inside.txt"));
    box.write(QStringLiteral("outside/item.txt"));
    const FileService service(box.root());
    const auto before = box.snapshot();
    const QList<QUrl> items{box.url(QStringLiteral("vault/inside.txt")), box.url(QStringLiteral("outside/item.txt"))};
    const auto result = finish(service.duplicate(items, OperationProgress::create()));
    QCOMPARE(result.vaultCode(), std::optional(VaultError::Code::outsideVault));
    // Items before the refused one are copied, as with any later failure.
    QVERIFY(box.exists(QStringLiteral("vault/inside copy.txt")));
    QCOMPARE(box.snapshot().size(), before.size() + 1);
}

// Only names starting with ".vault-partial-" are removed. The folder goes with its contents, and
// the link goes while its target stays. keep.txt is untouched, and a missing partial name does
// nothing.
void TestFileCopy::removePartialFileOnlyRemovesPartials()
{
    Sandbox box;
    box.write(QStringLiteral("vault/keep.txt"));
    box.write(QStringLiteral("vault/.vault-partial-X-folder/inner.txt"));
    box.link(QStringLiteral("vault/keep.txt"), QStringLiteral("vault/.vault-partial-Y-link"));
    FileService::removePartialFile(box.path(QStringLiteral("vault/keep.txt")));
    FileService::removePartialFile(box.path(QStringLiteral("vault/.vault-partial-X-folder")));
    FileService::removePartialFile(box.path(QStringLiteral("vault/.vault-partial-Y-link")));
    FileService::removePartialFile(box.path(QStringLiteral("vault/.vault-partial-missing")));
    QCOMPARE(box.names(QStringLiteral("vault")), QStringList{QStringLiteral("keep.txt")});
}

void TestFileCopy::readOnlyPartialTreesAreRemovable()
{
    // A copied folder takes its source's read-only permissions; the partial
    // tree of an interrupted copy must still go.
    Sandbox box;
    box.write(QStringLiteral("vault/.vault-partial-Z-Folder/Locked/Deeper/file.txt"), "x");
    box.write(QStringLiteral("vault/.vault-partial-Z-Folder/Locked/other.txt"), "y");
    const QString partial = box.path(QStringLiteral("vault/.vault-partial-Z-Folder"));
    // Neither folder is writable after this, so their entries cannot be unlinked until
    // removePartialFile makes them writable.
    chmodPath(partial + QStringLiteral("/Locked/Deeper"), 0555);
    chmodPath(partial + QStringLiteral("/Locked"), 0500);
    {
        // The scope restores the capabilities before the final check.
        WithoutPermissionOverrides asAUser;
        // Confirms that the setup really blocks removal; otherwise the test would pass without
        // showing anything.
        QVERIFY2(!canRemoveEntryIn(partial + QStringLiteral("/Locked")), "permissions are not enforced here");
        FileService::removePartialFile(partial);
    }
    QVERIFY(!box.exists(QStringLiteral("vault/.vault-partial-Z-Folder")));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestFileCopy)
#include "tst_FileCopy.moc"
