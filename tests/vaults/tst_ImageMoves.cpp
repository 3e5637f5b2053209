/*
 * Qt Test cases for how VaultManager moves, backs up, removes and deletes vault images, run
 * against a VaultFixture with scripted disk images, keychain and registry, plus direct checks of
 * ImageTransfer's sparse copy and verification and of the TemporaryImages sweep. main tries to
 * enter a private mount namespace first, so tests can mount a small tmpfs to stand for another
 * file system; tests that need a mount skip when that fails. Hooks in VaultManager::Environment,
 * set through f.customize before the vault is loaded, let a test damage, hold or inspect a copy,
 * or look at disk and registry just before the old image is removed. Gates from f.disk->hold pause
 * an operation at a named disk call, so a test can interleave a reconciliation, lock all or unlock
 * with it.
 */
#include "VaultFixture.h"
#include "VaultOperationSupport.h"

#include "support/MountNamespace.h"
#include "support/OperationWait.h"
#include "model/SystemError.h"
#include "platform/UniqueFd.h"
#include "vaults/ImageTransfer.h"
#include "vaults/TemporaryImages.h"

#include <QScopeGuard>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set once in main, before any test runs, and true only when the private mount namespace was
// entered; TmpfsFolder and the read-only remount test read it to decide whether mounting is tried
// at all.
bool isolatedMounts = false;

// A path that cannot be stat'ed yields inode 0, so two missing paths compare equal; the tests
// compare only against the inode of an image known to exist.
struct stat statusOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        info.st_ino = 0;
    return info;
}

// Hidden and system entries are listed so that dot-named temporary images show up, and a missing
// folder gives an empty list. QDir sorts by name by default, which the three-name comparison in
// the beside-the-image backup test relies on (a space sorts before a dot).
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// A file that cannot be opened reads as empty, so a missing file and an empty file compare equal
// here.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes `bytes` at `offset` of a file, which grows with holes as needed.
void writeAt(const QString &path, qint64 offset, const QByteArray &bytes)
{
    // ReadWrite creates the file when it is missing; a failed open or seek writes nothing and is
    // not reported.
    QFile file(path);
    if (file.open(QIODevice::ReadWrite) && file.seek(offset))
        file.write(bytes);
}

// A sparse image: a little data at the start and at the end of a long hole.
void writeSparseImage(const QString &path)
{
    // Removing first keeps no old data under the hole. The result is 64 MiB + 4 bytes long: "head"
    // at offsets 0–3 and "tail" at 67108864–67108867, with nothing written between.
    QFile::remove(path);
    writeAt(path, 0, "head");
    writeAt(path, qint64(64) << 20, "tail");
}

// Expected text of the mismatch failure; tests build VaultError::commandFailed from it and compare
// descriptions, so it must match ImageTransfer's wording to the character, curly apostrophe
// included.
const QString mismatchText = QStringLiteral("The copied image doesn’t match the original.");

// A folder with a file system of its own (tmpfs), gone with the object.
class TmpfsFolder
{
public:
    // Mounts a 4 MiB tmpfs only inside the private namespace; if isolatedMounts is false or mount
    // fails, the folder stays an ordinary directory on the same file system and mounted() reports
    // false, which callers use to skip.
    explicit TmpfsFolder(const QString &path) : m_path(path)
    {
        QDir().mkpath(path);
        m_mounted = isolatedMounts
            && ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, "size=4m,mode=0700") == 0;
    }
    // MNT_DETACH lets the unmount go through even while something still has the folder open;
    // whatever was written on the tmpfs is lost with it.
    ~TmpfsFolder()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }

private:
    QString m_path;
    bool m_mounted = false;
};

} // namespace

// Each slot builds its own VaultFixture, so no vault, disk or registry state carries from one test
// to the next.
class tst_ImageMoves : public QObject
{
    Q_OBJECT

private:
    // A backup, its path dropped: a task like the other operations'.
    static QCoro::Task<> backUp(VaultManager *manager, VaultManager::Vault vault, QString folder)
    {
        // The copy's resulting path is dropped so a backup fits the same QCoro::Task<> as
        // moveImage, letting data-driven tests choose either operation for one variable.
        co_await manager->copyImage(std::move(vault), std::move(folder));
    }

    // Loads a registry of one record and returns that vault. Clearing the recorded disk calls
    // afterwards means later checks of f.disk->calls or count see only the operation under test,
    // not the loading.
    static VaultManager::Vault lockedVault(VaultFixture &f, const QString &name = QStringLiteral("Safe"))
    {
        f.loaded({f.record(name)});
        f.disk->calls.clear();
        return f.vault();
    }

private slots:
    void aMoveWithinAFileSystemRenames()
    {
        VaultFixture f;
        const auto vault = lockedVault(f);
        const QString source = vault->record().imagePath;
        // The inode taken before the move, compared after it: the same inode at the destination
        // shows a rename rather than a copy.
        const ino_t inode = statusOf(source).st_ino;
        const QString folder = f.elsewhere(QStringLiteral("moved"));
        // No space check: nothing is copied.
        f.volumeSpace = StorageProbe::VolumeSpace{1000, 0};
        const qint64 generation = vault->generation();

        QVERIFY(!vaultFailure(f.manager->moveImage(vault, folder)));

        const QString destination = folder + QStringLiteral("/Safe.asif");
        QCOMPARE(statusOf(destination).st_ino, inode);
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(entries(folder), QStringList{QStringLiteral("Safe.asif")});
        QCOMPARE(entries(f.imagesDirectory()), QStringList());
        QCOMPARE(vault->state(), VaultState::locked);
        // Two generation bumps per operation that gets past its checks: two backups add four, and
        // a refusal for an existing name adds none.
        QCOMPARE(vault->generation(), generation + 2);
        QCOMPARE(vault->record().imagePath, destination);
        // The bookmark is renewed for the new path both in memory and in the stored registry,
        // checked below.
        QCOMPARE(vault->record().bookmark, ScriptedBookmarks::dataFor(destination));
        const VaultRecord stored = f.storedRegistry()->vaults.first();
        QCOMPARE(stored.imagePath, destination);
        QCOMPARE(stored.bookmark, ScriptedBookmarks::dataFor(destination));
    }

    // The vault shows locked, but the image is attached (outside the
    // application, or after a failed unlock, before a reconciliation).
    void anAttachedImageIsNotMoved_data()
    {
        QTest::addColumn<bool>("withVolume");
        QTest::newRow("mounted outside") << true;
        QTest::newRow("attached without volume") << false;
    }
    void anAttachedImageIsNotMoved()
    {
        QFETCH(bool, withVolume);
        VaultFixture f;
        const auto vault = lockedVault(f);
        const QString source = vault->record().imagePath;
        // Attaches the image after loading, so the vault still reads locked; with a volume it
        // stands for a mount outside the application, without one for an attachment left by a
        // failed unlock.
        f.disk->attached << f.image(vault->record(),
                                    withVolume ? std::optional<QString>(f.elsewhere(QStringLiteral("Finder")))
                                               : std::nullopt);
        const QString folder = f.elsewhere(QStringLiteral("moved"));
        const qint64 generation = vault->generation();

        // Refused with requiresLocked although the state is locked, yet the generation still moves
        // by two, so the attachment is found after the operation has begun; the image, folder,
        // record and state are left as they were.
        const auto failure = vaultFailure(f.manager->moveImage(vault, folder));

        QVERIFY(failure);
        QCOMPARE(failure->code(), VaultError::Code::requiresLocked);
        QCOMPARE(contents(source), QByteArray("image"));
        QCOMPARE(entries(folder), QStringList());
        QCOMPARE(vault->record().imagePath, source);
        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(vault->generation(), generation + 2);
    }

    // Moving into the folder the image already lives in targets the image's own name, so it fails
    // with imageAlreadyExists, with the generation untouched and the image still in place.
    void moveIntoTheImagesOwnFolder()
    {
        VaultFixture f;
        const auto vault = lockedVault(f);
        const qint64 generation = vault->generation();
        const auto failure = vaultFailure(f.manager->moveImage(vault, f.imagesDirectory()));
        QVERIFY(failure);
        QCOMPARE(failure->code(), VaultError::Code::imageAlreadyExists);
        QCOMPARE(vault->generation(), generation);
        QVERIFY(QFileInfo::exists(vault->record().imagePath));
    }

    // An unlocked vault refuses both operations with requiresLocked, writes nothing into the
    // target and stays unlocked.
    void onlyLockedImagesMoveOrAreBackedUp()
    {
        VaultFixture f;
        const auto vault = lockedVault(f);
        f.unlock(vault);
        QCOMPARE(vault->state(), VaultState::unlocked);
        const QString folder = f.elsewhere(QStringLiteral("target"));
        QCOMPARE(vaultFailure(f.manager->moveImage(vault, folder))->code(), VaultError::Code::requiresLocked);
        QCOMPARE(vaultFailure(f.manager->copyImage(vault, folder))->code(), VaultError::Code::requiresLocked);
        QCOMPARE(entries(folder), QStringList());
        QCOMPARE(vault->state(), VaultState::unlocked);
    }

    // A backup into the image's own folder takes the next free name, "Safe 2" then "Safe 3", never
    // overwriting; it returns the path written and leaves the vault's record, the stored registry
    // and the state as before.
    void aBackupBesideTheImageTakesAFreeName()
    {
        VaultFixture f;
        const auto vault = lockedVault(f);
        const VaultRecord record = vault->record();
        const qint64 generation = vault->generation();

        const QString first = awaitTask(f.manager->copyImage(vault, f.imagesDirectory()));
        QCOMPARE(first, f.imagesDirectory() + QStringLiteral("/Safe 2.asif"));
        const QString second = awaitTask(f.manager->copyImage(vault, f.imagesDirectory()));
        QCOMPARE(second, f.imagesDirectory() + QStringLiteral("/Safe 3.asif"));

        QCOMPARE(contents(first), contents(record.imagePath));
        // Copied, never renamed.
        QVERIFY(statusOf(first).st_ino != statusOf(record.imagePath).st_ino);
        QCOMPARE(vault->record(), record);
        QCOMPARE(f.storedRegistry()->vaults.first(), record);
        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(vault->generation(), generation + 4);
        QCOMPARE(entries(f.imagesDirectory()),
                 QStringList({QStringLiteral("Safe 2.asif"), QStringLiteral("Safe 3.asif"), QStringLiteral("Safe.asif")}));
    }

    void aBackupWithoutRoomLeavesNothing()
    {
        VaultFixture f;
        const auto vault = lockedVault(f);
        const QString folder = f.elsewhere(QStringLiteral("full"));
        // Same reading as in the rename test, but a backup always copies, so this time the space
        // check fails before anything is written.
        f.volumeSpace = StorageProbe::VolumeSpace{1000, 0};
        const auto failure = vaultFailure(f.manager->copyImage(vault, folder));
        QVERIFY(failure);
        QCOMPARE(failure->code(), VaultError::Code::insufficientSpace);
        QCOMPARE(entries(folder), QStringList());
        QCOMPARE(vault->state(), VaultState::locked);
    }

    // Moving onto a tmpfs crosses file systems, so the image is copied, verified and the source
    // removed. The image is 64 MiB + 4 bytes long but holds only 8 bytes of data, so it fits the 4
    // MiB volume only if the copy keeps its holes.
    void aMoveAcrossFileSystemsCopiesVerifiesAndRemoves()
    {
        VaultFixture f;
        const QString folder = f.environment.root() + QStringLiteral("/other-volume");
        const TmpfsFolder tmpfs(folder);
        if (!tmpfs.mounted())
            QSKIP("mounting a tmpfs is not permitted here");
        const auto vault = lockedVault(f);
        const QString source = vault->record().imagePath;
        // A sparse image far longer than the 4 MB volume: the copy keeps its holes.
        {
            // The same layout as writeSparseImage, written over the fixture's image file at its
            // recorded path.
            QFile image(source);
            QVERIFY(image.open(QIODevice::WriteOnly));
            image.write("head");
            QVERIFY(image.seek(qint64(64) << 20));
            image.write("tail");
        }
        const QByteArray original = contents(source);

        QVERIFY(!vaultFailure(f.manager->moveImage(vault, folder)));

        const QString destination = folder + QStringLiteral("/Safe.asif");
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(entries(folder), QStringList{QStringLiteral("Safe.asif")});
        QCOMPARE(contents(destination), original);
        // st_blocks counts 512-byte units, so this bounds the space the copy really takes to under
        // 1 MiB, far below its 64 MiB length.
        QVERIFY(statusOf(destination).st_blocks * 512 < (qint64(1) << 20));
        QCOMPARE(vault->record().imagePath, destination);
        QCOMPARE(f.storedRegistry()->vaults.first().imagePath, destination);
        QCOMPARE(vault->state(), VaultState::locked);
    }

    // A copy that differs from its image in any byte is never kept, and a
    // move then leaves its source as it was.
    void aDamagedCopyIsNeverKept_data()
    {
        QTest::addColumn<bool>("move");
        QTest::addColumn<std::function<void(const QString &)>>("damage");
        // Offset 1 lies inside "head", so one data byte changes.
        const std::function<void(const QString &)> flipData = [](const QString &copy) { writeAt(copy, 1, "E"); };
        const std::function<void(const QString &)> fillHole = [](const QString &copy) {
            // 32 MiB lies in the hole between "head" and "tail", so a hole gains a nonzero byte.
            writeAt(copy, qint64(32) << 20, "x");
        };
        const std::function<void(const QString &)> lengthen = [](const QString &copy) {
            QFile(copy).resize(QFileInfo(copy).size() + 1);
        };
        const std::function<void(const QString &)> shorten = [](const QString &copy) {
            // Cutting one byte drops the final "l" of "tail".
            QFile(copy).resize(QFileInfo(copy).size() - 1);
        };
        // Four kinds of damage for each operation, eight rows in all.
        for (const bool move : {false, true}) {
            const char *operation = move ? "move" : "backup";
            QTest::addRow("%s, a byte of data", operation) << move << flipData;
            QTest::addRow("%s, a byte in a hole", operation) << move << fillHole;
            QTest::addRow("%s, longer", operation) << move << lengthen;
            QTest::addRow("%s, shorter", operation) << move << shorten;
        }
    }
    void aDamagedCopyIsNeverKept()
    {
        QFETCH(bool, move);
        QFETCH(std::function<void(const QString &)>, damage);
        VaultFixture f;
        // A move copies only to another file system.
        const QString folder = f.environment.root() + QStringLiteral("/other-volume");
        const TmpfsFolder tmpfs(folder);
        // Only a move needs the tmpfs; a backup row runs in the plain folder when mounting is not
        // allowed.
        if (move && !tmpfs.mounted())
            QSKIP("mounting a tmpfs is not permitted here");
        QStringList damaged;
        f.customize = [&](VaultManager::Environment &environment) {
            // Runs once the copy is written; recording the path lets the test check it ran exactly
            // once, so the failure comes from verifying this damaged copy and not from something
            // earlier.
            environment.imageCopyWritten = [&damaged, damage](const QString &copy) {
                damaged << copy;
                damage(copy);
            };
        };
        const auto vault = lockedVault(f);
        const VaultRecord record = vault->record();
        // Replaces the fixture's image with the sparse layout after loading, so the record points
        // to it.
        writeSparseImage(record.imagePath);
        const QByteArray original = contents(record.imagePath);

        const auto failure = vaultFailure(move ? f.manager->moveImage(vault, folder)
                                               : backUp(f.manager.get(), vault, folder));

        QCOMPARE(damaged.size(), 1);
        QVERIFY(failure);
        QCOMPARE(failure->code(), VaultError::Code::commandFailed);
        QCOMPARE(failure->errorDescription(), VaultError::commandFailed(mismatchText).errorDescription());
        QCOMPARE(contents(record.imagePath), original);
        // An empty target shows the damaged copy, temporary name included, was removed rather than
        // left behind.
        QCOMPARE(entries(folder), QStringList());
        QCOMPARE(vault->record(), record);
        QCOMPARE(f.storedRegistry()->vaults.first(), record);
        QCOMPARE(vault->state(), VaultState::locked);
    }

    // Equal bytes are equal wherever the file systems keep holes; any other
    // byte differs, also past the first block and where the original has a hole.
    void verifyCopy_data()
    {
        QTest::addColumn<std::function<void(const QString &)>>("makeCopy");
        QTest::addColumn<bool>("equal");
        // The verify block size of ImageTransfer, used to place a change beyond the first block of
        // the data run.
        const qint64 block = qint64(ImageTransfer::verifyBlockSize);
        QTest::newRow("the same holes") << std::function<void(const QString &)>([](const QString &) {}) << true;
        QTest::newRow("zeros written where the original has holes")
            << std::function<void(const QString &)>([](const QString &copy) {
                   // Writes explicit zeros from 4096 up to 8 MiB, where the original has a hole;
                   // zeros and a hole read the same, so the copy must still count as equal.
                   writeAt(copy, 4096, QByteArray((8 << 20) - 4096, '\0'));
               })
            << true;
        QTest::newRow("a byte past the first block of a long run")
            << std::function<void(const QString &)>([block](const QString &copy) {
                   // Offset 8 MiB + block + 12345 lies past the first verify block of the run that
                   // starts at 8 MiB.
                   writeAt(copy, (qint64(8) << 20) + block + 12345, "!");
               })
            << false;
        QTest::newRow("the last byte")
            << std::function<void(const QString &)>([](const QString &copy) {
                   // Offset 64 MiB + 3 is the final byte of "tail", the last byte of the file.
                   writeAt(copy, (qint64(64) << 20) + 3, "L");
               })
            << false;
        QTest::newRow("a byte in the original's hole")
            << std::function<void(const QString &)>([](const QString &copy) { writeAt(copy, qint64(40) << 20, "x"); })
            << false;
    }
    void verifyCopy()
    {
        QFETCH(std::function<void(const QString &)>, makeCopy);
        QFETCH(bool, equal);
        // Uses only a bare TestEnvironment: ImageTransfer's static copy and verify run here
        // without any vault or manager.
        TestEnvironment environment;
        const QString original = environment.root() + QStringLiteral("/original.asif");
        const QString copy = environment.root() + QStringLiteral("/copy.asif");
        writeSparseImage(original);
        // A run of data longer than two blocks, not a whole number of them.
        writeAt(original, qint64(8) << 20, QByteArray(int(ImageTransfer::verifyBlockSize * 2 + 777), 'd'));
        ImageTransfer::copySparse(original, copy);
        makeCopy(copy);

        std::optional<VaultError> failure;
        try {
            // Mismatch shows as a thrown VaultError, not a return value; anything else thrown
            // fails the test.
            ImageTransfer::verifyCopy(original, copy);
        } catch (const VaultError &error) {
            failure = error;
        }
        // An equal copy must throw nothing, and a differing copy must throw the mismatch error
        // with exactly that description.
        QCOMPARE(!failure, equal);
        if (failure)
            QCOMPARE(failure->errorDescription(), VaultError::commandFailed(mismatchText).errorDescription());
    }

    // The state stays locking, but nothing of the vault is mounted: lock all
    // neither waits for it nor reports it, and it is no unlocked vault.
    void aVaultWhoseImageIsMovingCountsAsLocked_data()
    {
        QTest::addColumn<bool>("move");
        QTest::newRow("move") << true;
        QTest::newRow("backup") << false;
    }
    // While "Moving" is paused mid-operation it reads locking, but lock all must neither wait for
    // it nor report it, and once "Open" is locked no unlocked vault remains. A move to a folder on
    // the same file system never copies, so it is held at the attachment check; a backup is held
    // after its copy is written.
    void aVaultWhoseImageIsMovingCountsAsLocked()
    {
        QFETCH(bool, move);
        VaultFixture f;
        HeldImageCopies copies;
        // The hook captures copies by reference; copies outlives the transfer, which is awaited
        // before the test returns.
        f.customize = [&copies](VaultManager::Environment &environment) { environment.imageCopyWritten = copies.hook(); };
        f.loaded({f.record(QStringLiteral("Moving")), f.record(QStringLiteral("Open"))});
        const auto moving = f.vault(0);
        const auto open = f.vault(1);
        f.unlock(open);
        const QString folder = f.elsewhere(QStringLiteral("target"));

        // Held while it makes sure the image is not attached, or while it copies.
        std::shared_ptr<FakeDiskImages::Gate> gate;
        QCoro::Task<> transfer;
        if (move) {
            gate = f.disk->hold(QStringLiteral("attachedImage"));
            transfer = f.manager->moveImage(moving, folder);
            QTRY_VERIFY(gate->reached());
        } else {
            transfer = backUp(f.manager.get(), moving, folder);
            QTRY_VERIFY(copies.reached());
        }
        QCOMPARE(moving->state(), VaultState::locking);
        QVERIFY(f.manager->isTransferringImage(moving));
        // Still true here only because "Open" was unlocked; the moving vault does not count.
        QVERIFY(f.manager->hasUnlockedVaults());

        auto locking = f.manager->lockAll();
        QTRY_VERIFY_OPERATION(locking.isReady());
        // An empty result from lock all: the transferring vault adds no entry, and nothing else
        // failed.
        QVERIFY(QCoro::waitFor(locking).isEmpty());
        QCOMPARE(open->state(), VaultState::locked);
        QCOMPARE(moving->state(), VaultState::locking);
        QVERIFY(!f.manager->hasUnlockedVaults());

        if (gate)
            gate->release();
        // Called in both rows; in the move row no copy was ever held.
        copies.release();
        QVERIFY(!vaultFailure(std::move(transfer)));
        QCOMPARE(moving->state(), VaultState::locked);
        // The transfer flag clears once the operation ends and the state returns to locked.
        QVERIFY(!f.manager->isTransferringImage(moving));
        QCOMPARE(entries(folder), QStringList{QStringLiteral("Moving.asif")});
    }

    // The registry on disk names the image's new place before the old image
    // goes: a crash at that moment leaves the vault where the registry says.
    void aMoveRecordsTheNewPlaceBeforeTheOldGoes_data()
    {
        QTest::addColumn<bool>("acrossFileSystems");
        QTest::newRow("within a file system") << false;
        QTest::newRow("across file systems") << true;
    }
    void aMoveRecordsTheNewPlaceBeforeTheOldGoes()
    {
        QFETCH(bool, acrossFileSystems);
        VaultFixture f;
        const QString folder = acrossFileSystems ? f.environment.root() + QStringLiteral("/other-volume")
                                                 : f.elsewhere(QStringLiteral("moved"));
        std::optional<TmpfsFolder> tmpfs;
        // Short-circuits, so a tmpfs is mounted only for the across row; the optional keeps it
        // mounted until the test returns.
        if (acrossFileSystems && !tmpfs.emplace(folder).mounted())
            QSKIP("mounting a tmpfs is not permitted here");
        // What a start right before the old image goes would find.
        struct Seen {
            int calls = 0;
            bool sourceThere = false;
            QString registered;
        };
        // Shared so every copy the environment makes of the hook writes into one record the test
        // can read afterwards.
        const auto seen = std::make_shared<Seen>();
        const VaultRepository repository = f.repository();
        f.customize = [seen, repository](VaultManager::Environment &environment) {
            // Runs just before the source is removed; reading the registry through a separate
            // repository sees what a new start would find on disk.
            environment.imageSourceRemoving = [seen, repository](const QString &source) {
                ++seen->calls;
                seen->sourceThere = QFileInfo::exists(source);
                // A missing or empty registry leaves registered empty, which then fails the
                // comparison with the destination.
                if (const auto registry = repository.readRegistry(); registry && !registry->vaults.isEmpty())
                    seen->registered = registry->vaults.first().imagePath;
            };
        };
        const auto vault = lockedVault(f);
        const QString source = vault->record().imagePath;

        QVERIFY(!vaultFailure(f.manager->moveImage(vault, folder)));

        const QString destination = folder + QStringLiteral("/Safe.asif");
        QCOMPARE(seen->calls, 1);
        QVERIFY(seen->sourceThere);
        QCOMPARE(seen->registered, destination);
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(contents(destination), QByteArray("image"));
        QCOMPARE(f.storedRegistry()->vaults.first().imagePath, destination);
    }

    // The old image cannot be removed: the vault keeps it, and the registry
    // names it again; the new one stays where it was put.
    void aMoveWhoseSourceStaysKeepsTheOldPlace()
    {
        // Needs the private namespace, since the hook bind-mounts and remounts the images folder.
        if (!isolatedMounts)
            QSKIP("mounting is not permitted here");
        VaultFixture f;
        const QString images = f.imagesDirectory();
        f.customize = [images](VaultManager::Environment &environment) {
            // The image's folder turns read-only just before the old image goes.
            environment.imageSourceRemoving = [images](const QString &) {
                const QByteArray folder = QFile::encodeName(images);
                ::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr);
                ::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
            };
        };
        const auto vault = lockedVault(f);
        // Detaches the bind mount however the test ends; its return value is ignored.
        const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(images).constData(), MNT_DETACH); });
        const VaultRecord before = vault->record();
        const QString folder = f.elsewhere(QStringLiteral("moved"));

        bool failed = false;
        try {
            // The read-only failure comes out of the move as a SystemError, not a VaultError; only
            // EROFS counts as the expected failure.
            awaitTask(f.manager->moveImage(vault, folder));
        } catch (const SystemError &error) {
            failed = error.code() == EROFS;
        }
        QVERIFY(failed);
        QCOMPARE(vault->record(), before);
        QCOMPARE(f.storedRegistry()->vaults.first(), before);
        QCOMPARE(contents(before.imagePath), QByteArray("image"));
        // The new copy stays at the destination, while the vault and registry go back to the old
        // image.
        QCOMPARE(contents(folder + QStringLiteral("/Safe.asif")), QByteArray("image"));
        QCOMPARE(vault->state(), VaultState::locked);
    }

    // Temporary images that a killed creation or copy left behind go at the
    // next start, beside the vaults' images and wherever one was being made;
    // one still in use stays, and so does anything else.
    void leftoverTemporaryImagesGoAtStart()
    {
        VaultFixture f;
        const QString chosen = f.elsewhere(QStringLiteral("chosen"));
        const QString notes = f.dataDirectory() + QStringLiteral("/Temporary images");
        // Builds names like ".vault-copying-<UUID>.asif", with the UUID in upper case and without
        // braces; the sweep removes only names of this form.
        const auto temporary = [](const QString &folder, const char *kind) {
            return folder + QStringLiteral("/.vault-") + QLatin1String(kind) + QLatin1Char('-')
                + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".asif");
        };
        const QStringList left{temporary(f.imagesDirectory(), "copying"), temporary(chosen, "creating"),
                               temporary(chosen, "copying")};
        const QString inUse = temporary(chosen, "creating");
        // Not removed: one has a plain number where the UUID belongs, the other is an ordinary
        // image name.
        const QStringList others{chosen + QStringLiteral("/.vault-copying-1234.asif"),
                                 chosen + QStringLiteral("/Mine.asif")};
        for (const QString &path : left + others + QStringList{inUse})
            writeAt(path, 0, "partial");
        // Held in an optional so it can be dropped later; while the exclusive lock is held the
        // sweep must treat this image as in use and keep it.
        std::optional<UniqueFd> holder(::open(QFile::encodeName(inUse).constData(), O_RDONLY | O_CLOEXEC));
        // LOCK_NB makes the test fail at once rather than block if the file is already locked.
        QCOMPARE(::flock(holder->get(), LOCK_EX | LOCK_NB), 0);
        {
            const FileUtilities::MainThreadFileAccess settingUp;
            // Records the chosen folder under the data directory's "Temporary images" folder, so
            // the sweep at start looks there as well as beside the vaults' images.
            TemporaryImages::note(notes, chosen);
        }

        f.loaded({f.record(QStringLiteral("Safe"))});
        // Removal may happen after load returns, hence the polling; each path is named if it
        // stays.
        for (const QString &path : left)
            QTRY_VERIFY2(!QFileInfo::exists(path), qPrintable(path));
        // The in-use image and the other files are checked only after settling, so a late removal
        // would still be caught.
        f.settle();
        QVERIFY(QFileInfo::exists(inUse));
        for (const QString &path : others)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        // The folder is looked through again next time.
        QCOMPARE(entries(notes).size(), 1);

        holder.reset();
        f.manager.reset();
        // Destroying and remaking the manager stands for the next start, now with the lock
        // released.
        f.makeManager();
        QCoro::waitFor(f.manager->load());
        QTRY_VERIFY(!QFileInfo::exists(inUse));
        // With nothing left in the chosen folder, its note goes too.
        QTRY_COMPARE(entries(notes), QStringList());
        for (const QString &path : others)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    }

    // A copy holds its temporary image while it is in use: a start meanwhile
    // (another process of ours) leaves it be.
    void aCopyUnderWayKeepsItsTemporary()
    {
        VaultFixture f;
        HeldImageCopies copies;
        f.customize = [&copies](VaultManager::Environment &environment) { environment.imageCopyWritten = copies.hook(); };
        const auto vault = lockedVault(f);
        const QString folder = f.elsewhere(QStringLiteral("backups"));
        auto backup = backUp(f.manager.get(), vault, folder);
        QTRY_VERIFY(copies.reached());
        const QStringList writing = entries(folder);
        QCOMPARE(writing.size(), 1);
        // While held, the target holds only the copy under its temporary name.
        QVERIFY(TemporaryImages::isTemporaryName(writing.first()));
        {
            const FileUtilities::MainThreadFileAccess sweeping;
            // A sweep meanwhile removes nothing, because the copy still holds its temporary image
            // in use.
            QCOMPARE(TemporaryImages::sweep(f.dataDirectory() + QStringLiteral("/Temporary images"), {}), QStringList());
        }
        QCOMPARE(entries(folder), writing);
        copies.release();
        QVERIFY(!vaultFailure(std::move(backup)));
        // Once verified, the temporary image ends up under the final name, with nothing else left
        // in the folder.
        QCOMPARE(entries(folder), QStringList{QStringLiteral("Safe.asif")});
    }

    void aMoveAcrossFileSystemsWithoutRoomLeavesTheSource()
    {
        VaultFixture f;
        const QString folder = f.environment.root() + QStringLiteral("/small-volume");
        const TmpfsFolder tmpfs(folder);
        if (!tmpfs.mounted())
            QSKIP("mounting a tmpfs is not permitted here");
        const auto vault = lockedVault(f);
        const QString source = vault->record().imagePath;
        {
            // 6 MB of data do not fit the 4 MB volume.
            QFile image(source);
            QVERIFY(image.open(QIODevice::WriteOnly));
            // Real data, not holes, so the 6 MiB cannot fit the 4 MiB volume however it is copied.
            image.write(QByteArray(6 << 20, 'x'));
        }
        const VaultRecord record = vault->record();

        const auto failure = vaultFailure(f.manager->moveImage(vault, folder));
        QVERIFY(failure);
        QCOMPARE(failure->code(), VaultError::Code::insufficientSpace);
        // The source keeps its full 6 MiB; nothing was removed before the copy failed.
        QCOMPARE(QFileInfo(source).size(), qint64(6 << 20));
        QCOMPARE(entries(folder), QStringList());
        QCOMPARE(vault->record(), record);
        QCOMPARE(vault->state(), VaultState::locked);
    }

    void aCopyThatRunsOutOfSpaceRemovesItsTemporary()
    {
        // The free space read says there is room, the file system disagrees.
        TestEnvironment environment;
        const QString folder = environment.root() + QStringLiteral("/volume");
        const TmpfsFolder tmpfs(folder);
        if (!tmpfs.mounted())
            QSKIP("mounting a tmpfs is not permitted here");
        const QString source = environment.root() + QStringLiteral("/big.asif");
        QFile image(source);
        QVERIFY(image.open(QIODevice::WriteOnly));
        image.write(QByteArray(6 << 20, 'x'));
        image.close();
        // Runs ImageTransfer directly with an empty environment, so the write itself has to run
        // out of space and report it as insufficientSpace.
        const ImageTransfer transfer({});
        try {
            transfer.run(source, folder + QStringLiteral("/big.asif"), false);
            // Reached only if the copy wrongly fitted the 4 MiB volume.
            QFAIL("the copy fit");
        } catch (const VaultError &error) {
            QCOMPARE(error.code(), VaultError::Code::insufficientSpace);
        }
        // Nothing left on the volume: the partial temporary image was removed after the failed
        // write.
        QCOMPARE(entries(folder), QStringList());
    }

    void remove_data()
    {
        // States that allow removal (locked, unavailable, error) and those that refuse it
        // (unlocked, locking).
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("locked") << QStringLiteral("locked") << true;
        QTest::newRow("unavailable") << QStringLiteral("unavailable") << true;
        QTest::newRow("error") << QStringLiteral("error") << true;
        QTest::newRow("unlocked") << QStringLiteral("unlocked") << false;
        QTest::newRow("locking") << QStringLiteral("locking") << false;
    }

    void remove()
    {
        QFETCH(QString, state);
        QFETCH(bool, allowed);
        VaultFixture f;
        const VaultRecord keep = f.record(QStringLiteral("Keep"));
        // The second argument false gives a record without an image on disk, which loads as
        // unavailable.
        const VaultRecord gone = f.record(QStringLiteral("Gone"), state != QLatin1String("unavailable"));
        if (state == QLatin1String("error"))
            f.disk->attached << f.image(gone, std::nullopt);
        f.loaded({keep, gone});
        const auto vault = f.vault(1);
        std::shared_ptr<FakeDiskImages::Gate> gate;
        QCoro::Task<bool> locking;
        if (state == QLatin1String("unlocked") || state == QLatin1String("locking"))
            f.unlock(vault);
        if (state == QLatin1String("locking")) {
            // Holding detach keeps the started lock from finishing, so the vault stays locking
            // while remove runs.
            gate = f.disk->hold(QStringLiteral("detach"));
            locking = f.manager->lock(vault);
        }
        // Checks the fixture really reached the row's state; rawValue spells states with the same
        // names as the rows.
        QCOMPARE(VaultStates::rawValue(vault->state()), state);
        // Touch ID is off, and still any item goes.
        f.keychain.items.insert(KeychainService::baseQuery(vault->id()), {QString(), {1, 2}});

        const auto failure = vaultFailure(f.manager->remove(vault));
        // Released only after remove returns, so the refusal is seen while the vault is still
        // locking.
        if (gate)
            gate->release();
        if (!allowed) {
            QVERIFY(failure);
            QCOMPARE(failure->code(), VaultError::Code::requiresLocked);
            QCOMPARE(f.manager->vaults().size(), 2);
            return;
        }
        QVERIFY(!failure);
        QCOMPARE(f.manager->vaults().size(), 1);
        QCOMPARE(f.vault()->id(), keep.id);
        QCOMPARE(f.storedRegistry()->vaults, QList<VaultRecord>{keep});
        QVERIFY(f.keychain.items.isEmpty());
        // The image stays where it is, and nothing of it stays attached.
        QCOMPARE(QFileInfo::exists(gone.imagePath), state != QLatin1String("unavailable"));
        QVERIFY(f.disk->attached.isEmpty());
        // Only the error row had an attached image, and remove detaches it exactly once.
        QCOMPARE(f.disk->count(QStringLiteral("detach")), state == QLatin1String("error") ? 1 : 0);
    }

    // Once out of the list, nothing would ever detach the image.
    void anErrorVaultWhoseImageWillNotDetachStays()
    {
        VaultFixture f;
        const VaultRecord record = f.record(QStringLiteral("Stuck"));
        f.disk->attached << f.image(record, std::nullopt);
        f.loaded({record});
        const auto vault = f.vault();
        QCOMPARE(vault->state(), VaultState::error);
        f.keychain.items.insert(KeychainService::baseQuery(vault->id()), {QString(), {1, 2}});
        // Only the next detach fails, so the retry below finds detach working.
        f.disk->failNext(QStringLiteral("detach"), VaultError::busy(QStringLiteral("Disks")));

        const auto failure = vaultFailure(f.manager->remove(vault));

        QVERIFY(failure);
        QCOMPARE(*failure, VaultError::busy(QStringLiteral("Disks")));
        QCOMPARE(vault->state(), VaultState::error);
        // The detach failure becomes the vault's last error, while the record, attachment and
        // keychain item all stay.
        QCOMPARE(vault->lastError(), failure);
        QCOMPARE(f.manager->vaults(), QList<VaultManager::Vault>{vault});
        QCOMPARE(f.storedRegistry()->vaults, QList<VaultRecord>{vault->record()});
        QCOMPARE(f.disk->attached.size(), 1);
        QCOMPARE(f.keychain.items.size(), 1);
        // No operation is left marked as running, so a second remove can start.
        QVERIFY(!f.manager->isOperationInProgress(vault));

        // Tried again, the detach works and the vault goes.
        QVERIFY(!vaultFailure(f.manager->remove(vault)));
        QVERIFY(f.manager->vaults().isEmpty());
        QVERIFY(f.disk->attached.isEmpty());
    }

    // While remove waits for the keychain, a reconciliation finds the image
    // attached: the vault stays, since once out of the list it could never be
    // locked (detached) again.
    void removeRefusesAVaultFoundAttachedMeanwhile_data()
    {
        QTest::addColumn<bool>("withVolume");
        QTest::addColumn<VaultState>("found");
        QTest::newRow("mounted") << true << VaultState::unlocked;
        QTest::newRow("attached without volume") << false << VaultState::error;
    }
    void removeRefusesAVaultFoundAttachedMeanwhile()
    {
        QFETCH(bool, withVolume);
        QFETCH(VaultState, found);
        VaultFixture f;
        const auto vault = lockedVault(f);
        const VaultRecord record = vault->record();
        // Holds remove at the keychain delete so a reconciliation can run in between.
        const auto hold = f.keychain.holdNextDelete();
        auto removing = f.manager->remove(vault);
        QVERIFY(hold->reached());

        // The attachment appears only after remove has passed its first check; the reconciliation
        // turns the state to unlocked with a volume, to error without one.
        f.disk->attached << f.image(record, withVolume ? std::optional<QString>(f.elsewhere(QStringLiteral("Disks")))
                                                       : std::nullopt);
        QCoro::waitFor(f.manager->reconcile());
        QCOMPARE(vault->state(), found);
        hold->release();

        // Remove checks again after the keychain step and refuses, keeping the vault, the registry
        // and the attachment.
        const auto failure = vaultFailure(std::move(removing));
        QVERIFY(failure);
        QCOMPARE(failure->code(), VaultError::Code::requiresLocked);
        QCOMPARE(f.manager->vaults(), QList<VaultManager::Vault>{vault});
        QCOMPARE(f.storedRegistry()->vaults, QList<VaultRecord>{record});
        QCOMPARE(f.disk->attached.size(), 1);
        QCOMPARE(vault->state(), found);
    }

    void deleteMovesTheImageToTheTrash()
    {
        VaultFixture f;
        const auto vault = lockedVault(f);
        const QString image = vault->record().imagePath;
        const QByteArray original = contents(image);
        QVERIFY(!vaultFailure(f.manager->deleteVault(vault)));
        QVERIFY(!QFileInfo::exists(image));
        // The image goes into the XDG trash under the data home, with the file in files/ and its
        // .trashinfo in info/.
        const QString trashed = f.environment.dataHome() + QStringLiteral("/Trash/files/Safe.asif");
        QCOMPARE(contents(trashed), original);
        QVERIFY(QFileInfo::exists(f.environment.dataHome() + QStringLiteral("/Trash/info/Safe.asif.trashinfo")));
        QVERIFY(f.manager->vaults().isEmpty());
        QVERIFY(f.storedRegistry()->vaults.isEmpty());
    }

    void deleteMakesTheDataFolderFirst()
    {
        VaultFixture f;
        const auto vault = lockedVault(f);
        // The registry lives elsewhere for this test, so the data folder can go.
        QVERIFY(QDir(f.environment.dataHome()).removeRecursively());
        QVERIFY(!vaultFailure(f.manager->deleteVault(vault)));
        QVERIFY(QFileInfo::exists(f.environment.dataHome() + QStringLiteral("/Trash/files/Safe.asif")));
    }

    void deletingAVaultWithoutItsImage()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Lost"), false)});
        const auto vault = f.vault();
        QCOMPARE(vault->state(), VaultState::unavailable);
        f.disk->calls.clear();
        // An unavailable vault is dropped from the list without touching the disk.
        QVERIFY(!vaultFailure(f.manager->deleteVault(vault)));
        QVERIFY(f.manager->vaults().isEmpty());
        // Without an image, no trash folder is created at all.
        QVERIFY(!QFileInfo::exists(f.environment.dataHome() + QStringLiteral("/Trash")));
        QVERIFY(f.disk->calls.isEmpty());
    }

    void deleteRefuses_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("unlocked") << QStringLiteral("unlocked");
        QTest::newRow("attached outside") << QStringLiteral("attached");
        QTest::newRow("error") << QStringLiteral("error");
    }

    void deleteRefuses()
    {
        QFETCH(QString, how);
        VaultFixture f;
        const VaultRecord record = f.record(QStringLiteral("Safe"));
        // An image attached without a volume at load time puts the vault in the error state.
        if (how == QLatin1String("error"))
            f.disk->attached << f.image(record, std::nullopt);
        f.loaded({record});
        const auto vault = f.vault();
        if (how == QLatin1String("unlocked"))
            f.unlock(vault);
        if (how == QLatin1String("attached")) {
            QCOMPARE(vault->state(), VaultState::locked);
            // Attached after loading with a volume, so the state still reads locked while the
            // image is mounted elsewhere.
            f.disk->attached << f.image(record, f.elsewhere(QStringLiteral("Finder")));
        }
        const auto failure = vaultFailure(f.manager->deleteVault(vault));
        QVERIFY(failure);
        QCOMPARE(failure->code(), VaultError::Code::requiresLocked);
        // Each refusal leaves the image on disk and the vault in the list.
        QVERIFY(QFileInfo::exists(record.imagePath));
        QCOMPARE(f.manager->vaults().size(), 1);
    }

    // While delete waits for the attached images, an unlock must not start:
    // it would end with a mounted vault that left the list.
    void nothingUnlocksAVaultBeingDeleted()
    {
        VaultFixture f;
        const auto vault = lockedVault(f);
        const auto gate = f.disk->hold(QStringLiteral("attachedImage"));
        auto deleting = f.manager->deleteVault(vault);
        QTRY_VERIFY(gate->reached());
        // Unlocking during the held delete must start nothing: it records operationInProgress,
        // leaves the state locked and never calls attach.
        f.unlock(vault);
        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(vault->lastError(), VaultError(VaultError::Code::operationInProgress));
        QCOMPARE(f.disk->count(QStringLiteral("attach")), 0);
        gate->release();
        QVERIFY(!vaultFailure(std::move(deleting)));
        QVERIFY(f.manager->vaults().isEmpty());
        QVERIFY(f.disk->attached.isEmpty());
    }

    // A reconciliation that finds the image mounted meanwhile keeps the vault.
    void aVaultFoundMountedDuringDeleteStays()
    {
        VaultFixture f;
        const auto vault = lockedVault(f);
        const auto gate = f.disk->hold(QStringLiteral("attachedImage"));
        auto deleting = f.manager->deleteVault(vault);
        QTRY_VERIFY(gate->reached());
        // A mount appearing during the held delete; the reconciliation marks the vault unlocked.
        f.disk->attached << f.image(vault->record(), f.elsewhere(QStringLiteral("Finder")));
        QCoro::waitFor(f.manager->reconcile());
        QCOMPARE(vault->state(), VaultState::unlocked);
        gate->release();
        // Delete refuses with requiresLocked once it goes on, keeping both the vault and its
        // image.
        const auto failure = vaultFailure(std::move(deleting));
        QVERIFY(failure);
        QCOMPARE(failure->code(), VaultError::Code::requiresLocked);
        QCOMPARE(f.manager->vaults().size(), 1);
        QVERIFY(QFileInfo::exists(vault->record().imagePath));
    }
};

int main(int argc, char **argv)
{
    // Runs before any test, so isolatedMounts is fixed for the whole run; when it succeeds, the
    // tmpfs and bind mounts the tests make stay in this process's mount namespace.
    isolatedMounts = enterPrivateMountNamespace();
    QCoreApplication app(argc, argv);
    tst_ImageMoves test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_ImageMoves.moc"
