/*
 * Drives VaultManager's password and fingerprint unlocks against a VaultFixture whose fake disk
 * tool records every call and can be given passwords, encryption reports, attached images,
 * capacities, one-shot failures or a held call. Each test arranges the fixture, awaits the unlock
 * coroutine with QCoro::waitFor, then checks the vault's state, last error and generation, the
 * mount folder on disk, the browser and the tool calls made. The generation counts state
 * assignments, so a step of two means two moveTo calls, and a step of zero means the request ended
 * before any state change. Tests that pass a password check that its buffer was wiped, whatever
 * the outcome.
 */
#include "VaultFixture.h"

#include "model/SystemError.h"

#include <QSignalSpy>

#include <QScopeGuard>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// What a failure case arranges before the unlock.
enum class Setup {
    otherEncryptionUUID,
    notEncrypted,
    attachedWithoutVolume,
    mountFolderNotEmpty,
    mountFolderNotEmptyReadOnly,
    mountFolderMounted,
    mountsNotCreatable,
    wrongPassword,
    sandboxed,
    imageVanishes,
    systemFailure,
};
} // namespace

class tst_Unlocking : public QObject
{
    Q_OBJECT

private:
    // Gives the permission and special bits (the low twelve of st_mode), or 0 when stat fails, so
    // a missing path never matches an expected mode such as 0700.
    static mode_t modeOf(const QString &path)
    {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

private slots:
    void aSuccessfulUnlock()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Diary"))});
        const auto vault = f.vault();
        // The fake tool accepts only "right" for this image; aWrongPassword shows any other text
        // ending as incorrectPassword.
        f.disk->passwords.insert(vault->record().imagePath, "right");
        // The partial file sits in a subfolder of the volume's contents, so its absence after the
        // unlock shows that such leftovers are removed below the top level too.
        QDir().mkpath(FakeDiskImages::volumeStore(vault->record().imagePath) + QStringLiteral("/inner"));
        QFile partial(FakeDiskImages::volumeStore(vault->record().imagePath) + QStringLiteral("/inner/.vault-partial-9"));
        QVERIFY(partial.open(QIODevice::WriteOnly));
        partial.close();
        // A stale error from an earlier attempt, which a successful unlock must clear.
        vault->setLastError(VaultError(VaultError::Code::incorrectPassword));
        const qint64 generation = vault->generation();
        // Cleared so that operations() lists only the calls this unlock makes.
        f.disk->calls.clear();
        const SecretPtr password = SecretBytes::make(QStringLiteral("right"));

        QCoro::waitFor(f.manager->unlock(vault, password));

        QCOMPARE(vault->state(), VaultState::unlocked);
        QVERIFY(!vault->lastError());
        // Two state assignments on the way to unlocked.
        QCOMPARE(vault->generation(), generation + 2);
        QVERIFY(password->isEmpty());
        // No encryption UUID on record: no identity check. The image's
        // capacity is read once it is open.
        QCOMPARE(f.disk->operations(),
                 (QStringList{QStringLiteral("attachedImage"), QStringLiteral("attach"), QStringLiteral("totalBytes")}));
        const QString mountFolder = f.mountFolder(vault);
        // The attach gets the image path, the mount folder, and the typed password's bytes.
        QCOMPARE(f.disk->calls.at(1).arguments, (QStringList{vault->record().imagePath, mountFolder}));
        QCOMPARE(f.disk->calls.at(1).password, QByteArray("right"));
        // The new vault folder and the Mounts folder above it are both owner-only.
        QCOMPARE(modeOf(mountFolder), mode_t(0700));
        QCOMPARE(modeOf(f.dataDirectory() + QStringLiteral("/Mounts")), mode_t(0700));
        // The folder is named by the vault id in upper case without braces, e.g.
        // .../Mounts/1B4E28BA-2FA1-11D2-883F-0016D3CCA427.
        QCOMPARE(mountFolder, f.dataDirectory() + QStringLiteral("/Mounts/") + vault->id().toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(vault->mounted()->mountPoint, mountFolder);
        QCOMPARE(vault->mounted()->volumeUUID, QStringLiteral("VOLUME-1"));
        QCOMPARE(vault->browser()->root(), QUrl::fromLocalFile(mountFolder));
        // The unlock writes this marker file at the mounted volume's root.
        QVERIFY(QFileInfo::exists(mountFolder + QStringLiteral("/.metadata_never_index")));
        QVERIFY(!QFileInfo::exists(mountFolder + QStringLiteral("/inner/.vault-partial-9")));
        // Only "inner" is listed: the dot-named marker is not among the items, and the partial
        // file is gone.
        QCOMPARE(vault->browser()->directoryItems().size(), 1);
        // Storage figures are read once mounted and report some available space.
        QVERIFY(vault->storage() && vault->storage()->availableBytes);
    }

    // Fault: a grow whose end the application never saw (killed once the
    // tool had grown the image) left the record, and the storage figures,
    // with the capacity before it until the next grow. The unlock takes the
    // capacity the image has; one it cannot read leaves the record alone.
    void theCapacityComesFromTheImage_data()
    {
        // What the image says (none when -1), whether it can be read, and
        // the capacity recorded after the unlock.
        QTest::addColumn<qint64>("image");
        // Whether the totalBytes call succeeds.
        QTest::addColumn<bool>("readable");
        QTest::addColumn<qint64>("recorded");
        // 1 GiB, the capacity the fixture's record starts with, as the test checks first.
        const qint64 before = 1 << 30;
        // The image says 3 GiB while the record says 1 GiB; the record takes 3 GiB.
        QTest::newRow("grown unseen") << 3 * before << true << 3 * before;
        QTest::newRow("as recorded") << before << true << before;
        // -1 leaves the fake tool's own total unset, and the record keeps 1 GiB.
        QTest::newRow("not said") << qint64(-1) << true << before;
        // The image holds 3 GiB but the read fails, so the record stays at 1 GiB.
        QTest::newRow("not readable") << 3 * before << false << before;
    }

    void theCapacityComesFromTheImage()
    {
        QFETCH(qint64, image);
        QFETCH(bool, readable);
        QFETCH(qint64, recorded);
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Diary"))});
        const auto vault = f.vault();
        QCOMPARE(vault->record().capacityBytes, qint64(1) << 30);
        // Only a value of zero or more is handed to the fake; -1 leaves it as it was.
        if (image >= 0)
            f.disk->total = image;
        // Only the next totalBytes call fails; the unlock still ends unlocked with no error, so a
        // failed capacity read is not fatal.
        if (!readable)
            f.disk->failNext(QStringLiteral("totalBytes"), VaultError::commandFailed(QStringLiteral("unreadable")));

        f.unlock(vault);
        QCOMPARE(vault->state(), VaultState::unlocked);
        QVERIFY(!vault->lastError());
        // The vault's record, its storage figures and the registry saved to disk must all carry
        // the same capacity.
        QCOMPARE(vault->record().capacityBytes, recorded);
        QVERIFY(vault->storage());
        QCOMPARE(vault->storage()->virtualCapacity, recorded);
        const auto stored = f.storedRegistry();
        QVERIFY(stored && stored->vaults.size() == 1);
        QCOMPARE(stored->vaults.constFirst().capacityBytes, recorded);
    }

    // An attach that repaired the volume is told once, when the unlock is
    // done, with whether the repair left items in "lost+found"; a later
    // unlock of the same, now sound, volume says nothing.
    void aRepairedVolumeIsToldOnce_data()
    {
        QTest::addColumn<bool>("repaired");
        QTest::addColumn<bool>("recovered");
        QTest::newRow("not repaired") << false << false;
        QTest::newRow("repaired") << true << false;
        QTest::newRow("repaired, items recovered") << true << true;
    }

    void aRepairedVolumeIsToldOnce()
    {
        QFETCH(bool, repaired);
        QFETCH(bool, recovered);
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Diary"))});
        const auto vault = f.vault();
        const QString imagePath = vault->record().imagePath;
        // lost+found exists in every row, so the flag sent with the signal must depend on items in
        // it, not on the folder being there.
        QVERIFY(QDir().mkpath(FakeDiskImages::volumeStore(imagePath) + QStringLiteral("/lost+found")));
        if (recovered) {
            // One recovered item; the row without it leaves lost+found empty.
            QFile item(FakeDiskImages::volumeStore(imagePath) + QStringLiteral("/lost+found/#12"));
            QVERIFY(item.open(QIODevice::WriteOnly));
        }
        // Marks this image as one the fake's attach repairs.
        if (repaired)
            f.disk->repairing.insert(imagePath);
        QSignalSpy told(f.manager.get(), &VaultManager::volumeRepaired);

        f.unlock(vault);
        // One signal for a repair, none otherwise; its arguments are the vault and whether items
        // were recovered.
        QCOMPARE(told.count(), repaired ? 1 : 0);
        if (repaired) {
            QCOMPARE(told.first().at(0).value<VaultManager::Vault>(), vault);
            QCOMPARE(told.first().at(1).toBool(), recovered);
            // Told when the vault is open to look.
            QCOMPARE(vault->state(), VaultState::unlocked);
        }

        // Lock and unlock again: the count stays where the first unlock left it.
        QVERIFY(QCoro::waitFor(f.manager->lock(vault)));
        f.unlock(vault);
        QCOMPARE(vault->state(), VaultState::unlocked);
        QCOMPARE(told.count(), repaired ? 1 : 0);
    }

    void aWrongPassword()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Diary"))});
        const auto vault = f.vault();
        f.disk->passwords.insert(vault->record().imagePath, "right");
        const qint64 generation = vault->generation();
        const SecretPtr password = SecretBytes::make(QStringLiteral("wrong"));

        // No successful unlock came before, so the mount folder checked below is one this attempt
        // made.
        QCoro::waitFor(f.manager->unlock(vault, password));

        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(vault->lastError(), VaultError(VaultError::Code::incorrectPassword));
        // A failed attempt still costs two state assignments, as a successful one does.
        QCOMPARE(vault->generation(), generation + 2);
        // The mount folder this attempt made is removed again.
        QVERIFY(!QFileInfo::exists(f.mountFolder(vault)));
        QVERIFY(password->isEmpty());
        QVERIFY(!vault->browser());
    }

    void failures_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<VaultState>("state");
        QTest::addColumn<VaultError>("error");
        // How many state assignments the failed unlock makes.
        QTest::addColumn<int>("generationStep");

        // The text for an image whose encryption UUID differs from the one on record.
        const QString different = QStringLiteral("The file at this location is a different disk image than the one originally added.");
        QTest::newRow("another encryption UUID") << Setup::otherEncryptionUUID << VaultState::locked
                                                 << VaultError::unsupportedImage(different) << 2;
        QTest::newRow("not encrypted") << Setup::notEncrypted << VaultState::locked
                                       << VaultError(VaultError::Code::notEncrypted) << 2;
        QTest::newRow("attached without a volume") << Setup::attachedWithoutVolume << VaultState::locked
                                                   << VaultError(VaultError::Code::attachedButNotMounted) << 2;
        // The folder is named: what lies in it was written below a lost mount.
        QTest::newRow("mount folder not empty")
            << Setup::mountFolderNotEmpty << VaultState::locked
            << VaultError::commandFailed(
                   QStringLiteral("The vault’s mount location “\u2068%1\u2069” isn’t empty. Move the items in it elsewhere, then try again."))
            << 2;
        // Left read-only by a volume server that was killed, written by root's
        // programs since: the user's own folder is made writable, so that the
        // user can do what the text says.
        QTest::newRow("mount folder not empty and read-only")
            << Setup::mountFolderNotEmptyReadOnly << VaultState::locked
            << VaultError::commandFailed(
                   QStringLiteral("The vault’s mount location “\u2068%1\u2069” isn’t empty. Move the items in it elsewhere, then try again."))
            << 2;
        // An existing folder that the fixture reports as already a mount point.
        QTest::newRow("mount folder is a mount point") << Setup::mountFolderMounted << VaultState::locked
                                                       << VaultError(VaultError::Code::mountPointInUse) << 2;
        // A regular file where the Mounts folder belongs gives ENOTDIR, described in the system's
        // words.
        QTest::newRow("Mounts cannot be made") << Setup::mountsNotCreatable << VaultState::locked
                                               << VaultError::commandFailed(SystemError::describe(ENOTDIR)) << 2;
        QTest::newRow("wrong password") << Setup::wrongPassword << VaultState::locked
                                        << VaultError(VaultError::Code::incorrectPassword) << 2;
        QTest::newRow("sandboxed") << Setup::sandboxed << VaultState::locked
                                   << VaultError(VaultError::Code::sandboxUnsupported) << 2;
        // The only row ending unavailable, and the only one with three state assignments.
        QTest::newRow("tool reports the image missing") << Setup::imageVanishes << VaultState::unavailable
                                                        << VaultError(VaultError::Code::imageMissing) << 3;
        // An EIO from the tool's first query becomes commandFailed with the system's text for EIO.
        QTest::newRow("not one of ours") << Setup::systemFailure << VaultState::locked
                                         << VaultError::commandFailed(SystemError::describe(EIO)) << 2;
    }

    void failures()
    {
        QFETCH(Setup, setup);
        QFETCH(VaultState, state);
        QFETCH(VaultError, error);
        QFETCH(int, generationStep);

        VaultFixture f;
        VaultRecord record = f.record(QStringLiteral("Failing"));
        // With an encryption UUID on record, the unlock checks the image's identity, unlike
        // aSuccessfulUnlock.
        record.encryptionUUID = QStringLiteral("UUID-A");
        f.loaded({record});
        const auto vault = f.vault();
        const QString imagePath = vault->record().imagePath;
        const QString mountFolder = f.mountFolder(vault);
        QString leftover;

        switch (setup) {
        case Setup::otherEncryptionUUID:
            // The image reports a different UUID.
            f.disk->encryption.insert(imagePath, {true, QStringLiteral("UUID-B")});
            break;
        case Setup::notEncrypted:
            // The image reports no encryption at all.
            f.disk->encryption.insert(imagePath, {false, std::nullopt});
            break;
        case Setup::attachedWithoutVolume:
            // The image is listed as attached already, but with no mount point.
            f.disk->attached = {f.image(vault->record(), std::nullopt)};
            break;
        case Setup::mountFolderNotEmpty:
            QDir().mkpath(mountFolder);
            leftover = mountFolder + QStringLiteral("/left.txt");
            QVERIFY(QFile(leftover).open(QIODevice::WriteOnly));
            break;
        case Setup::mountFolderNotEmptyReadOnly:
            QDir().mkpath(mountFolder);
            leftover = mountFolder + QStringLiteral("/left.txt");
            QVERIFY(QFile(leftover).open(QIODevice::WriteOnly));
            // Owner read and search only, so the user cannot move the leftover until the mode is
            // restored.
            QCOMPARE(::chmod(QFile::encodeName(mountFolder).constData(), 0500), 0);
            break;
        case Setup::mountFolderMounted:
            QDir().mkpath(mountFolder);
            // An existing empty folder that the fixture reports as a mount point.
            f.mountPoints.insert(mountFolder);
            break;
        case Setup::mountsNotCreatable:
            // Makes a regular file named Mounts, so the folder cannot be created there.
            QVERIFY(QFile(f.dataDirectory() + QStringLiteral("/Mounts")).open(QIODevice::WriteOnly));
            break;
        case Setup::wrongPassword:
            f.disk->passwords.insert(imagePath, "right");
            break;
        case Setup::sandboxed:
            // Only the next attach fails, with the given error.
            f.disk->failNext(QStringLiteral("attach"), VaultError(VaultError::Code::sandboxUnsupported));
            break;
        case Setup::imageVanishes:
            f.disk->failNext(QStringLiteral("attach"), VaultError(VaultError::Code::imageMissing));
            break;
        case Setup::systemFailure:
            // Fails the first tool call the unlock makes.
            f.disk->failNext(QStringLiteral("attachedImage"), SystemError(EIO));
            break;
        }
        const qint64 generation = vault->generation();
        const SecretPtr password = SecretBytes::make(QStringLiteral("typed"));

        QCoro::waitFor(f.manager->unlock(vault, password));

        QCOMPARE(vault->state(), state);
        // Rows whose text holds %1 get the mount folder here, since its path is only known once
        // the fixture exists.
        if (error.text() && error.text()->contains(QLatin1String("%1")))
            error = VaultError::commandFailed(error.text()->arg(mountFolder));
        QCOMPARE(vault->lastError(), error);
        QCOMPARE(vault->generation(), generation + generationStep);
        QVERIFY(password->isEmpty());
        QVERIFY(!vault->browser());
        QCOMPARE(vault->mounted(), std::nullopt);
        // Only a folder this unlock made is removed; one that was there stays as it was.
        const bool folderWasThere = setup == Setup::mountFolderNotEmpty || setup == Setup::mountFolderNotEmptyReadOnly
                                    || setup == Setup::mountFolderMounted;
        // A folder made by this unlock is gone; one arranged beforehand still exists.
        QCOMPARE(QFileInfo::exists(mountFolder), folderWasThere);
        if (!leftover.isEmpty())
            QVERIFY(QFileInfo::exists(leftover));
        // The read-only folder is back at 0700, so its owner can empty it.
        if (setup == Setup::mountFolderNotEmptyReadOnly)
            QCOMPARE(modeOf(mountFolder), mode_t(0700));
    }

    // A mount folder holding items that the user's account cannot change
    // (made immutable by root, here): the text says who can move them.
    void aMountFolderTheUserCannotChange()
    {
        // Only root can set the immutable flag on a folder.
        if (::geteuid() != 0)
            QSKIP("only root makes a folder that its owner cannot change");
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Held"))});
        const auto vault = f.vault();
        const QString mountFolder = f.mountFolder(vault);
        QVERIFY(QDir().mkpath(mountFolder));
        QVERIFY(QFile(mountFolder + QStringLiteral("/left.txt")).open(QIODevice::WriteOnly));
        QCOMPARE(::chmod(QFile::encodeName(mountFolder).constData(), 0500), 0);
        // A descriptor on the folder itself, which the flag ioctls need.
        const int folder = ::open(QFile::encodeName(mountFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(folder >= 0);
        // Clears the immutable flag and closes the descriptor on every exit, including the skips
        // below, so that the folder can be deleted afterwards.
        const auto released = qScopeGuard([folder] {
            int flags = 0;
            ::ioctl(folder, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(folder, FS_IOC_SETFLAGS, &flags);
            ::close(folder);
        });
        int flags = 0;
        // Some file systems reject the flag ioctls; the test then has nothing to check.
        if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0)
            QSKIP("the temporary folder's file system keeps no immutable flag");
        flags |= FS_IMMUTABLE_FL;
        if (::ioctl(folder, FS_IOC_SETFLAGS, &flags) != 0)
            QSKIP("the temporary folder's file system keeps no immutable flag");

        QCoro::waitFor(f.manager->unlock(vault, SecretBytes::make(QStringLiteral("typed"))));

        QCOMPARE(vault->state(), VaultState::locked);
        // Unlike the other non-empty texts, this one asks an administrator to move the items.
        QCOMPARE(vault->lastError(),
                 VaultError::commandFailed(QStringLiteral("The vault’s mount location “\u2068%1\u2069” isn’t empty, and your "
                                                          "account can’t change it. Ask an administrator to move the items in "
                                                          "it elsewhere, then try again.")
                                               .arg(mountFolder)));
        QVERIFY(QFileInfo::exists(mountFolder + QStringLiteral("/left.txt")));
    }

    void aMissingImageAtTheStart()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Gone"))});
        const auto vault = f.vault();
        // The image file is gone before the unlock starts.
        QVERIFY(QFile::remove(vault->record().imagePath));
        const qint64 generation = vault->generation();
        f.disk->calls.clear();
        const SecretPtr password = SecretBytes::make(QStringLiteral("pw"));

        QCoro::waitFor(f.manager->unlock(vault, password));

        QCOMPARE(vault->state(), VaultState::unavailable);
        QCOMPARE(vault->lastError(), VaultError(VaultError::Code::imageMissing));
        // A single assignment, straight to unavailable.
        QCOMPARE(vault->generation(), generation + 1);
        // No tool call: the missing file is found before the tool is asked anything.
        QVERIFY(f.disk->calls.isEmpty());
        QVERIFY(password->isEmpty());
    }

    void anUnavailableVaultWhoseImageIsBackUnlocks()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Back"))});
        const auto vault = f.vault();
        // The image file still exists; only the vault's state and error say it is missing.
        vault->moveTo(VaultState::unavailable);
        vault->setLastError(VaultError(VaultError::Code::imageMissing));
        f.unlock(vault);
        QCOMPARE(vault->state(), VaultState::unlocked);
        // A successful unlock clears the imageMissing error.
        QVERIFY(!vault->lastError());
    }

    void onlyLockedErrorOrUnavailableVaultsUnlock_data()
    {
        QTest::addColumn<VaultState>("state");
        // One row for each state, named by its raw value, in which a vault is busy or already
        // open.
        for (VaultState state : {VaultState::creating, VaultState::unlocking, VaultState::unlocked, VaultState::locking})
            QTest::newRow(qPrintable(VaultStates::rawValue(state))) << state;
    }
    void onlyLockedErrorOrUnavailableVaultsUnlock()
    {
        QFETCH(VaultState, state);
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Busy"))});
        const auto vault = f.vault();
        vault->moveTo(state);
        // A marker error that must survive the refused unlock.
        vault->setLastError(VaultError(VaultError::Code::stillAttached));
        const qint64 generation = vault->generation();
        f.disk->calls.clear();
        const SecretPtr password = SecretBytes::make(QStringLiteral("pw"));

        QCoro::waitFor(f.manager->unlock(vault, password));

        // Nothing changes and the tool is never called, yet the password is still wiped.
        QCOMPARE(vault->state(), state);
        QCOMPARE(vault->lastError(), VaultError(VaultError::Code::stillAttached));
        QCOMPARE(vault->generation(), generation);
        QVERIFY(f.disk->calls.isEmpty());
        QVERIFY(password->isEmpty());
    }

    void theIdentityCheck()
    {
        VaultFixture f;
        VaultRecord record = f.record(QStringLiteral("Checked"));
        record.encryptionUUID = QStringLiteral("UUID-A");
        f.loaded({record});
        const auto vault = f.vault();

        // A report without a UUID passes; so does the same text.
        QVERIFY(QCoro::waitFor(f.manager->verifyImageIdentity(vault)));
        f.disk->encryption.insert(record.imagePath, {true, QStringLiteral("UUID-A")});
        QVERIFY(QCoro::waitFor(f.manager->verifyImageIdentity(vault)));
        // No case folding.
        f.disk->encryption.insert(record.imagePath, {true, QStringLiteral("uuid-a")});
        // The comparison is exact: a UUID that differs only in case fails.
        QVERIFY(!QCoro::waitFor(f.manager->verifyImageIdentity(vault)));
    }

    void anImageAlreadyMountedIsAdopted()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Opened"))});
        const auto vault = f.vault();
        // A mount point outside the Mounts folder.
        const QString there = f.elsewhere(QStringLiteral("Finder"));
        // The fake lists the image as already attached there.
        f.disk->attached = {f.image(vault->record(), there)};
        f.disk->passwords.insert(vault->record().imagePath, "right");
        // This password would not match, but no attach happens, so it is never tried.
        const SecretPtr password = SecretBytes::make(QStringLiteral("anything"));

        QCoro::waitFor(f.manager->unlock(vault, password));

        QCOMPARE(vault->state(), VaultState::unlocked);
        QCOMPARE(vault->browser()->root(), QUrl::fromLocalFile(there));
        // The vault takes the existing mount: no attach, no folder under Mounts, yet the marker
        // file is still written at its root.
        QCOMPARE(f.disk->count(QStringLiteral("attach")), 0);
        QVERIFY(!QFileInfo::exists(f.mountFolder(vault)));
        QVERIFY(QFileInfo::exists(there + QStringLiteral("/.metadata_never_index")));
        QVERIFY(password->isEmpty());
    }

    void anEmptyLeftoverMountFolderIsReused()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Reused"))});
        const auto vault = f.vault();
        const QString folder = f.mountFolder(vault);
        QVERIFY(QDir().mkpath(folder));
        // 0750, so that the check below shows whether the unlock changes the mode of a folder it
        // did not make.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                  | QFile::ExeGroup));

        f.unlock(vault);

        QCOMPARE(vault->state(), VaultState::unlocked);
        // The last attach is given the leftover folder as its mount point.
        QCOMPARE(f.disk->calls.at(f.disk->operations().lastIndexOf(QStringLiteral("attach"))).arguments.at(1), folder);
        // The leftover's mode stays 0750; only a folder the unlock makes is set to 0700.
        QCOMPARE(modeOf(folder), mode_t(0750));
    }

    void touchIDUnlocksWithTheKeptPassword()
    {
        VaultFixture f;
        VaultRecord record = f.record(QStringLiteral("Finger"));
        record.touchIDEnabled = true;
        f.loaded({record});
        const auto vault = f.vault();
        f.disk->passwords.insert(record.imagePath, "kept");
        // Saves "kept" in the fake keychain under the vault's id, as the fingerprint path reads
        // it.
        QCoro::waitFor(KeychainService(f.keychain, f.biometry).save(SecretBytes::make(QStringLiteral("kept")), record.id));

        QCoro::waitFor(f.manager->unlockWithTouchID(vault));

        QCOMPARE(vault->state(), VaultState::unlocked);
        // One prompt, its reason naming the vault between Unicode isolation marks.
        QCOMPARE(f.biometry.reasons, QStringList{QStringLiteral("unlock “\u2068Finger\u2069”")});
        const auto &attach = f.disk->calls.at(f.disk->operations().lastIndexOf(QStringLiteral("attach")));
        QCOMPARE(attach.password, QByteArray("kept"));
        // The password read from the keychain was wiped once used.
        QVERIFY(attach.holder->isEmpty());
    }

    void touchIDCancelledChangesNothing()
    {
        VaultFixture f;
        VaultRecord record = f.record(QStringLiteral("Finger"));
        record.touchIDEnabled = true;
        f.loaded({record});
        const auto vault = f.vault();
        vault->moveTo(VaultState::error);
        vault->setLastError(VaultError(VaultError::Code::attachedButNotMounted));
        // The next biometric check reports a cancel.
        f.biometry.verification = {Biometry::Verification::cancelled, {}};
        const qint64 generation = vault->generation();
        f.disk->calls.clear();

        QCoro::waitFor(f.manager->unlockWithTouchID(vault));

        // State, error and generation are as before, no tool call is made, and the one prompt was
        // shown.
        QCOMPARE(vault->state(), VaultState::error);
        QCOMPARE(vault->lastError(), VaultError(VaultError::Code::attachedButNotMounted));
        QCOMPARE(vault->generation(), generation);
        QVERIFY(f.disk->calls.isEmpty());
        QCOMPARE(f.biometry.reasons.size(), 1);
    }

    void touchIDWithAStalePassword()
    {
        VaultFixture f;
        VaultRecord record = f.record(QStringLiteral("Finger"));
        record.touchIDEnabled = true;
        f.loaded({record});
        const auto vault = f.vault();
        f.disk->passwords.insert(record.imagePath, "new");
        // The stored password no longer matches the one the fake image now takes.
        QCoro::waitFor(KeychainService(f.keychain, f.biometry).save(SecretBytes::make(QStringLiteral("old")), record.id));

        QCoro::waitFor(f.manager->unlockWithTouchID(vault));

        // The attach fails, and the vault ends locked with an error asking for the password
        // instead of incorrectPassword.
        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(vault->lastError(),
                 VaultError::touchIDUnavailable(
                     QStringLiteral("The password saved for fingerprint unlock no longer works. Enter your password to unlock.")));
        QVERIFY(!QFileInfo::exists(f.mountFolder(vault)));
    }

    void touchIDKeychainFailure()
    {
        VaultFixture f;
        VaultRecord record = f.record(QStringLiteral("Finger"));
        record.touchIDEnabled = true;
        f.loaded({record});
        const auto vault = f.vault();
        // Only the next keychain read fails, with this status and text.
        f.keychain.failNextRead = KeychainResult{KeychainStatus::keyringFailure, QStringLiteral("The keyring is locked."), {}};
        const qint64 generation = vault->generation();

        QCoro::waitFor(f.manager->unlockWithTouchID(vault));

        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(vault->lastError(), VaultError::keychain(QStringLiteral("The keyring is locked.")));
        // The keychain failure ends the unlock before any state assignment.
        QCOMPARE(vault->generation(), generation);
    }

    void touchIDIsNotOffered_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<VaultState>("state");
        // The fingerprint unlock is refused when switched off for the vault, when the image is
        // gone, or when already unlocked.
        QTest::newRow("switched off") << false << VaultState::locked;
        QTest::newRow("unavailable") << true << VaultState::unavailable;
        QTest::newRow("unlocked") << true << VaultState::unlocked;
    }
    void touchIDIsNotOffered()
    {
        QFETCH(bool, enabled);
        QFETCH(VaultState, state);
        VaultFixture f;
        VaultRecord record = f.record(QStringLiteral("Finger"));
        record.touchIDEnabled = enabled;
        f.loaded({record});
        f.vault()->moveTo(state);
        const qint64 generation = f.vault()->generation();

        QCoro::waitFor(f.manager->unlockWithTouchID(f.vault()));

        // Neither a prompt nor a keychain call is made, and state and generation are untouched.
        QVERIFY(f.biometry.reasons.isEmpty());
        QVERIFY(f.keychain.calls.isEmpty());
        QCOMPARE(f.vault()->state(), state);
        QCOMPARE(f.vault()->generation(), generation);
    }

    void aFailedUnlockOfAnImageWithoutVolumeIsReconciled()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Half"))});
        const auto vault = f.vault();
        // The image is listed as attached with no mount point, so the unlock fails as in the
        // failures row.
        f.disk->attached = {f.image(vault->record(), std::nullopt)};
        f.unlock(vault);
        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(vault->lastError(), VaultError(VaultError::Code::attachedButNotMounted));
        // Locked like this, a lock answers at once and detaches nothing: the
        // reconciliation that follows puts the vault where a lock detaches it.
        QVERIFY(QCoro::waitFor(f.manager->lock(vault)));
        QCOMPARE(f.disk->count(QStringLiteral("detach")), 0);

        // Advances the fixture's manual clock by the delay; QTRY_COMPARE spins the event loop
        // until the reconciliation has run.
        f.clock.advance(VaultManager::reconcileDelay);
        QTRY_COMPARE(vault->state(), VaultState::error);
        QCOMPARE(vault->lastError(), VaultError(VaultError::Code::attachedButNotMounted));

        // Now in the error state, the lock detaches the image and ends locked.
        QVERIFY(QCoro::waitFor(f.manager->lock(vault)));
        QCOMPARE(vault->state(), VaultState::locked);
        QVERIFY(f.disk->attached.isEmpty());
    }

    // A view (or a Touch ID prompt) can still hold a vault that was removed:
    // mounted then, it could never be locked again.
    void aRemovedVaultIsNotUnlocked_data()
    {
        QTest::addColumn<bool>("touchID");
        QTest::newRow("password") << false;
        QTest::newRow("Touch ID") << true;
    }
    void aRemovedVaultIsNotUnlocked()
    {
        QFETCH(bool, touchID);
        VaultFixture f;
        VaultRecord record = f.record(QStringLiteral("Gone"));
        record.touchIDEnabled = touchID;
        f.loaded({record});
        const auto vault = f.vault();
        // Removes the vault from the manager while this test keeps its pointer.
        QCoro::waitFor(f.manager->remove(vault));
        QVERIFY(f.manager->vaults().isEmpty());
        // The password is still readable, as when the prompt was up during the removal.
        QCoro::waitFor(KeychainService(f.keychain, f.biometry).save(SecretBytes::make(QStringLiteral("kept")), record.id));
        f.disk->calls.clear();
        const SecretPtr password = SecretBytes::make(QStringLiteral("pw"));

        // Either path must leave the vault locked, with no attach and nothing mounted.
        if (touchID) {
            QCoro::waitFor(f.manager->unlockWithTouchID(vault));
        } else {
            QCoro::waitFor(f.manager->unlock(vault, password));
            QVERIFY(password->isEmpty());
        }

        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(f.disk->count(QStringLiteral("attach")), 0);
        QVERIFY(!vault->mounted());
    }

    void anUnlockOutlivingItsManagerStillWipesThePassword()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Quit"))});
        // The next attach waits at this hold until released.
        const auto attaching = f.disk->hold(QStringLiteral("attach"));
        const SecretPtr password = SecretBytes::make(QStringLiteral("pw"));
        {
            // Leaving the block drops the task without awaiting it; the unlock keeps running,
            // parked in the held attach.
            auto unlocking = f.manager->unlock(f.vault(), password);
            QTRY_VERIFY(attaching->reached());
        }
        // The unlock still holds the password while the attach waits.
        QVERIFY(!password->isEmpty());
        // The manager goes while the attach is held open; once it returns the
        // unlock finds the manager gone and ends, wiping what it held.
        f.manager.reset();
        attaching->release();
        // QTRY_VERIFY spins the event loop until the resumed unlock has wiped it.
        QTRY_VERIFY(password->isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_Unlocking)
#include "tst_Unlocking.moc"
