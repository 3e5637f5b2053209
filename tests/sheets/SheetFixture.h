#pragma once

// The sheets' tests: a loaded vault manager over the scripted disk images of
// the vault tests, the application's alert and selection recorded, and a
// fingerprint reader that counts how often, and on which thread, it is asked.

#include "vaults/VaultFixture.h"
#include "vaults/VaultOperationSupport.h"

#include "sheets/CreateVaultForm.h"
#include "sheets/SheetActions.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>

struct CountingProbe {
    struct State {
        std::atomic<bool> answer = true;
        std::atomic<int> asked = 0;
        std::atomic<int> askedOnMainThread = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    FingerprintProbe probe() const
    {
        return [state = state] {
            ++state->asked;
            if (QThread::currentThread() == QCoreApplication::instance()->thread())
                ++state->askedOnMainThread;
            return state->answer.load();
        };
    }
};

struct SheetFixture : VaultFixture {
    // What reached the application: alerts, and selections as "select <name>".
    QStringList alerts;
    QStringList events;
    CountingProbe fingerprint;

    SheetFixture() { loaded({}); }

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
        environment.fingerprint = fingerprint.probe();
        environment.isCloudLocation = [](QString folder) -> QCoro::Task<bool> {
            co_return folder.contains(QStringLiteral("cloud"));
        };
        return environment;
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
