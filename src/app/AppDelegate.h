#pragma once

#include "AppModel.h"

#include "platform/Clock.h"
#include "platform/IdleTimeSource.h"
#include "services/DiskImages.h"
#include "services/VaultRepository.h"
#include "vaults/SystemEventMonitor.h"
#include "vaults/VaultManager.h"

#include <QObject>

#include <memory>

class Biometry;
class DialogPanels;
class LoginItem;

// Builds the whole model, and is the one place where the real system
// services are made and handed down: the registry's folder, the disk image
// service, the keyring, the fingerprint reader, bookmarks, the clock, the
// desktop, the system's events, the idle time and the login item. Building
// starts nothing: no file is read and no monitor, observer or timer runs until the model's
// start().
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    // Everything that touches the system.
    struct Parts {
        VaultRepository repository{QString()};
        std::shared_ptr<DiskImages> disk;
        VaultManager::Environment environment;
        std::unique_ptr<SystemEventMonitor> events;
        std::shared_ptr<IdleTimeSource> idleSeconds;
        Clock *clock = nullptr;
        AppModel::Environment model;
        // Where the fingerprint prompt is handed; none: no prompt.
        Biometry *biometry = nullptr;
        // Kept alive with the delegate (the real panels).
        std::shared_ptr<DialogPanels> panels;
        // Opening at login; none: the settings cannot turn it on.
        std::shared_ptr<LoginItem> loginItem;
    };

    // The real ones, on the default data folder.
    static Parts systemParts();

    explicit AppDelegate(Parts parts, QObject *parent = nullptr);
    ~AppDelegate() override;

    AppModel &model() const { return *m_model; }
    Clock &clock() const { return *m_clock; }
    Biometry *biometry() const { return m_biometry; }
    DialogPanels *panels() const { return m_panels.get(); }
    LoginItem *loginItem() const { return m_loginItem.get(); }

private:
    std::shared_ptr<DialogPanels> m_panels;
    std::shared_ptr<LoginItem> m_loginItem;
    Clock *m_clock;
    Biometry *m_biometry;
    std::unique_ptr<AppModel> m_model;
};
