#pragma once

#include "vaults/AutoLockManager.h"
#include "vaults/VaultManager.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class DiskMonitor;
class Panels;

// The one model of the user interface: the vault manager and the automatic
// locking, plus what belongs to the window rather than to a vault (the
// selection, the sheets, the one alert, the request to focus the search
// field) and the window-level actions that menus, buttons and sheets share.
//
// It also derives what the views follow that the engine has no signal of
// its own for: whether any vault is unlocked, unlocking or locking, the
// selected vault and the enabled state of the commands (one signal for all
// of them, raised by every change they read). Confined to the main thread.
class AppModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(std::optional<QUuid> selectedVaultID READ selectedVaultID WRITE setSelectedVaultID NOTIFY selectedVaultIDChanged)
    Q_PROPERTY(bool isShowingCreateSheet READ isShowingCreateSheet WRITE setShowingCreateSheet NOTIFY isShowingCreateSheetChanged)
    Q_PROPERTY(std::optional<QString> alertMessage READ alertMessage WRITE setAlertMessage NOTIFY alertMessageChanged)
    Q_PROPERTY(bool isFindFocused READ isFindFocused WRITE setFindFocused NOTIFY isFindFocusedChanged)
    Q_PROPERTY(bool hasUnlockedVaults READ hasUnlockedVaults NOTIFY hasUnlockedVaultsChanged)
    Q_PROPERTY(bool touchIDAvailable READ touchIDAvailable NOTIFY touchIDAvailableChanged)

public:
    using Vault = VaultManager::Vault;

    // What start() builds and asks: kept out of the constructor's
    // arguments so that tests give their own.
    struct Environment {
        // Makes the disk monitor start() hands to the vault manager; none: no monitor.
        std::function<std::unique_ptr<DiskMonitor>(DiskMonitor::Handler)> makeDiskMonitor;
        // The open panels of the commands.
        Panels *panels = nullptr;
    };

    AppModel(std::shared_ptr<VaultManager> vaults, std::unique_ptr<AutoLockManager> autoLock, Environment environment,
             QObject *parent = nullptr);
    ~AppModel() override;

    const std::shared_ptr<VaultManager> &vaults() const { return m_vaults; }
    AutoLockManager *autoLock() const { return m_autoLock.get(); }
    // The open panels; none where the environment gave none.
    Panels *panels() const { return m_environment.panels; }

    std::optional<QUuid> selectedVaultID() const { return m_selectedVaultID; }
    void setSelectedVaultID(const std::optional<QUuid> &id);
    bool isShowingCreateSheet() const { return m_isShowingCreateSheet; }
    void setShowingCreateSheet(bool showing);
    // Every assignment is announced, also of the same vault.
    Vault vaultSettingsTarget() const { return m_vaultSettingsTarget; }
    void setVaultSettingsTarget(Vault vault);
    const std::optional<QString> &alertMessage() const { return m_alertMessage; }
    void setAlertMessage(const std::optional<QString> &message);
    bool isFindFocused() const { return m_isFindFocused; }
    void setFindFocused(bool focused);

    // Derived.
    Vault selectedVault() const;
    std::shared_ptr<FileBrowserManager> selectedBrowser() const;
    bool hasUnlockedVaults() const { return m_hasUnlockedVaults; }
    // Whether fingerprint unlock can be offered: the manager's last reading,
    // never a call to the reader.
    bool touchIDAvailable() const { return m_vaults->touchIDAvailable(); }

    // The enabled state of each command.
    bool canUseFiles() const;
    bool canExport() const;
    bool canPreview() const;
    bool canLockSelected() const;
    bool canLockAll() const { return hasUnlockedVaults(); }
    bool canOpenVaultSettings() const { return selectedVault() != nullptr; }
    // Not while the vault is being created: its image is not in place yet.
    static bool canShowDiskImage(const Vault &vault);

    // Loads the registry, starts the disk monitor and the automatic locking,
    // selects the first vault, and tells of files that loading set aside.
    // A second run does nothing.
    QCoro::Task<> start();
    bool isStarted() const { return m_started; }

    void requestNewVault();
    void openExistingVault();
    QCoro::Task<> openExistingVaultTask(QString imagePath);
    void newFolder();
    void importFiles();
    // The same for one folder and everything in it.
    void importFolder();
    void exportSelection();
    void lockSelected();
    QCoro::Task<bool> lockTask(Vault vault);
    void startLockAll();
    QCoro::Task<> lockAll();

    // The alert text for the vaults lock all left unlocked: each one's error,
    // or a line saying it is still busy; one empty line between them.
    static QString lockAllFailureText(const QList<Vault> &stayedUnlocked);
    // The alert text for files that loading moved aside; a kept copy of the
    // settings file starts with its name.
    static QString setAsideText(const QStringList &paths, const QString &settingsFileName);
    // The alert text for a vault whose unlock repaired its volume.
    static QString repairedVaultText(const QString &name, bool recoveredItems);

signals:
    void selectedVaultIDChanged();
    void isShowingCreateSheetChanged();
    void vaultSettingsTargetChanged();
    void alertMessageChanged();
    void isFindFocusedChanged();
    void hasUnlockedVaultsChanged();
    void touchIDAvailableChanged();
    // The selected vault, its state or its browser may have changed.
    void selectedVaultChanged();
    // Something an enabled or checked state reads has changed.
    void commandStateChanged();

private:
    void watchVaults();
    void watchSelectedBrowser();
    void vaultStatesChanged();
    void updateHasUnlockedVaults();
    // Shows `message`, after whatever the alert shows already.
    void addAlertMessage(const QString &message);
    void importChosen(QCoro::Task<QList<QUrl>> (Panels::*choose)(), const char *what);

    std::shared_ptr<VaultManager> m_vaults;
    std::unique_ptr<AutoLockManager> m_autoLock;
    Environment m_environment;

    std::optional<QUuid> m_selectedVaultID;
    bool m_isShowingCreateSheet = false;
    Vault m_vaultSettingsTarget;
    std::optional<QString> m_alertMessage;
    bool m_isFindFocused = false;
    bool m_hasUnlockedVaults = false;
    bool m_started = false;

    QList<QMetaObject::Connection> m_vaultConnections;
    QList<QMetaObject::Connection> m_browserConnections;
    std::weak_ptr<FileBrowserManager> m_watchedBrowser;
};
