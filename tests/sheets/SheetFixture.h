#pragma once

// The sheets' tests: a loaded vault manager over the scripted disk images of
// the vault tests, the application's alert and selection recorded, and a
// fingerprint reader of the manager that counts how often, and on which thread, it is asked.

#include "vaults/VaultFixture.h"
#include "vaults/VaultOperationSupport.h"

#include "platform/Biometry.h"
#include "sheets/CreateVaultForm.h"
#include "sheets/SheetActions.h"
#include "sheets/VaultSettingsForm.h"

#include "design/FolderChooser.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <memory>

// The vault manager's fingerprint reader: it answers what the test sets and
// counts how often, and on which thread, it is asked.
class CountingBiometry : public Biometry
{
public:
    Status status() const override
    {
        ++asked;
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ++askedOnMainThread;
        if (available)
            return {true, Kind::touchID, std::nullopt};
        return {false, Kind::none, Failure::notAvailable};
    }

    std::atomic<bool> available = true;
    mutable std::atomic<int> asked = 0;
    mutable std::atomic<int> askedOnMainThread = 0;
};

// Answers every folder question with `folder` (none: cancelled) and keeps the prompts.
class ScriptedChooser : public FolderChooser
{
public:
    QCoro::Task<std::optional<QUrl>> chooseFolder(std::optional<QUrl>, QString prompt) override
    {
        prompts << prompt;
        if (!folder)
            co_return std::nullopt;
        co_return QUrl::fromLocalFile(*folder);
    }

    std::optional<QString> folder;
    QStringList prompts;
};

// The controls a vault's settings allow, by name, for readable comparisons.
inline QStringList enabledControls(const VaultSettingsForm::Controls &controls)
{
    QStringList names;
    const std::pair<bool, const char *> all[] = {
        {controls.appearance, "appearance"}, {controls.autoLock, "auto-lock"},
        {controls.fingerprint, "fingerprint"}, {controls.changePassword, "change password"},
        {controls.increaseCapacity, "increase"}, {controls.move, "move"},
        {controls.backUp, "back up"}, {controls.showInFileManager, "show"},
        {controls.remove, "remove"}, {controls.deleteVault, "delete"},
        {controls.done, "done"},
    };
    for (const auto &[on, name] : all)
        if (on)
            names << QString::fromLatin1(name);
    return names;
}

struct SheetFixture : VaultFixture {
    // What reached the application: alerts, and selections as "select <name>".
    QStringList alerts;
    QStringList events;
    CountingBiometry fingerprint;
    ScriptedChooser chooser;

    SheetFixture()
    {
        customize = [this](VaultManager::Environment &environment) { environment.biometry = &fingerprint; };
        loaded({});
    }

    // The manager's readings of the reader end before the reader goes.
    ~SheetFixture()
    {
        manager.reset();
        disk->releaseAll();
        QThreadPool::globalInstance()->waitForDone();
    }

    // Lets the manager's readings of the reader end, then reads it once more.
    void readFingerprint(bool available)
    {
        fingerprint.available = available;
        manager->refreshTouchIDAvailability();
        QTRY_COMPARE(manager->touchIDAvailable(), available);
        settleReadings();
    }

    // Every reading of the reader under way has ended and been heard.
    static void settleReadings()
    {
        // A reading that ends may start the next one it was asked for:
        // each round ends one and lets the manager hear it.
        for (int round = 0; round < 10; ++round) {
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
        }
    }

    SheetActions actions()
    {
        SheetActions actions;
        actions.alert = [this](const QString &message) {
            alerts << message;
            events << QStringLiteral("alert");
        };
        actions.select = [this](const QUuid &id) {
            const auto selected = manager->vault(id);
            events << QStringLiteral("select ") + (selected ? selected->record().name : QStringLiteral("?"));
        };
        return actions;
    }

    CreateVaultForm::Environment createEnvironment()
    {
        CreateVaultForm::Environment environment;
        environment.actions = actions();
        environment.isCloudLocation = [](QString folder) -> QCoro::Task<bool> {
            co_return folder.contains(QStringLiteral("cloud"));
        };
        return environment;
    }

    VaultSettingsForm::Environment settingsEnvironment()
    {
        VaultSettingsForm::Environment environment;
        environment.actions = actions();
        environment.chooser = &chooser;
        environment.workspace = &workspace;
        return environment;
    }

    // A vault whose image was found attached without its volume: the error state.
    VaultManager::Vault errorVault()
    {
        const VaultRecord stored = record(QStringLiteral("Safe"));
        disk->attached << image(stored, std::nullopt);
        loaded({stored});
        disk->calls.clear();
        return vault();
    }

    // A locked vault of `capacity` bytes, registered with the manager.
    VaultManager::Vault lockedVault(qint64 capacity = 10'000'000'000)
    {
        VaultRecord stored = record(QStringLiteral("Safe"));
        stored.capacityBytes = capacity;
        loaded({stored});
        disk->calls.clear();
        return vault();
    }
};
