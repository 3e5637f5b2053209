#pragma once

// Shared by the vault manager's tests: a manager on a data folder of the
// test's own, with a scripted disk image service, an in-memory keychain whose
// deletions can be held, a scripted fingerprint reader, scripted bookmarks, a
// hand-driven clock and a mount table the test fills.

#include "FakeDiskImages.h"
#include "HeldWork.h"

#include "support/ManualClock.h"
#include "support/RecordingWorkspace.h"
#include "support/TestEnvironment.h"

#include "model/FileUtilities.h"
#include "platform/InMemoryKeychain.h"
#include "platform/ScriptedBiometry.h"
#include "platform/ScriptedBookmarks.h"
#include "vaults/VaultManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

struct VaultFixture {
    TestEnvironment environment;
    ManualClock clock;
    RecordingWorkspace workspace;
    HeldKeychain keychain;
    ScriptedBiometry biometry;
    ScriptedBookmarks bookmarks;
    Bookmarks *bookmarkLayer = &bookmarks;
    std::shared_ptr<FakeDiskImages> disk = std::make_shared<FakeDiskImages>();
    // Folders the mount table reports as mount points.
    QSet<QString> mountPoints;
    // What every volume reports; none: the real figures of the folder.
    std::optional<StorageProbe::VolumeSpace> volumeSpace;
    // Last changes to the manager's environment, made by the test.
    std::function<void(VaultManager::Environment &)> customize;
    std::unique_ptr<VaultManager> manager;

    VaultFixture() { QDir().mkpath(imagesDirectory()); }

    ~VaultFixture()
    {
        // The manager goes first; operations still held open then resume and
        // must find it gone.
        manager.reset();
        disk->releaseAll();
        // Readings it started on workers use the fakes below. A task that
        // resumes here may start another (the manager can outlive the reset
        // while a task holds it), so the last wait comes after the last events.
        for (int round = 0; round < 5; ++round) {
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThreadPool::globalInstance()->waitForDone();
    }

    QString dataDirectory() const { return environment.dataHome() + QStringLiteral("/Vault"); }
    QString imagesDirectory() const { return environment.root() + QStringLiteral("/images"); }
    QString imagePath(const QString &name) const { return imagesDirectory() + QLatin1Char('/') + name + QStringLiteral(".asif"); }
    VaultRepository repository() const { return VaultRepository(dataDirectory()); }

    VaultManager::Environment managerEnvironment()
    {
        VaultManager::Environment env;
        env.keychain = KeychainService(keychain, biometry);
        env.biometry = &biometry;
        env.bookmarks = bookmarkLayer;
        env.clock = &clock;
        env.browser.workspace = &workspace;
        env.browser.clock = &clock;
        env.isMountPoint = [this](const QString &path) { return mountPoints.contains(path); };
        env.storage.volumeSpace = [this](const QString &folder) {
            return volumeSpace ? volumeSpace : StorageProbe::systemVolumeSpace(folder);
        };
        if (customize)
            customize(env);
        return env;
    }

    VaultManager &makeManager()
    {
        manager = std::make_unique<VaultManager>(repository(), disk, managerEnvironment());
        return *manager;
    }

    // A record whose image file exists (with a little content) unless told otherwise.
    VaultRecord record(const QString &name, bool withImage = true) const
    {
        VaultRecord record;
        record.id = QUuid::createUuid();
        record.name = name;
        record.symbol = QStringLiteral("lock");
        record.imagePath = imagePath(name);
        record.capacityBytes = 1 << 30;
        record.createdAt = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::UTC);
        if (withImage) {
            QFile file(record.imagePath);
            if (file.open(QIODevice::WriteOnly))
                file.write("image");
        }
        return record;
    }

    void writeRegistry(const QList<VaultRecord> &records) const
    {
        VaultRepository::RegistryFile registry;
        registry.vaults = records;
        const FileUtilities::MainThreadFileAccess settingUp;
        repository().write(registry, repository().registryPath());
    }

    std::optional<VaultRepository::RegistryFile> storedRegistry() const
    {
        if (manager)
            manager->waitForSaves();
        return repository().readRegistry();
    }

    // Writes the records, makes a manager and loads it.
    VaultManager &loaded(const QList<VaultRecord> &records)
    {
        writeRegistry(records);
        makeManager();
        QCoro::waitFor(manager->load());
        // What loading saves is on disk before the test goes on.
        manager->waitForSaves();
        return *manager;
    }

    VaultManager::Vault vault(qsizetype index = 0) const { return manager->vaults().at(index); }

    QString mountFolder(const VaultManager::Vault &vault) const { return manager->mountFolder(vault->id()); }

    // Unlocks through the fake and waits for the whole unlock.
    void unlock(const VaultManager::Vault &vault, const QString &password = QStringLiteral("secret"))
    {
        QCoro::waitFor(manager->unlock(vault, SecretBytes::make(password)));
    }

    // Lets everything already posted run, and listings under way end.
    static void settle()
    {
        bool posted = false;
        QTimer::singleShot(0, [&] { posted = true; });
        QTRY_VERIFY(posted);
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }

    MountedImage image(const VaultRecord &record, std::optional<QString> mountPoint) const
    {
        MountedImage image;
        image.imagePath = record.imagePath;
        image.wholeDisk = QStringLiteral("disk9");
        image.volumeDevice = QStringLiteral("disk9s1");
        image.mountPoint = std::move(mountPoint);
        image.encrypted = true;
        return image;
    }

    // An empty folder outside the data folder, standing for a volume mounted elsewhere.
    QString elsewhere(const QString &name) const
    {
        const QString path = environment.root() + QStringLiteral("/elsewhere/") + name;
        QDir().mkpath(path);
        return path;
    }
};
