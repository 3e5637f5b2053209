/*
 * Builds a 32 MiB ext4 image, mounts it with fuse2fs and runs FileService imports, moves, copies,
 * renames, duplicates and deletions against it, checking file contents and folder listings after
 * each one. initTestCase fills the shared state (the work folder, the mount path and the running
 * fuse2fs process), and cleanupTestCase unmounts it. Qt runs the slots in declaration order. Each
 * slot except renames deletes what it created, so the root listing checked in
 * importAndReplaceFiles depends on the probe slot before it having removed its files. The last
 * slot swaps in an unlink hook to make the second step of a linked move fail on demand.
 */
#include "BrowserTestSupport.h"
#include "OnDiskNames.h"
#include "browser/FileService.h"
#include "model/FileUtilities.h"
#include "model/SystemError.h"

#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Only the listed folders are searched, not PATH, so tools kept in sbin are found. A missing tool
// yields an empty string, which initTestCase turns into a skip.
QString findTool(const QString &name)
{
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"),
                                                  QStringLiteral("/bin")});
}

// Only transferred is set and every other field keeps its default, so a QCOMPARE against this also
// checks that nothing was counted as skipped or failed.
FileService::TransferCounts counts(qint64 transferred)
{
    FileService::TransferCounts result;
    result.transferred = transferred;
    return result;
}

} // namespace

// An ext4 volume served by fuse2fs refuses the rename flags
// (RENAME_NOREPLACE, RENAME_EXCHANGE) with EINVAL: moves and replacements
// must still never replace by accident nor lose data there.
class TestFileServiceOnFuse : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void renameFlagsAreRefusedHere();
    void importAndReplaceFiles();
    void moveReplacingAFile();
    void copyReplacingItself();
    void renames();
    void foldersImportMoveAndReplace();
    void moveWhoseOldNameStays_data();
    void moveWhoseOldNameStays();

private:
    // An empty relative path gives the mount root itself, with no trailing slash.
    QString vault(const QString &relative = QString()) const
    {
        return relative.isEmpty() ? m_mount : m_mount + QLatin1Char('/') + relative;
    }
    // Import sources live in the work folder, outside the mounted volume, so transfers from here
    // cross file systems.
    QString outside(const QString &relative) const { return m_work.filePath(QStringLiteral("outside/") + relative); }
    // Missing parent folders are created first. A failing QVERIFY returns only from this helper,
    // so the calling test carries on.
    void write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // A file that cannot be opened reads as empty, so it compares unequal to any non-empty
    // expected content.
    QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Hidden entries are listed so that leftover partial items are caught. The list is sorted so
    // comparisons do not depend on directory order. mkfs.ext4 creates lost+found at the volume
    // root.
    QStringList names(const QString &folder)
    {
        QStringList list = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        list.removeAll(QStringLiteral("lost+found"));
        // The kernel may send a file's release after our unlink of it; the FUSE
        // library then keeps it as ".fuse_hidden…" until that release arrives.
        list.removeIf([](const QString &name) { return name.startsWith(QStringLiteral(".fuse_hidden")); });
        // The marker whose fsync makes the volume durable stays at its root,
        // hidden like every partial item, until the clean-up of the next
        // unlock.
        list.removeAll(FileService::partialPrefix + QStringLiteral("sync"));
        list.sort();
        return list;
    }

    // Owns the image, the mount point and the outside folder. It is removed on destruction, after
    // cleanupTestCase has unmounted.
    QTemporaryDir m_work;
    QString m_mount;
    // Runs in the foreground, so the mount lasts exactly as long as this process does.
    QProcess m_fuse;
};

void TestFileServiceOnFuse::initTestCase()
{
    // When the tools or the FUSE device are missing, the test skips rather than fails.
    const QString mkfs = findTool(QStringLiteral("mkfs.ext4"));
    const QString fuse2fs = findTool(QStringLiteral("fuse2fs"));
    if (mkfs.isEmpty() || fuse2fs.isEmpty() || !QFileInfo::exists(QStringLiteral("/dev/fuse")))
        QSKIP("needs mkfs.ext4, fuse2fs and /dev/fuse");
    const QString image = m_work.filePath(QStringLiteral("volume.img"));
    {
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 32 << 20 bytes is 32 MiB.
        QVERIFY(file.resize(32 << 20));
    }
    // -F makes mkfs.ext4 accept a regular file instead of a block device; -q silences its output.
    QCOMPARE(QProcess::execute(mkfs, {QStringLiteral("-q"), QStringLiteral("-F"), image}), 0);
    m_mount = m_work.filePath(QStringLiteral("mount"));
    QVERIFY(QDir().mkpath(m_mount));
    // Merging the channels lets the skip message below include what fuse2fs wrote to stderr.
    m_fuse.setProcessChannelMode(QProcess::MergedChannels);
    // auto_unmount asks for the mount to be removed even if fuse2fs dies without unmounting.
    m_fuse.start(fuse2fs, {image, m_mount, QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("auto_unmount")});
    if (!m_fuse.waitForStarted())
        QSKIP("fuse2fs does not start");
    // Polls for up to 10 seconds and stops early if fuse2fs has already exited, which the next
    // check reports as a skip.
    QTRY_VERIFY_WITH_TIMEOUT(isMountPoint(m_mount) || m_fuse.state() == QProcess::NotRunning, 10000);
    if (!isMountPoint(m_mount))
        QSKIP(qPrintable(QStringLiteral("fuse2fs could not mount: ") + QString::fromLocal8Bit(m_fuse.readAll())));
    QDir().mkpath(outside(QString()));
}

void TestFileServiceOnFuse::cleanupTestCase()
{
    // There is nothing to unmount if fuse2fs never started or has already exited.
    if (m_fuse.state() == QProcess::NotRunning)
        return;
    // fusermount is tried first; a nonzero exit falls back to umount.
    if (QProcess::execute(QStringLiteral("fusermount"), {QStringLiteral("-u"), m_mount}) != 0)
        QProcess::execute(QStringLiteral("umount"), {m_mount});
    // fuse2fs should exit once unmounted; after 10 seconds it is killed.
    if (!m_fuse.waitForFinished(10000)) {
        m_fuse.kill();
        m_fuse.waitForFinished();
    }
    QVERIFY(!isMountPoint(m_mount));
}

void TestFileServiceOnFuse::renameFlagsAreRefusedHere()
{
    // What makes this volume worth its own test; should fuse2fs learn the
    // flags, the other tests still hold but no longer cover the fallbacks.
    write(vault(QStringLiteral("probe")), "p");
    // "probe 2" does not exist, so a failure here can only come from the RENAME_NOREPLACE flag
    // itself.
    const int result = ::renameat2(AT_FDCWD, QFile::encodeName(vault(QStringLiteral("probe"))).constData(), AT_FDCWD,
                                   QFile::encodeName(vault(QStringLiteral("probe 2"))).constData(), RENAME_NOREPLACE);
    // A fuse2fs that accepts the flag only produces a warning, because the other slots remain
    // valid.
    if (result == 0)
        QWARN("this fuse2fs accepts RENAME_NOREPLACE");
    else
        QCOMPARE(errno, EINVAL);
    // Both names are removed, whichever exists, so the root is empty for the next slot's listing.
    QDir(vault()).remove(QStringLiteral("probe"));
    QDir(vault()).remove(QStringLiteral("probe 2"));
}

void TestFileServiceOnFuse::importAndReplaceFiles()
{
    write(outside(QStringLiteral("letter.txt")), "first");
    const FileService service(QUrl::fromLocalFile(vault()));
    const QList<QUrl> sources{QUrl::fromLocalFile(outside(QStringLiteral("letter.txt")))};
    // The first import meets no conflict, so no presenter is passed, and exactly one item is
    // counted.
    const auto imported = finish(service.transfer(sources, QUrl::fromLocalFile(vault()), TransferMode::copy,
                                                  FileService::Direction::importing, OperationProgress::create(), {}));
    QVERIFY2(imported.succeeded(), qPrintable(imported.message()));
    QCOMPARE(*imported.value, counts(1));
    QCOMPARE(read(vault(QStringLiteral("letter.txt"))), QByteArray("first"));

    // New content makes it visible below whether the replacement actually happened.
    write(outside(QStringLiteral("letter.txt")), "second");
    const FileService::ConflictPresenter replace = [](QString) -> QCoro::Task<ConflictDecision> {
        co_return ConflictDecision{ConflictResolution::replace, false};
    };
    const auto replaced = finish(service.transfer(sources, QUrl::fromLocalFile(vault()), TransferMode::copy,
                                                  FileService::Direction::importing, OperationProgress::create(), replace));
    QVERIFY2(replaced.succeeded(), qPrintable(replaced.message()));
    QCOMPARE(read(vault(QStringLiteral("letter.txt"))), QByteArray("second"));
    // A single entry shows the replacement left neither a second copy nor a visible partial item.
    QCOMPARE(names(vault()), QStringList{QStringLiteral("letter.txt")});

    const FileService::ConflictPresenter keepBoth = [](QString) -> QCoro::Task<ConflictDecision> {
        co_return ConflictDecision{ConflictResolution::keepBoth, false};
    };
    // Keep both puts the new copy under a free name, with the number placed before the extension:
    // "letter 2.txt".
    const auto both = finish(service.transfer(sources, QUrl::fromLocalFile(vault()), TransferMode::copy,
                                              FileService::Direction::importing, OperationProgress::create(), keepBoth));
    QVERIFY2(both.succeeded(), qPrintable(both.message()));
    QCOMPARE(names(vault()), (QStringList{QStringLiteral("letter 2.txt"), QStringLiteral("letter.txt")}));
    // Both files are deleted so the root is left empty.
    QVERIFY(finish(service.deleteItems({QUrl::fromLocalFile(vault(QStringLiteral("letter.txt"))),
                                        QUrl::fromLocalFile(vault(QStringLiteral("letter 2.txt")))})).succeeded());
}

void TestFileServiceOnFuse::moveReplacingAFile()
{
    write(vault(QStringLiteral("a/Doc.txt")), "moved");
    write(vault(QStringLiteral("b/Doc.txt")), "old");
    const FileService service(QUrl::fromLocalFile(vault()));
    const FileService::ConflictPresenter replace = [](QString) -> QCoro::Task<ConflictDecision> {
        co_return ConflictDecision{ConflictResolution::replace, false};
    };
    const QList<QUrl> sources{QUrl::fromLocalFile(vault(QStringLiteral("a/Doc.txt")))};
    // An internal move into a folder that already holds Doc.txt, answered with Replace.
    const auto moved = finish(service.transfer(sources, QUrl::fromLocalFile(vault(QStringLiteral("b"))), TransferMode::move,
                                               FileService::Direction::internalTransfer, OperationProgress::create(), replace));
    QVERIFY2(moved.succeeded(), qPrintable(moved.message()));
    QCOMPARE(read(vault(QStringLiteral("b/Doc.txt"))), QByteArray("moved"));
    // An empty a shows that the item was moved, not copied.
    QCOMPARE(names(vault(QStringLiteral("a"))), QStringList());
    QCOMPARE(names(vault(QStringLiteral("b"))), QStringList{QStringLiteral("Doc.txt")});
    QVERIFY(finish(service.deleteItems({QUrl::fromLocalFile(vault(QStringLiteral("a"))),
                                        QUrl::fromLocalFile(vault(QStringLiteral("b")))})).succeeded());
}

// Without a swap of two names, a copy answered "Replace" in its own folder
// sets its source aside and moves the finished copy in.
void TestFileServiceOnFuse::copyReplacingItself()
{
    write(vault(QStringLiteral("own/Doc.txt")), "itself");
    const FileService service(QUrl::fromLocalFile(vault()));
    const FileService::ConflictPresenter replace = [](QString) -> QCoro::Task<ConflictDecision> {
        co_return ConflictDecision{ConflictResolution::replace, false};
    };
    const auto copied = finish(service.transfer({QUrl::fromLocalFile(vault(QStringLiteral("own/Doc.txt")))},
                                                QUrl::fromLocalFile(vault(QStringLiteral("own"))), TransferMode::copy,
                                                FileService::Direction::internalTransfer, OperationProgress::create(), replace));
    QVERIFY2(copied.succeeded(), qPrintable(copied.message()));
    // Exactly one item is counted, and afterwards the folder still holds a single Doc.txt with
    // unchanged content.
    QCOMPARE(*copied.value, counts(1));
    QCOMPARE(names(vault(QStringLiteral("own"))), QStringList{QStringLiteral("Doc.txt")});
    QCOMPARE(read(vault(QStringLiteral("own/Doc.txt"))), QByteArray("itself"));
    QVERIFY(finish(service.deleteItems({QUrl::fromLocalFile(vault(QStringLiteral("own")))})).succeeded());
}

void TestFileServiceOnFuse::renames()
{
    // ext4 names are case-sensitive, so notes.txt and Notes.txt coexist.
    write(vault(QStringLiteral("notes.txt")), "lower");
    write(vault(QStringLiteral("Notes.txt")), "upper");
    const FileService service(QUrl::fromLocalFile(vault()));
    // Renaming onto a name that is taken must be refused even though the no-replace rename flag is
    // unavailable. Notes.txt keeps its content.
    const auto refused = finish(service.rename(QUrl::fromLocalFile(vault(QStringLiteral("notes.txt"))), QStringLiteral("Notes.txt")));
    QCOMPARE(refused.message(), QStringLiteral("An item with that name already exists."));
    QCOMPARE(read(vault(QStringLiteral("Notes.txt"))), QByteArray("upper"));
    const auto renamed = finish(service.rename(QUrl::fromLocalFile(vault(QStringLiteral("notes.txt"))), QStringLiteral("Later.txt")));
    QVERIFY2(renamed.succeeded(), qPrintable(renamed.message()));
    QCOMPARE(read(vault(QStringLiteral("Later.txt"))), QByteArray("lower"));
    // A duplicate is named by inserting " copy" before the extension.
    const auto duplicated = finish(service.duplicate({QUrl::fromLocalFile(vault(QStringLiteral("Later.txt")))}, OperationProgress::create()));
    QVERIFY2(duplicated.succeeded(), qPrintable(duplicated.message()));
    // These three files stay in the root; no later slot lists the root.
    QCOMPARE(names(vault()), (QStringList{QStringLiteral("Later copy.txt"), QStringLiteral("Later.txt"), QStringLiteral("Notes.txt")}));
}

void TestFileServiceOnFuse::foldersImportMoveAndReplace()
{
    // Folders cannot fall back to a hard link: they must still arrive, and
    // never take a name that is in use.
    write(outside(QStringLiteral("Album/one.jpg")), "1");
    // A nested folder checks that the import recurses.
    write(outside(QStringLiteral("Album/deep/two.jpg")), "2");
    const FileService service(QUrl::fromLocalFile(vault()));
    const QList<QUrl> album{QUrl::fromLocalFile(outside(QStringLiteral("Album")))};
    const auto imported = finish(service.transfer(album, QUrl::fromLocalFile(vault()), TransferMode::copy,
                                                  FileService::Direction::importing, OperationProgress::create(), {}));
    QVERIFY2(imported.succeeded(), qPrintable(imported.message()));
    QCOMPARE(read(vault(QStringLiteral("Album/deep/two.jpg"))), QByteArray("2"));

    const FileService::ConflictPresenter keepBoth = [](QString) -> QCoro::Task<ConflictDecision> {
        co_return ConflictDecision{ConflictResolution::keepBoth, false};
    };
    // Importing the same folder with Keep both gives "Album 2", whose listing must match the
    // source.
    const auto both = finish(service.transfer(album, QUrl::fromLocalFile(vault()), TransferMode::copy,
                                              FileService::Direction::importing, OperationProgress::create(), keepBoth));
    QVERIFY2(both.succeeded(), qPrintable(both.message()));
    QCOMPARE(names(vault(QStringLiteral("Album 2"))), (QStringList{QStringLiteral("deep"), QStringLiteral("one.jpg")}));

    // Shelf/Album already holds old.jpg. After the move with Replace, the listing shows only the
    // moved contents, so the old folder was replaced rather than merged.
    write(vault(QStringLiteral("Shelf/Album/old.jpg")), "old");
    const FileService::ConflictPresenter replace = [](QString) -> QCoro::Task<ConflictDecision> {
        co_return ConflictDecision{ConflictResolution::replace, false};
    };
    const QList<QUrl> moving{QUrl::fromLocalFile(vault(QStringLiteral("Album")))};
    const auto moved = finish(service.transfer(moving, QUrl::fromLocalFile(vault(QStringLiteral("Shelf"))), TransferMode::move,
                                               FileService::Direction::internalTransfer, OperationProgress::create(), replace));
    QVERIFY2(moved.succeeded(), qPrintable(moved.message()));
    QCOMPARE(names(vault(QStringLiteral("Shelf/Album"))), (QStringList{QStringLiteral("deep"), QStringLiteral("one.jpg")}));

    // The bare move refuses a taken folder name and leaves both folders whole.
    const FileUtilities::MainThreadFileAccess bareMove; // the helper itself, called here
    // Shelf/Album is taken, so the direct call throws VaultError and leaves Album 2 untouched.
    QVERIFY_THROWS_EXCEPTION(VaultError, FileUtilities::moveWithoutReplacing(vault(QStringLiteral("Album 2")),
                                                                                vault(QStringLiteral("Shelf/Album"))));
    QCOMPARE(names(vault(QStringLiteral("Album 2"))), (QStringList{QStringLiteral("deep"), QStringLiteral("one.jpg")}));
    // To a free name the same call succeeds and carries the contents along.
    FileUtilities::moveWithoutReplacing(vault(QStringLiteral("Album 2")), vault(QStringLiteral("Shelf/Second")));
    QCOMPARE(read(vault(QStringLiteral("Shelf/Second/one.jpg"))), QByteArray("1"));
    // Deleting Shelf removes everything moved into it; Album itself was moved into Shelf earlier.
    QVERIFY(finish(service.deleteItems({QUrl::fromLocalFile(vault(QStringLiteral("Shelf")))})).succeeded());
}

namespace {
// Set by moveWhoseOldNameStays before the hook is installed and read by refusingUnlink on each
// call.
int unlinkError = 0;
// Takes the unlinkat arguments, never unlinks for EACCES or EROFS, and always returns -1 with
// errno set to unlinkError. For ENOENT it first really removes the name, so the reported error
// matches the volume.
int refusingUnlink(int folder, const char *name, int flags)
{
    // Gone already: as though someone else had removed it just before.
    if (unlinkError == ENOENT)
        ::unlinkat(folder, name, flags);
    errno = unlinkError;
    return -1;
}
} // namespace

// Each row holds the errno the old name's removal fails with and whether the move is expected to
// succeed.
void TestFileServiceOnFuse::moveWhoseOldNameStays_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("moved");
    QTest::newRow("the old name cannot be removed") << EACCES << false;
    QTest::newRow("the volume turned read-only") << EROFS << false;
    // Someone else removed the old name first: the item is where it was sent.
    QTest::newRow("the old name is already gone") << ENOENT << true;
}

// Here a move that must not replace is a hard link and the removal of the
// old name: when that removal fails, the move must fail too, and the item
// must not stay under both names.
void TestFileServiceOnFuse::moveWhoseOldNameStays()
{
    QFETCH(int, error);
    QFETCH(bool, moved);
    write(vault(QStringLiteral("from/Doc.txt")), "doc");
    QDir().mkpath(vault(QStringLiteral("to")));
    const FileService service(QUrl::fromLocalFile(vault()));
    unlinkError = error;
    // The previous hook is kept so it can be restored right after the transfer. Restoring happens
    // before any check can return early, so the cleanup deletion and later code use the normal
    // unlink.
    const FileUtilities::UnlinkCall previous = FileUtilities::setLinkedMoveUnlink(refusingUnlink);
    const auto outcome = finish(service.transfer({QUrl::fromLocalFile(vault(QStringLiteral("from/Doc.txt")))},
                                                 QUrl::fromLocalFile(vault(QStringLiteral("to"))), TransferMode::move,
                                                 FileService::Direction::internalTransfer, OperationProgress::create(), {}));
    FileUtilities::setLinkedMoveUnlink(previous);
    // The ENOENT row: the old name is already gone, so the item sits only under its new name.
    if (moved) {
        QVERIFY2(outcome.succeeded(), qPrintable(outcome.message()));
        QCOMPARE(names(vault(QStringLiteral("to"))), QStringList{QStringLiteral("Doc.txt")});
        QCOMPARE(names(vault(QStringLiteral("from"))), QStringList());
    } else {
        // The other rows: the error is reported as the service message, "to" is empty and "from"
        // still holds the content, so the item did not stay under both names.
        QCOMPARE(outcome.message(), SystemError::describe(error));
        QCOMPARE(names(vault(QStringLiteral("to"))), QStringList());
        QCOMPARE(read(vault(QStringLiteral("from/Doc.txt"))), QByteArray("doc"));
    }
    // Both folders are deleted, whichever row ran.
    QVERIFY(finish(service.deleteItems({QUrl::fromLocalFile(vault(QStringLiteral("from"))),
                                        QUrl::fromLocalFile(vault(QStringLiteral("to")))})).succeeded());
}

// A non-GUI main is enough: the tests need no widgets or display.
QTEST_GUILESS_MAIN(TestFileServiceOnFuse)
#include "tst_FileServiceOnFuse.moc"
