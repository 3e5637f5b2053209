/*
 * Holds the state that belongs to the window and turns engine signals into the signals the views
 * bind to. The constructor and watchVaults() connect to the manager and to every vault controller,
 * and reconnect whenever the vault list changes. watchSelectedBrowser() follows only the selected
 * vault's browser, so changes of selection, vault state and browser all end in
 * selectedVaultChanged and commandStateChanged. start() runs once after construction to load the
 * registry and start the monitors. Commands hand their asynchronous work to TaskStarter, check
 * that the model or browser is still there after each await, and report failures through the one
 * alert message.
 */
#include "AppModel.h"

#include "ErrorText.h"
#include "Panels.h"
#include "TaskStarter.h"

#include "design/HomePath.h"
#include "design/ShownVaultName.h"
#include "model/Localized.h"
#include "model/UserText.h"

#include <QFileInfo>

AppModel::AppModel(std::shared_ptr<VaultManager> vaults, std::unique_ptr<AutoLockManager> autoLock,
                   Environment environment, QObject *parent)
    : QObject(parent)
    , m_vaults(std::move(vaults))
    , m_autoLock(std::move(autoLock))
    , m_environment(std::move(environment))
{
    // A new list means new controllers: it reconnects first, so the signals that follow see the
    // current vaults.
    connect(m_vaults.get(), &VaultManager::vaultsChanged, this, [this] {
        watchVaults();
        vaultStatesChanged();
    });
    connect(m_vaults.get(), &VaultManager::isLoadedChanged, this, &AppModel::commandStateChanged);
    connect(m_vaults.get(), &VaultManager::touchIDAvailableChanged, this, &AppModel::touchIDAvailableChanged);
    // What is in memory no longer matches what the next start will read: say so.
    connect(m_vaults.get(), &VaultManager::saveErrorChanged, this, [this] {
        const QString failure = m_vaults->saveError();
        // An empty save error leaves any alert that is shown alone.
        if (!failure.isEmpty())
            setAlertMessage(failure);
    });
    // Told once, when the unlock that repaired it is done.
    connect(m_vaults.get(), &VaultManager::volumeRepaired, this, [this](const Vault &vault, bool recoveredItems) {
        addAlertMessage(repairedVaultText(vault->record().name, recoveredItems));
    });
    connect(this, &AppModel::selectedVaultIDChanged, this, [this] {
        watchSelectedBrowser();
        emit selectedVaultChanged();
        emit commandStateChanged();
    });
    watchVaults();
    // Set directly rather than through updateHasUnlockedVaults(), so construction emits no change
    // signal.
    m_hasUnlockedVaults = m_vaults->hasUnlockedVaults();
}

AppModel::~AppModel()
{
    // The automatic locking holds the manager: it goes first.
    m_autoLock.reset();
}

// MARK: observed values

void AppModel::setSelectedVaultID(const std::optional<QUuid> &id)
{
    // Equal ids, including both empty, change nothing and emit nothing.
    if (m_selectedVaultID == id)
        return;
    m_selectedVaultID = id;
    emit selectedVaultIDChanged();
}

void AppModel::setShowingCreateSheet(bool showing)
{
    if (m_isShowingCreateSheet == showing)
        return;
    m_isShowingCreateSheet = showing;
    emit isShowingCreateSheetChanged();
}

void AppModel::setVaultSettingsTarget(Vault vault)
{
    m_vaultSettingsTarget = std::move(vault);
    emit vaultSettingsTargetChanged();
}

void AppModel::setAlertMessage(const std::optional<QString> &message)
{
    // Setting the same text again emits nothing, so an open alert is not set again.
    if (m_alertMessage == message)
        return;
    m_alertMessage = message;
    emit alertMessageChanged();
}

void AppModel::addAlertMessage(const QString &message)
{
    // Example: with "A" shown, adding "B" gives "A", an empty line, then "B"; with no alert, just
    // "B".
    setAlertMessage(m_alertMessage ? *m_alertMessage + QStringLiteral("\n\n") + message : message);
}

void AppModel::setFindFocused(bool focused)
{
    if (m_isFindFocused == focused)
        return;
    m_isFindFocused = focused;
    emit isFindFocusedChanged();
}

// MARK: derived values

AppModel::Vault AppModel::selectedVault() const
{
    // Looked up on each call, so it follows the manager's current list.
    return m_vaults->vault(m_selectedVaultID);
}

std::shared_ptr<FileBrowserManager> AppModel::selectedBrowser() const
{
    const Vault vault = selectedVault();
    return vault ? vault->browser() : nullptr;
}

bool AppModel::canUseFiles() const
{
    // Not while locking: the browser is being closed then.
    const Vault vault = selectedVault();
    return vault && vault->state() == VaultState::unlocked && vault->browser();
}

bool AppModel::canExport() const
{
    // canUseFiles() is checked first, so there is a browser to dereference here.
    return canUseFiles() && !selectedBrowser()->selectedItems().isEmpty();
}

bool AppModel::canPreview() const
{
    return canUseFiles() && selectedBrowser()->previewsEnabled();
}

bool AppModel::canLockSelected() const
{
    const Vault vault = selectedVault();
    return vault && vault->state() == VaultState::unlocked;
}

bool AppModel::canShowDiskImage(const Vault &vault)
{
    return vault && vault->state() != VaultState::creating;
}

void AppModel::watchVaults()
{
    // Old connections are dropped first, so a controller that stays in the list is not connected
    // twice.
    for (const QMetaObject::Connection &connection : std::as_const(m_vaultConnections))
        disconnect(connection);
    m_vaultConnections.clear();
    for (const Vault &vault : m_vaults->vaults()) {
        const VaultController *controller = vault.get();
        m_vaultConnections << connect(controller, &VaultController::stateChanged, this, &AppModel::vaultStatesChanged);
        // Captures the raw controller; only a browser change of the vault that is still selected
        // reaches the views.
        m_vaultConnections << connect(controller, &VaultController::browserChanged, this, [this, controller] {
            if (selectedVault().get() == controller) {
                watchSelectedBrowser();
                emit selectedVaultChanged();
                emit commandStateChanged();
            }
        });
    }
    // The selected vault may be new, gone or replaced along with the list.
    watchSelectedBrowser();
}

void AppModel::vaultStatesChanged()
{
    updateHasUnlockedVaults();
    emit selectedVaultChanged();
    emit commandStateChanged();
}

void AppModel::updateHasUnlockedVaults()
{
    const bool unlocked = m_vaults->hasUnlockedVaults();
    if (unlocked == m_hasUnlockedVaults)
        return;
    m_hasUnlockedVaults = unlocked;
    emit hasUnlockedVaultsChanged();
}

void AppModel::watchSelectedBrowser()
{
    const std::shared_ptr<FileBrowserManager> browser = selectedBrowser();
    // Returns early when the same live browser is watched already, or when there is none and no
    // connections remain. A browser destroyed while watched makes lock() null while its
    // connections linger, so those are dropped here.
    if (browser == m_watchedBrowser.lock() && (browser || m_browserConnections.isEmpty()))
        return;
    for (const QMetaObject::Connection &connection : std::as_const(m_browserConnections))
        disconnect(connection);
    m_browserConnections.clear();
    m_watchedBrowser = browser;
    if (!browser)
        return;
    // Each of these changes an enabled or checked state, so all of them go to the one
    // commandStateChanged.
    for (auto signal : {&FileBrowserManager::selectedItemsChanged, &FileBrowserManager::previewsEnabledChanged,
                        &FileBrowserManager::isVaultEmptyChanged, &FileBrowserManager::viewModeChanged,
                        &FileBrowserManager::showHiddenChanged})
        m_browserConnections << connect(browser.get(), signal, this, &AppModel::commandStateChanged);
}

// MARK: start

QCoro::Task<> AppModel::start()
{
    // m_started is set before the first suspension, so a second call made during loading also
    // returns at once.
    if (m_started)
        co_return;
    m_started = true;
    // The coroutine may resume after the model is destroyed; self is null then and the later steps
    // are skipped. The manager is held through its own shared copy, so load() can finish either
    // way.
    QPointer<AppModel> self(this);
    const std::shared_ptr<VaultManager> vaults = m_vaults;

    // 1. The settings, the registry and the first reconciliation.
    co_await vaults->load();
    if (!self)
        co_return;

    // 2. The disk monitor, owned by the manager from now on.
    if (!vaults->diskMonitor() && m_environment.makeDiskMonitor) {
        std::unique_ptr<DiskMonitor> monitor = m_environment.makeDiskMonitor(vaults->diskChangeHandler());
        if (monitor) {
            monitor->start();
            vaults->setDiskMonitor(std::move(monitor));
        }
    }

    // 3. Automatic locking.
    if (m_autoLock)
        m_autoLock->start();

    // 4. The first vault, unless one is chosen already.
    if (!m_selectedVaultID && !vaults->vaults().isEmpty())
        setSelectedVaultID(vaults->vaults().constFirst()->id());

    // 5. An unreadable list must not pass for an empty one.
    if (!vaults->setAsideFiles().isEmpty())
        setAlertMessage(setAsideText(vaults->setAsideFiles(), QFileInfo(vaults->repository().settingsPath()).fileName()));
}

QString AppModel::setAsideText(const QStringList &paths, const QString &settingsFileName)
{
    QStringList lines;
    for (const QString &path : paths) {
        const QString shown = abbreviatingHome(path);
        // A path whose file name begins with the settings file's name is a kept copy of the
        // settings; any other path is taken as the vault list.
        if (QFileInfo(path).fileName().startsWith(settingsFileName))
            lines << localized("Ostrim Vault couldn’t read its settings and kept the file as “%1”. The default settings are used.")
                         .arg(isolatedUserText(shown));
        else
            lines << localized("Ostrim Vault couldn’t read its list of vaults and kept the file as “%1”. The disk images are untouched; you can add them again from the File menu.")
                         .arg(isolatedUserText(shown));
    }
    // Each path gives one paragraph, with an empty line between them.
    return lines.join(QStringLiteral("\n\n"));
}

QString AppModel::repairedVaultText(const QString &name, bool recoveredItems)
{
    if (recoveredItems)
        return localized("“%1” wasn’t closed properly the last time it was used, and has been repaired. Items the repair "
                         "recovered are in the folder “lost+found” in the vault.")
            .arg(shownVaultName(name));
    return localized("“%1” wasn’t closed properly the last time it was used, and has been repaired. Files that were "
                     "being saved at that moment may be missing.")
        .arg(shownVaultName(name));
}

// MARK: commands

void AppModel::requestNewVault()
{
    setShowingCreateSheet(true);
}

void AppModel::openExistingVault()
{
    Panels *panels = m_environment.panels;
    if (!panels)
        return;
    QPointer<AppModel> self(this);
    // The lambda takes its state as parameters rather than captures, so the state lives in the
    // coroutine frame after the lambda object is gone.
    TaskStarter::start([](QPointer<AppModel> self, Panels *panels) -> QCoro::Task<> {
        const std::optional<QString> chosen = co_await panels->chooseVaultImage();
        // A cancelled panel gives no path, and the model may have gone while the panel was open.
        if (!self || !chosen)
            co_return;
        co_await self->openExistingVaultTask(*chosen);
    }(self, panels), "Opening an existing vault");
}

QCoro::Task<> AppModel::openExistingVaultTask(QString imagePath)
{
    QPointer<AppModel> self(this);
    const std::shared_ptr<VaultManager> vaults = m_vaults;
    std::optional<QString> failure;
    Vault added;
    try {
        added = co_await vaults->addExisting(imagePath);
    } catch (...) {
        // The failure is only recorded here and shown after the self check, since the model may be
        // gone by the time adding ends.
        failure = ErrorText::of(std::current_exception());
    }
    if (!self)
        co_return;
    // A failure is shown and a success selects the added vault; a null result with no exception
    // does neither.
    if (failure)
        setAlertMessage(failure);
    else if (added)
        setSelectedVaultID(added->id());
}

void AppModel::newFolder()
{
    if (!canUseFiles())
        return;
    const std::shared_ptr<FileBrowserManager> browser = selectedBrowser();
    // The browser is held by shared_ptr, so a change of selection does not drop it before the
    // folder is made.
    TaskStarter::start([](std::shared_ptr<FileBrowserManager> browser) -> QCoro::Task<> {
        co_await browser->createFolder();
    }(browser), "Making a folder");
}

void AppModel::importFiles()
{
    importChosen(&Panels::chooseImportItems, "Importing files");
}

void AppModel::importFolder()
{
    importChosen(&Panels::chooseImportFolder, "Importing a folder");
}

void AppModel::importChosen(QCoro::Task<QList<QUrl>> (Panels::*choose)(), const char *what)
{
    Panels *panels = m_environment.panels;
    if (!canUseFiles() || !panels)
        return;
    // The browser of now, even if the selection changes while the panel is open.
    const std::shared_ptr<FileBrowserManager> browser = selectedBrowser();
    using Choose = QCoro::Task<QList<QUrl>> (Panels::*)();
    // choose is a Panels member pointer, so importing files and importing a folder share this one
    // path.
    TaskStarter::start([](std::shared_ptr<FileBrowserManager> browser, Panels *panels, Choose choose) -> QCoro::Task<> {
        const QList<QUrl> chosen = co_await (panels->*choose)();
        // An empty choice means the panel was cancelled; a browser closed meanwhile gets nothing.
        if (chosen.isEmpty() || browser->isClosed())
            co_return;
        browser->importItems(chosen, std::nullopt, true);
    }(browser, panels, choose), what);
}

void AppModel::exportSelection()
{
    Panels *panels = m_environment.panels;
    if (!canExport() || !panels)
        return;
    const std::shared_ptr<FileBrowserManager> browser = selectedBrowser();
    TaskStarter::start([](std::shared_ptr<FileBrowserManager> browser, Panels *panels) -> QCoro::Task<> {
        const std::optional<QUrl> folder = co_await panels->chooseExportFolder();
        // A cancelled panel, or a browser closed while the panel was open, ends the export.
        if (!folder || browser->isClosed())
            co_return;
        // Read again: the selection may have changed while the panel was open.
        browser->exportItems(browser->selectedItems(), *folder);
    }(browser, panels), "Exporting files");
}

void AppModel::lockSelected()
{
    const Vault vault = selectedVault();
    // Only a missing vault stops this; the vault's state is not checked here, unlike in
    // canLockSelected().
    if (!vault)
        return;
    QPointer<AppModel> self(this);
    TaskStarter::start([](QPointer<AppModel> self, Vault vault) -> QCoro::Task<> {
        // self is checked before the first suspension; from then on lockTask holds the manager
        // itself.
        if (self)
            co_await self->lockTask(vault);
    }(self, vault), "Locking a vault");
}

QCoro::Task<bool> AppModel::lockTask(Vault vault)
{
    const std::shared_ptr<VaultManager> vaults = m_vaults;
    // lockSelected discards this boolean result.
    co_return co_await vaults->lock(vault);
}

void AppModel::startLockAll()
{
    TaskStarter::start(lockAll(), "Locking all vaults");
}

QCoro::Task<> AppModel::lockAll()
{
    QPointer<AppModel> self(this);
    const std::shared_ptr<VaultManager> vaults = m_vaults;
    // Vaults left unlocked come back; an empty list means no alert.
    const QList<Vault> stayedUnlocked = co_await vaults->lockAll();
    if (!self || stayedUnlocked.isEmpty())
        co_return;
    setAlertMessage(lockAllFailureText(stayedUnlocked));
}

QString AppModel::lockAllFailureText(const QList<Vault> &stayedUnlocked)
{
    QStringList messages;
    for (const Vault &vault : stayedUnlocked) {
        const std::optional<VaultError> &error = vault->lastError();
        // An error whose description trims to empty counts as no error.
        const QString message = error ? error->errorDescription().trimmed() : QString();
        // A vault that never settled has no error of its own to show.
        messages << (message.isEmpty() ? localized("“%1” is still busy.").arg(shownVaultName(vault->record().name)) : message);
    }
    // Example: one vault with error text E and one busy vault named V give E, an empty line, then
    // the busy line for V.
    return messages.join(QStringLiteral("\n\n"));
}
