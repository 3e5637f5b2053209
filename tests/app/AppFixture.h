#pragma once

// The application model over the vault manager's fakes: a data folder of the
// test's own, the scripted disk image service, an in-memory keychain, a
// scripted fingerprint reader, open panels that answer as told, no system
// events and the real clock (the quit waits in steps of a tenth of a second).

#include "vaults/VaultFixture.h"

#include "support/AwaitTask.h"

#include "app/AppDelegate.h"
#include "app/AppModel.h"
#include "app/Panels.h"
#include "platform/FakeIdleTimeSource.h"
#include "platform/SystemClock.h"
#include "services/DiskMonitor.h"
#include "vaults/AutoLockManager.h"
#include "vaults/SystemEventMonitor.h"

#include <QList>
#include <QUrl>

#include <optional>

// Answers every panel with what the test put there, and counts the asks.
class ScriptedPanels final : public Panels
{
public:
    std::optional<QString> vaultImage;
    std::optional<QString> locatedImage;
    // The vault names the locate panel was asked for.
    QStringList locatedFor;
    QList<QUrl> importItems;
    QList<QUrl> importFolder;
    std::optional<QUrl> exportFolder;
    int asks = 0;

    QCoro::Task<std::optional<QString>> chooseVaultImage() override
    {
        ++asks;
        co_return std::optional<QString>(vaultImage);
    }
    QCoro::Task<std::optional<QString>> locateVaultImage(QString vaultName) override
    {
        ++asks;
        locatedFor << vaultName;
        co_return std::optional<QString>(locatedImage);
    }
    QCoro::Task<QList<QUrl>> chooseImportItems() override
    {
        ++asks;
        co_return QList<QUrl>(importItems);
    }
    QCoro::Task<QList<QUrl>> chooseImportFolder() override
    {
        ++asks;
        co_return QList<QUrl>(importFolder);
    }
    QCoro::Task<std::optional<QUrl>> chooseExportFolder() override
    {
        ++asks;
        co_return std::optional<QUrl>(exportFolder);
    }
};

struct AppFixture {
    VaultFixture vaults;
    ScriptedPanels panels;
    std::shared_ptr<VaultManager> manager;
    std::unique_ptr<AppModel> model;
    // Disk monitors made by start().
    int monitorsMade = 0;

    AppFixture()
    {
        // Real time: the quit and lock all wait in small steps.
        vaults.customize = [](VaultManager::Environment &env) {
            env.clock = &Clock::system();
            env.browser.clock = &Clock::system();
        };
    }

    ~AppFixture()
    {
        model.reset();
        manager.reset();
        vaults.disk->releaseAll();
        VaultFixture::settle();
    }

    AppModel &make(const QList<VaultRecord> &records = {}, bool writeRegistry = true)
    {
        if (writeRegistry)
            vaults.writeRegistry(records);
        manager = std::make_shared<VaultManager>(vaults.repository(), vaults.disk, vaults.managerEnvironment());
        auto events = std::make_unique<SystemEventMonitor>(SystemEventMonitor::Sources{});
        auto autoLock = std::make_unique<AutoLockManager>(manager, std::move(events),
                                                          std::make_shared<FakeIdleTimeSource>(0), &Clock::system());
        AppModel::Environment environment;
        environment.panels = &panels;
        environment.makeDiskMonitor = [this](DiskMonitor::Handler handler) {
            ++monitorsMade;
            return std::make_unique<DiskMonitor>(std::move(handler), nullptr);
        };
        model = std::make_unique<AppModel>(manager, std::move(autoLock), std::move(environment));
        return *model;
    }

    // Made and started.
    AppModel &started(const QList<VaultRecord> &records = {})
    {
        make(records);
        awaitTask(model->start());
        // What loading saves is on disk before the test goes on.
        manager->waitForSaves();
        return *model;
    }

    VaultManager::Vault vault(qsizetype index = 0) const { return manager->vaults().at(index); }

    void unlock(const VaultManager::Vault &vault, const QString &password = QStringLiteral("secret"))
    {
        awaitTask(manager->unlock(vault, SecretBytes::make(password)));
        QCOMPARE(vault->state(), VaultState::unlocked);
    }
};

// Files the vault's volume holds once it is unlocked.
inline void putInVolume(const VaultRecord &record, const QStringList &names)
{
    const QString store = FakeDiskImages::volumeStore(record.imagePath);
    QDir().mkpath(store);
    for (const QString &name : names) {
        QFile file(store + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("content");
    }
}

// The whole application's parts over the fakes of `fixture`, on the real clock.
inline AppDelegate::Parts fakeApplicationParts(VaultFixture &fixture, ScriptedPanels &panels)
{
    AppDelegate::Parts parts;
    parts.repository = fixture.repository();
    parts.disk = fixture.disk;
    parts.environment = fixture.managerEnvironment();
    // Real time: lock all and the quit wait in small steps.
    parts.environment.clock = &Clock::system();
    parts.environment.browser.clock = &Clock::system();
    parts.events = std::make_unique<SystemEventMonitor>(SystemEventMonitor::Sources{});
    parts.idleSeconds = std::make_shared<FakeIdleTimeSource>(0);
    parts.clock = &Clock::system();
    parts.model.panels = &panels;
    parts.biometry = &fixture.biometry;
    return parts;
}
