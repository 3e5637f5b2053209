// One road through the real stand-in tools: create an image, register it,
// unlock, import a file through the browser, lock, unlock again and find it.
// Needs FUSE and the storage tools; reports itself skipped without them.

#include "support/OperationWait.h"
#include "support/RecordingWorkspace.h"
#include "support/TestEnvironment.h"
#include "tools/ToolHarness.h"

#include "platform/InMemoryKeychain.h"
#include "platform/MountPoint.h"
#include "platform/ScriptedBiometry.h"
#include "services/DiskImageService.h"
#include "model/FileUtilities.h"
#include "vaults/VaultManager.h"

#include <QtTest>

#include <QCoro/QCoroTask>

class tst_VaultEndToEnd : public QObject
{
    Q_OBJECT

private:
    // The names of the entries in the browser's current directory listing.
    static QStringList names(const std::shared_ptr<FileBrowserManager> &browser)
    {
        QStringList found;
        for (const FileItem &item : browser->directoryItems())
            found << item.name;
        return found;
    }

private slots:
    void createUnlockImportLockAndFindAgain()
    {
        // A non-empty reason, such as the absence of FUSE, skips the whole test instead of failing
        // it.
        const QString unavailable = ToolHarness::unavailableReason();
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
        for (const QString &tool : {QStringLiteral("diskutil"), QStringLiteral("hdiutil")}) {
            if (!QFileInfo::exists(ToolHarness::toolPath(tool)))
                QSKIP("the stand-in disk image tools are not built");
        }

        TestEnvironment environment;
        ToolHarness tools;
        RecordingWorkspace workspace;
        InMemoryKeychain keychain;
        ScriptedBiometry biometry;
        const auto disk = std::make_shared<DiskImageService>(tools.runner(), false);
        const QString imagePath = tools.file(QStringLiteral("Journal.asif"));

        // 64 << 20 is 67,108,864 bytes, a 64 MiB image.
        QCoro::waitFor(disk->create(imagePath, 64 << 20, QStringLiteral("Journal"),
                                    SecretBytes::make(QStringLiteral("correct horse"))));
        QVERIFY(QFileInfo::exists(imagePath));
        const DiskImages::EncryptionInfo encryption = QCoro::waitFor(disk->encryptionInfo(imagePath));
        QVERIFY(encryption.encrypted);

        // The record is built by hand and written through the repository so that load finds it as
        // it would on a normal start.
        VaultRecord record;
        record.id = QUuid::createUuid();
        record.name = QStringLiteral("Journal");
        record.symbol = QStringLiteral("book");
        record.imagePath = imagePath;
        record.capacityBytes = 64 << 20;
        record.createdAt = QDateTime::currentDateTimeUtc();
        record.encryptionUUID = encryption.uuid;
        // The same repository serves both this setup write and the manager.
        const VaultRepository repository(environment.dataHome() + QStringLiteral("/Vault"));
        VaultRepository::RegistryFile registry;
        registry.vaults = {record};
        const FileUtilities::MainThreadFileAccess settingUp;
        repository.write(registry, repository.registryPath());

        VaultManager::Environment env;
        env.keychain = KeychainService(keychain, biometry);
        env.browser.workspace = &workspace;
        VaultManager manager(repository, disk, env);
        QCoro::waitFor(manager.load());
        QCOMPARE(manager.vaults().size(), 1);
        const auto vault = manager.vaults().at(0);
        QCOMPARE(vault->state(), VaultState::locked);
        const QString mountFolder = manager.mountFolder(vault->id());

        // A wrong password leaves the vault locked with incorrectPassword and must leave no mount
        // folder behind.
        QCoro::waitFor(manager.unlock(vault, SecretBytes::make(QStringLiteral("wrong horse"))));
        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(vault->lastError(), VaultError(VaultError::Code::incorrectPassword));
        QVERIFY(!QFileInfo::exists(mountFolder));

        QCoro::waitFor(manager.unlock(vault, SecretBytes::make(QStringLiteral("correct horse"))));
        QCOMPARE(vault->state(), VaultState::unlocked);
        QVERIFY(!vault->lastError());
        QVERIFY(isMountPoint(mountFolder));
        // The mount carries a marker file that keeps it from being indexed, and the storage
        // figures are filled in once it is unlocked.
        QVERIFY(QFileInfo::exists(mountFolder + QStringLiteral("/.metadata_never_index")));
        QVERIFY(vault->storage() && vault->storage()->availableBytes && vault->storage()->physicalBytes);

        const QString outside = tools.file(QStringLiteral("letter.txt"));
        QFile letter(outside);
        QVERIFY(letter.open(QIODevice::WriteOnly));
        letter.write("Dear diary");
        letter.close();
        // QTRY_VERIFY_OPERATION waits for the file to appear and for the browser's operation list
        // to drain, so the lock below never races the copy.
        vault->browser()->importItems({QUrl::fromLocalFile(outside)}, std::nullopt, false);
        QTRY_VERIFY_OPERATION(names(vault->browser()).contains(QStringLiteral("letter.txt")));
        QTRY_VERIFY_OPERATION(vault->browser()->operations().isEmpty());

        QVERIFY(QCoro::waitFor(manager.lock(vault)));
        QCOMPARE(vault->state(), VaultState::locked);
        // Locking drops the browser, removes the mount folder and detaches every image.
        QVERIFY(!vault->browser());
        QVERIFY(!QFileInfo::exists(mountFolder));
        QVERIFY(QCoro::waitFor(disk->attachedImages()).isEmpty());

        QCoro::waitFor(manager.unlock(vault, SecretBytes::make(QStringLiteral("correct horse"))));
        QCOMPARE(vault->state(), VaultState::unlocked);
        // A fresh unlock must show the imported file with the contents written before the lock.
        QTRY_VERIFY_OPERATION(names(vault->browser()).contains(QStringLiteral("letter.txt")));
        QFile found(mountFolder + QStringLiteral("/letter.txt"));
        QVERIFY(found.open(QIODevice::ReadOnly));
        QCOMPARE(found.readAll(), QByteArray("Dear diary"));
        found.close();

        QVERIFY(QCoro::waitFor(manager.lock(vault)));
        QVERIFY(!isMountPoint(mountFolder));
    }
};

QTEST_GUILESS_MAIN(tst_VaultEndToEnd)
#include "tst_VaultEndToEnd.moc"
