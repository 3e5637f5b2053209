// The disk image service over our diskutil and hdiutil: real encrypted images,
// real FUSE mounts, the service's own command lines and error mapping.

#include "support/AwaitTask.h"
#include "ToolHarness.h"

#include "model/VaultError.h"
#include "model/FileUtilities.h"
#include "services/DiskImageService.h"
#include "services/SecretBytes.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QUuid>
#include <QtTest>

#include <csignal>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace QTest {
// Specialises QTest's printer so that a failed QCOMPARE on VaultError shows the numeric code and
// the text, or "-" when there is no text. QTest frees the returned buffer, which is why the string
// is copied with qstrdup.
template <>
char *toString(const VaultError &error)
{
    return qstrdup(qPrintable(QStringLiteral("VaultError %1 (%2)").arg(int(error.code())).arg(error.text().value_or(QStringLiteral("-")))));
}
} // namespace QTest

namespace {

// Each call builds a new SecretPtr from the text, so every service call in the tests gets its own
// secret.
SecretPtr secret(const QString &text) { return SecretBytes::make(text); }

// Runs the task to completion and returns the VaultError it threw, or nullopt if it succeeded. Any
// other exception still propagates. This lets a test QCOMPARE the exact error, or check that there
// was none.
template <typename T>
std::optional<VaultError> failureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const VaultError &error) {
        return error;
    }
    return std::nullopt;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // Parent folders are created first, so callers can name deep paths. A failed open or a short
    // write aborts the whole run through qFatal, rather than leaving a half-written tree to
    // compare against later.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Every entry below `root`: folders as "/", files as their SHA-256; entries
// `skipped` names are left out unread.
QMap<QString, QByteArray> treeOf(const QString &root, const std::function<bool(const QString &)> &skipped = {})
{
    QMap<QString, QByteArray> tree;
    // Hidden makes dot-files count, and Subdirectories walks the whole tree. Keys are relative to
    // root, so trees read from the same image at different times compare equal. QMap keeps them
    // sorted, so the order of iteration never matters.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        // Skipping a folder does not stop the iterator from descending into it. A predicate must
        // match the children's paths too, as the prefix test on lost+found does.
        if (skipped && skipped(relative))
            continue;
        if (it.fileInfo().isDir()) {
            tree.insert(relative, "/");
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            tree.insert(relative, QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256));
        }
    }
    return tree;
}

const QString unicodeName = QStringLiteral("Ünïcødé ✓ file.txt");

void writeTree(const QString &root, const QByteArray &marker)
{
    // 512 KiB from a generator seeded with 42, so the bytes are the same on every run. fillRange
    // counts quint32 words, so it fills noise.size() / 4 = 131072 of them.
    QByteArray noise(512 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(42);
    generator.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    // The marker goes into this file and twice into plain.txt, so a search of the raw image would
    // find it if contents were stored readable. The non-ASCII names likewise expose unencrypted
    // file names.
    writeFile(root + QStringLiteral("/Ordner mit Leerzeichen/") + unicodeName, "grüße " + marker);
    writeFile(root + QStringLiteral("/a b c/deep/nested/файл.bin"), noise);
    writeFile(root + QStringLiteral("/plain.txt"), "The marker: " + marker + "\n" + marker + "\n");
    // A folder with nothing in it checks that empty directories survive too. In all, writeTree
    // makes 5 folders (this one, "Ordner mit Leerzeichen", "a b c", "deep", "nested") and 3 files:
    // 8 entries.
    QDir().mkpath(root + QStringLiteral("/empty folder"));
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Whether `pid` holds `path` open. Not merely some descriptor: while the
// process starts, its loader opens and closes libraries on the low numbers.
bool holdsOpen(qint64 pid, const QString &path)
{
    // Each /proc/<pid>/fd entry is a symlink to what the descriptor refers to. The targets are
    // compared with the canonical path, so a symlink anywhere in the test folder's path still
    // matches.
    const QString target = QFileInfo(path).canonicalFilePath();
    // System is needed so that entries whose targets are not ordinary files, such as pipes and
    // sockets, are listed as well.
    QDirIterator descriptors(QStringLiteral("/proc/%1/fd").arg(pid), QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    while (descriptors.hasNext())
        if (QFileInfo(descriptors.next()).symLinkTarget() == target)
            return true;
    return false;
}

// Returns the volume's total size in bytes as block count times fragment size, or -1 when statvfs
// fails. For example, 16384 blocks of 4096 bytes gives 67,108,864.
qint64 totalSize(const QString &mountPoint)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(mountPoint).constData(), &info) != 0)
        return -1;
    return qint64(info.f_blocks) * qint64(info.f_frsize);
}

} // namespace

class tst_RealDiskImages : public QObject
{
    Q_OBJECT

private:
    // The harness owns the folders and the tool runner that the service is built on. It therefore
    // has to outlive the service; cleanup resets them in that order.
    std::unique_ptr<ToolHarness> tools;
    std::unique_ptr<DiskImageService> service;
    const QString password = QStringLiteral("pässword ✓ 1");

    // Every test uses this single image path inside the harness, with a space in the name.
    QString image() const { return tools->file(QStringLiteral("My Vault.asif")); }

    // 64 << 20 is 67,108,864 bytes (64 MiB). This is the size that later checks expect the image
    // file and resizeLimits to report.
    void createImage(qint64 capacity = 64 << 20)
    {
        awaitTask(service->create(image(), capacity, QStringLiteral("My Vault"), secret(password)));
    }

    MountedImage attach(const QString &mountPoint, const QString &withPassword)
    {
        return awaitTask(service->attach(image(), mountPoint, secret(withPassword)));
    }

private slots:
    void init()
    {
        // Skipping in init skips each test function in turn when the tools are unavailable, before
        // any harness is built.
        if (const QString reason = ToolHarness::unavailableReason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        tools = std::make_unique<ToolHarness>();
        ProcessRunner runner = tools->runner();
        // A tool that left a daemon on its output pipes would block here.
        runner.setTimeLimit(60s);
        service = std::make_unique<DiskImageService>(runner, false);
    }

    void cleanup()
    {
        // The service is released before the harness whose runner it was built from.
        service.reset();
        tools.reset();
    }

    void filesSurviveAndStayEncrypted()
    {
        createImage();
        const auto encryption = awaitTask(service->encryptionInfo(image()));
        QVERIFY(encryption.encrypted);
        QVERIFY(encryption.uuid.has_value());

        const QString mountPoint = tools->folder(QStringLiteral("Mounts/My Vault"));
        QElapsedTimer timer;
        timer.start();
        const MountedImage mounted = attach(mountPoint, password);
        // The attach has to return within 10 seconds, even though it leaves daemons running behind
        // it.
        QVERIFY2(timer.elapsed() < 10000, "the attach did not return promptly");
        QCOMPARE(mounted.mountPoint, std::optional<QString>(mountPoint));
        QCOMPARE(mounted.wholeDisk, QStringLiteral("disk4"));
        QCOMPARE(mounted.volumeDevice, std::optional<QString>(QStringLiteral("disk4s1")));
        QVERIFY(mounted.encrypted);
        QVERIFY(mounted.volumeUUID.has_value());
        {
            // The owner may fill the volume: nothing is held back for root,
            // only what ext4 keeps for extent trees (2%, at most 4096 blocks).
            struct statvfs volume;
            QVERIFY(::statvfs(QFile::encodeName(mountPoint).constData(), &volume) == 0);
            // With 4 KiB blocks a 64 MiB volume has about 16384 blocks. Then 16384 / 50 = 327
            // blocks may be kept for extent trees, plus 8 blocks of slack. A 5% root reserve
            // (about 819 blocks) would fail this check.
            const std::uint64_t keptForTrees = std::min<std::uint64_t>(4096, volume.f_blocks / 50);
            QVERIFY2(volume.f_bavail + keptForTrees + 8 >= volume.f_bfree,
                     qPrintable(QStringLiteral("%1 of %2 free blocks available").arg(volume.f_bavail).arg(volume.f_bfree)));
        }
        {
            // The guard object lives only for this one comparison.
            const FileUtilities::MainThreadFileAccess comparing; // the test's own check
            QVERIFY(FileUtilities::isSameFile(mounted.imagePath, image()));
        }

        const QByteArray marker = "VAULT-MARKER-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        writeTree(mountPoint, marker);
        const QMap<QString, QByteArray> written = treeOf(mountPoint);
        // 8 is the 5 folders and 3 files that writeTree creates.
        QCOMPARE(written.size(), 8);

        awaitTask(service->detach(image()));
        QCOMPARE(awaitTask(service->attachedImages()), QList<MountedImage>());
        // Once detached, the mount point folder is empty. This shows the files lived on the
        // volume, not in the folder under it.
        QCOMPARE(QDir(mountPoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

        const QByteArray stored = fileBytes(image());
        // The image file is exactly the requested capacity. Its whole raw content is searched for
        // both the marker and the UTF-8 file name.
        QCOMPARE(stored.size(), 64 << 20);
        QVERIFY(!stored.contains(marker));
        QVERIFY(!stored.contains(unicodeName.toUtf8()));

        const MountedImage again = attach(mountPoint, password);
        // An equal volume UUID shows the same volume came back, not a freshly made one.
        QCOMPARE(again.volumeUUID, mounted.volumeUUID);
        QCOMPARE(treeOf(mountPoint), written);
        awaitTask(service->detach(image()));
    }

    void failuresMapToTheirCases()
    {
        createImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        // A wrong password maps to incorrectPassword and leaves nothing attached, as the listing
        // right after confirms.
        QCOMPARE(failureOf(service->attach(image(), mountPoint, secret(QStringLiteral("wrong")))),
                 std::optional(VaultError(VaultError::Code::incorrectPassword)));
        QCOMPARE(awaitTask(service->attachedImages()), QList<MountedImage>());
        QCOMPARE(failureOf(service->attach(tools->file(QStringLiteral("missing.asif")), mountPoint, secret(password))),
                 std::optional(VaultError(VaultError::Code::imageMissing)));
        // Creating over an existing image is refused, and that image still attaches with its
        // password below.
        QCOMPARE(failureOf(service->create(image(), 64 << 20, QStringLiteral("Again"), secret(password))),
                 std::optional(VaultError(VaultError::Code::imageAlreadyExists)));

        attach(mountPoint, password);
        writeFile(mountPoint + QStringLiteral("/first.txt"), "first");
        // A second attach of an already-attached image to another folder fails with busy. The
        // first mount stays listed at its own folder, and its file stays readable.
        const auto second = failureOf(service->attach(image(), tools->folder(QStringLiteral("other")), secret(password)));
        QVERIFY(second.has_value());
        QCOMPARE(second->code(), VaultError::Code::busy);
        const QList<MountedImage> listed = awaitTask(service->attachedImages());
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().mountPoint, std::optional<QString>(mountPoint));
        QCOMPARE(fileBytes(mountPoint + QStringLiteral("/first.txt")), QByteArray("first"));
        awaitTask(service->detach(image()));
    }

    void changedPasswordOpensTheSameFiles()
    {
        createImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        attach(mountPoint, password);
        writeTree(mountPoint, "marker");
        const QMap<QString, QByteArray> written = treeOf(mountPoint);
        awaitTask(service->detach(image()));

        // A wrong old passphrase is rejected before any change. After the real change, the old
        // password no longer opens the image, and the new one opens the same tree.
        QCOMPARE(failureOf(service->changePassphrase(image(), secret(QStringLiteral("not it")), secret(QStringLiteral("new one")))),
                 std::optional(VaultError(VaultError::Code::incorrectPassword)));
        awaitTask(service->changePassphrase(image(), secret(password), secret(QStringLiteral("new one ✓"))));

        QCOMPARE(failureOf(service->attach(image(), mountPoint, secret(password))),
                 std::optional(VaultError(VaultError::Code::incorrectPassword)));
        attach(mountPoint, QStringLiteral("new one ✓"));
        QCOMPARE(treeOf(mountPoint), written);
        awaitTask(service->detach(image()));
    }

    void resizeGrowsTheMountedVolume()
    {
        createImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        attach(mountPoint, password);
        writeTree(mountPoint, "marker");
        const QMap<QString, QByteArray> written = treeOf(mountPoint);
        const qint64 before = totalSize(mountPoint);
        // Resizing while attached is refused with requiresLocked; the volume is only detached
        // afterwards.
        QCOMPARE(failureOf(service->resize(image(), 128 << 20, secret(password))),
                 std::optional(VaultError(VaultError::Code::requiresLocked)));
        awaitTask(service->detach(image()));

        const auto limits = awaitTask(service->resizeLimits(image(), secret(password)));
        QCOMPARE(limits.current, qint64(64 << 20));
        // The minimum equals the current 64 MiB, so this image cannot shrink.
        QCOMPARE(limits.minimum, qint64(64 << 20));
        QVERIFY(limits.maximum > limits.current);
        QCOMPARE(failureOf(service->resizeLimits(image(), secret(QStringLiteral("wrong")))),
                 std::optional(VaultError(VaultError::Code::incorrectPassword)));

        awaitTask(service->resize(image(), 128 << 20, secret(password)));
        QCOMPARE(awaitTask(service->totalBytes(image(), secret(password))), std::optional<qint64>(128 << 20));
        attach(mountPoint, password);
        const qint64 gained = totalSize(mountPoint) - before;
        // Growing from 64 MiB to 128 MiB adds 67,108,864 bytes to the image. The volume may gain
        // slightly less because of filesystem metadata, so anything from 60 MiB to 64 MiB is
        // accepted.
        QVERIFY2(gained >= qint64(60 << 20) && gained <= qint64(64 << 20), qPrintable(QString::number(gained)));
        QCOMPARE(treeOf(mountPoint), written);
        awaitTask(service->detach(image()));
    }

    void ejectWithAnOpenFileIsBusy()
    {
        createImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        attach(mountPoint, password);
        writeFile(mountPoint + QStringLiteral("/open.txt"), "held open");

        QProcess holder;
        // tail -f keeps the file open until it is killed. QTRY_VERIFY polls because, right after
        // start, only the loader's libraries are open.
        holder.start(QStringLiteral("/usr/bin/tail"), {QStringLiteral("-f"), mountPoint + QStringLiteral("/open.txt")});
        QVERIFY(holder.waitForStarted());
        QTRY_VERIFY(holdsOpen(holder.processId(), mountPoint + QStringLiteral("/open.txt")));

        // The busy error names the holding process, "tail". The volume stays mounted and the file
        // readable.
        QCOMPARE(failureOf(service->detach(image())), std::optional(VaultError::busy(QStringLiteral("tail"))));
        const QList<MountedImage> listed = awaitTask(service->attachedImages());
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().mountPoint, std::optional<QString>(mountPoint));
        QCOMPARE(fileBytes(mountPoint + QStringLiteral("/open.txt")), QByteArray("held open"));

        // Once the holder is killed and reaped, the same detach succeeds and the listing is empty.
        holder.kill();
        holder.waitForFinished();
        awaitTask(service->detach(image()));
        QCOMPARE(awaitTask(service->attachedImages()), QList<MountedImage>());
    }

    void killedDaemonsLeaveNoMountedVolume()
    {
        createImage();
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        attach(mountPoint, password);
        writeTree(mountPoint, "kept");
        const QMap<QString, QByteArray> kept = treeOf(mountPoint);
        awaitTask(service->detach(image()));

        attach(mountPoint, password);
        writeFile(mountPoint + QStringLiteral("/after the eject.txt"), "may be lost");
        // The harness record for disk4 holds both daemon pids. Killing each with SIGKILL ends the
        // mount without any orderly unmount.
        const QJsonObject record = tools->records().value(QStringLiteral("disk4"));
        for (const char *daemon : {"blockDaemonPid", "volumeDaemonPid"})
            QVERIFY(::kill(pid_t(record.value(QLatin1String(daemon)).toInteger()), SIGKILL) == 0);

        // Never listed with a mounted volume, and soon not at all.
        const auto noneMounted = [&] {
            const QList<MountedImage> listed = awaitTask(service->attachedImages());
            return std::none_of(listed.begin(), listed.end(), [](const MountedImage &image) { return image.mountPoint.has_value(); });
        };
        // Checked twice in a row, then polled until the image drops out of the listing altogether.
        QVERIFY(noneMounted());
        QVERIFY(noneMounted());
        QTRY_COMPARE(awaitTask(service->attachedImages()), QList<MountedImage>());

        attach(mountPoint, password);
        // What was written after the eject may be gone or in lost+found.
        QMap<QString, QByteArray> found = treeOf(mountPoint);
        // The file written after the eject and everything under lost+found are dropped. The rest
        // must match the tree that was detached cleanly.
        found.removeIf([](const auto &entry) {
            return entry.key() == QLatin1String("after the eject.txt") || entry.key().startsWith(QLatin1String("lost+found"));
        });
        QCOMPARE(found, kept);
        awaitTask(service->detach(image()));
    }

    // The volume is served without a journal: a daemon killed while a large
    // file comes in can leave damage that preening refuses. The vault still
    // unlocks, with every file that was flushed before. Both daemon fields of
    // the record are killed in turn: they name one server now, and two for
    // attachments made before it.
    void killedDuringAnImportStillUnlocks_data()
    {
        QTest::addColumn<QString>("daemon");
        QTest::newRow("volume daemon") << "volumeDaemonPid";
        QTest::newRow("block daemon") << "blockDaemonPid";
    }

    void killedDuringAnImportStillUnlocks()
    {
        QFETCH(QString, daemon);
        createImage(256 << 20);
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        attach(mountPoint, password);
        writeTree(mountPoint, "flushed");
        // Each regular file is opened and fsynced, so its data is on the image before the kill.
        // Only this state is expected to survive.
        for (const QString &name : treeOf(mountPoint).keys()) {
            const QString path = mountPoint + QLatin1Char('/') + name;
            if (QFileInfo(path).isFile()) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::ReadWrite));
                QCOMPARE(::fsync(file.handle()), 0);
            }
        }
        const QMap<QString, QByteArray> flushed = treeOf(mountPoint);

        const QString imported = mountPoint + QStringLiteral("/import.bin");
        QProcess import;
        import.start(QStringLiteral("dd"), {QStringLiteral("if=/dev/urandom"), QStringLiteral("of=") + imported,
                                            QStringLiteral("bs=1M"), QStringLiteral("count=150")});
        QVERIFY(import.waitForStarted());
        // Well into the import, as a person's copy would be.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(imported).size() >= qint64(24 << 20), 30000);
        // The pid comes from the field named in the current data row, so each row kills a
        // different field's process.
        const qint64 killed = tools->records().value(QStringLiteral("disk4")).value(daemon).toInteger();
        QVERIFY(::kill(pid_t(killed), SIGKILL) == 0);
        QVERIFY(import.waitForFinished(60000));

        // What locking does with an image left attached without its volume,
        // then the unlock.
        const auto detached = failureOf(service->detach(image()));
        QVERIFY2(!detached, qPrintable(detached ? detached->errorDescription() : QString()));
        std::optional<MountedImage> again;
        // A lambda coroutine stores the attach result in again and lets failureOf still catch the
        // error. This avoids awaitTask throwing past the QVERIFY2 that prints it.
        const auto unlocked = failureOf([&]() -> QCoro::Task<void> {
            again = co_await service->attach(image(), mountPoint, secret(password));
        }());
        QVERIFY2(!unlocked, qPrintable(unlocked ? unlocked->errorDescription() : QString()));
        QCOMPARE(again->mountPoint, std::optional<QString>(mountPoint));
        // What was coming in may be cut short, gone or in lost+found.
        const QMap<QString, QByteArray> found = treeOf(mountPoint, [](const QString &name) {
            return name == QLatin1String("import.bin") || name.startsWith(QLatin1String("lost+found"));
        });
        QCOMPARE(found, flushed);
        // What the repair left is a volume that checks clean.
        writeFile(mountPoint + QStringLiteral("/after.txt"), "after the repair");
        awaitTask(service->detach(image()));
        attach(mountPoint, password);
        QCOMPARE(fileBytes(mountPoint + QStringLiteral("/after.txt")), QByteArray("after the repair"));
        awaitTask(service->detach(image()));
    }

    // The folder the person chose, in the system's words; never the name
    // the image is built under.
    void creatingInAReadOnlyFolderSaysWhy()
    {
        const QString folder = tools->folder(QStringLiteral("read-only"));
        // A 1 MiB read-only tmpfs is mounted over the folder. This needs privileges, so the test
        // skips where the mount is refused.
        if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_RDONLY, "size=1m") != 0)
            QSKIP("mounting a tmpfs is not permitted here");
        // The guard lazily detaches the tmpfs on every way out of the function, including a
        // failing QVERIFY.
        const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH); });
        const auto failure = failureOf(service->create(folder + QStringLiteral("/New.asif"), 64 << 20,
                                                       QStringLiteral("New"), secret(password)));
        QVERIFY(failure.has_value());
        // The failure is commandFailed, and its text carries the system's own message. It names
        // the folder chosen, never the temporary ".vault-creating-" name the image is built under.
        QCOMPARE(failure->code(), VaultError::Code::commandFailed);
        const QString text = failure->text().value_or(QString());
        QVERIFY2(text.contains(QStringLiteral("Read-only file system")), qPrintable(text));
        QVERIFY2(text.contains(folder), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral(".vault-creating-")), qPrintable(text));
    }

    void passwordIsNeverWrittenAnywhere()
    {
        // A UUID-based password makes any match found below come from this test. The renewed
        // password starts with it, so the same needle catches both.
        const QString unique = QStringLiteral("pw-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString renewed = unique + QStringLiteral("-new");
        awaitTask(service->create(image(), 64 << 20, QStringLiteral("V"), secret(unique)));
        const QString mountPoint = tools->folder(QStringLiteral("mount"));
        attach(mountPoint, unique);

        // While the daemons run: no command line or environment holds it.
        const QByteArray needle = unique.toUtf8();
        int processes = 0;
        // Every numeric /proc entry is a process. Its command line and environment are searched
        // while the daemons run, and unreadable entries are passed over.
        for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            if (pid.toInt() <= 0)
                continue;
            ++processes;
            for (const char *part : {"cmdline", "environ"}) {
                QFile file(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(part)));
                if (file.open(QIODevice::ReadOnly))
                    QVERIFY2(!file.readAll().contains(needle), qPrintable(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(part))));
            }
        }
        // Counting more than one process shows the scan really saw others besides this test.
        QVERIFY(processes > 1);

        awaitTask(service->detach(image()));
        awaitTask(service->changePassphrase(image(), secret(unique), secret(renewed)));
        attach(mountPoint, renewed);
        awaitTask(service->detach(image()));

        int files = 0;
        // Every file under the harness root is read in full, hidden and system files included.
        // This covers the image, logs and anything the tools left behind.
        QDirIterator it(tools->root(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            ++files;
            const QByteArray bytes = fileBytes(path);
            QVERIFY2(!bytes.contains(needle), qPrintable(path));
        }
        // At least one file is required, so an empty walk cannot pass.
        QVERIFY(files > 0);
    }
};

// Runs each private slot as a test without a GUI application, with init and cleanup around each
// one.
QTEST_GUILESS_MAIN(tst_RealDiskImages)
#include "tst_RealDiskImages.moc"
