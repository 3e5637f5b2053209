/*
 * Builds every command as a QAction owned by this object and wires its trigger to the model or to
 * this object's own signals. update() keeps enabled and checked states in step with the model: it
 * runs once at construction and again on each commandStateChanged and hasUnlockedVaultsChanged.
 * fill() puts these same action objects into the four menus, so a menu item and its shortcut share
 * one enabled state. allActions() hands out the commands together with the edit commands.
 */
#include "MenuCommands.h"

#include "AppModel.h"
#include "EditCommands.h"

#include "browser/FileBrowserManager.h"
#include "model/Localized.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMenuBar>

MenuCommands::MenuCommands(AppModel &model, QObject *parent)
    : QObject(parent)
    , m_model(model)
{
    // Every action, and `edit`, must exist before update() runs at the end of the constructor,
    // because update() touches each of them.
    newVault = make("New Vault…", QKeySequence(Qt::CTRL | Qt::Key_N));
    openExistingVault = make("Open Existing Vault…", QKeySequence(Qt::CTRL | Qt::Key_O));
    newFolder = make("New Folder", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    importFiles = make("Import Files…", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I));
    importFolder = make("Import Folder…", QKeySequence());
    exportSelection = make("Export…", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
    settings = make("Settings…", QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // The menu roles let Qt move these two items into an application menu on platforms that have
    // one.
    settings->setMenuRole(QAction::PreferencesRole);
    quit = make("Quit", QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    find = make("Find", QKeySequence(Qt::CTRL | Qt::Key_F));
    // The keys of the desktop's file managers.
    viewAsList = make("List", QKeySequence(Qt::CTRL | Qt::Key_1));
    viewAsGrid = make("Grid", QKeySequence(Qt::CTRL | Qt::Key_2));
    showHiddenFiles = make("Show Hidden Files", QKeySequence(Qt::CTRL | Qt::Key_H));
    // A QActionGroup is exclusive by default, so checking List unchecks Grid and the other way
    // round.
    auto *viewModes = new QActionGroup(this);
    for (QAction *mode : {viewAsList, viewAsGrid}) {
        mode->setCheckable(true);
        viewModes->addAction(mode);
    }
    showHiddenFiles->setCheckable(true);
    preview = make("Preview", QKeySequence(Qt::CTRL | Qt::Key_Y));
    lockVault = make("Lock Vault", QKeySequence(Qt::CTRL | Qt::Key_L));
    lockAllVaults = make("Lock All Vaults", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
    vaultSettings = make("Vault Settings…", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));
    edit = new EditCommands(this);

    connect(newVault, &QAction::triggered, &m_model, &AppModel::requestNewVault);
    connect(openExistingVault, &QAction::triggered, &m_model, &AppModel::openExistingVault);
    connect(newFolder, &QAction::triggered, &m_model, &AppModel::newFolder);
    connect(importFiles, &QAction::triggered, &m_model, &AppModel::importFiles);
    connect(importFolder, &QAction::triggered, &m_model, &AppModel::importFolder);
    connect(exportSelection, &QAction::triggered, &m_model, &AppModel::exportSelection);
    connect(settings, &QAction::triggered, this, &MenuCommands::settingsRequested);
    connect(quit, &QAction::triggered, this, &MenuCommands::quitRequested);
    // Find only sets the model's find focus; it focuses no widget itself.
    connect(find, &QAction::triggered, this, [this] { m_model.setFindFocused(true); });
    // Triggered, not toggled: update() setting the checks acts on nothing.
    const auto onBrowser = [this](auto act) {
        return [this, act](bool checked) {
            // selectedBrowser() is dereferenced only after canUseFiles() holds, the same rule
            // update() follows.
            if (m_model.canUseFiles())
                act(*m_model.selectedBrowser(), checked);
            update();
        };
    };
    connect(viewAsList, &QAction::triggered, this,
            onBrowser([](FileBrowserManager &browser, bool) { browser.setViewMode(BrowserViewMode::list); }));
    connect(viewAsGrid, &QAction::triggered, this,
            onBrowser([](FileBrowserManager &browser, bool) { browser.setViewMode(BrowserViewMode::grid); }));
    connect(showHiddenFiles, &QAction::triggered, this,
            onBrowser([](FileBrowserManager &browser, bool checked) { browser.setShowHidden(checked); }));
    // Preview toggles the selected browser's quick look, and only while the model allows
    // previewing.
    connect(preview, &QAction::triggered, this, [this] {
        if (m_model.canPreview())
            m_model.selectedBrowser()->toggleQuickLook();
    });
    connect(lockVault, &QAction::triggered, &m_model, &AppModel::lockSelected);
    connect(lockAllVaults, &QAction::triggered, &m_model, &AppModel::startLockAll);
    // Only sets the model's vault settings target; with no selected vault nothing happens.
    connect(vaultSettings, &QAction::triggered, this, [this] {
        if (const auto vault = m_model.selectedVault())
            m_model.setVaultSettingsTarget(vault);
    });

    // These two signals are what keep the enabled states current, so a shortcut is refused
    // whenever its menu item would be disabled.
    connect(&m_model, &AppModel::commandStateChanged, this, &MenuCommands::update);
    connect(&m_model, &AppModel::hasUnlockedVaultsChanged, this, &MenuCommands::update);
    update();
}

// Labels pass through localized(). Parenting to this object ties each action's lifetime to the
// commands. An empty sequence, as Import Folder has, gives no shortcut.
QAction *MenuCommands::make(const char *label, const QKeySequence &shortcut)
{
    auto *action = new QAction(localized(label), this);
    action->setShortcut(shortcut);
    return action;
}

void MenuCommands::update()
{
    // `files` governs all the file and view commands together. The browser is fetched only when
    // files are usable; with none, `browser` is null and every view check is cleared.
    const bool files = m_model.canUseFiles();
    newFolder->setEnabled(files);
    importFiles->setEnabled(files);
    importFolder->setEnabled(files);
    find->setEnabled(files);
    const std::shared_ptr<FileBrowserManager> browser = files ? m_model.selectedBrowser() : nullptr;
    for (QAction *action : {viewAsList, viewAsGrid, showHiddenFiles})
        action->setEnabled(files);
    viewAsList->setChecked(browser && browser->viewMode() == BrowserViewMode::list);
    viewAsGrid->setChecked(browser && browser->viewMode() == BrowserViewMode::grid);
    showHiddenFiles->setChecked(browser && browser->showHidden());
    // The remaining commands each have their own test in the model.
    exportSelection->setEnabled(m_model.canExport());
    preview->setEnabled(m_model.canPreview());
    lockVault->setEnabled(m_model.canLockSelected());
    lockAllVaults->setEnabled(m_model.canLockAll());
    vaultSettings->setEnabled(m_model.canOpenVaultSettings());
    // Ends with the edit commands, so a single update() refreshes the whole set.
    edit->update();
}

QList<QAction *> MenuCommands::allActions() const
{
    // Every one of the 16 actions made in the constructor appears here exactly once; the edit
    // commands' actions follow.
    QList<QAction *> actions{newVault,   openExistingVault, newFolder,       importFiles, importFolder,
                             exportSelection, settings, quit,       find,        viewAsList,
                             viewAsGrid, showHiddenFiles,  preview,   lockVault,   lockAllVaults,
                             vaultSettings};
    return actions + edit->actions();
}

void MenuCommands::fill(QMenuBar *bar)
{
    // The ampersand marks each menu's Alt mnemonic.
    QMenu *file = bar->addMenu(localized("&File"));
    file->addAction(newVault);
    file->addAction(openExistingVault);
    file->addSeparator();
    file->addAction(newFolder);
    file->addAction(importFiles);
    file->addAction(importFolder);
    file->addAction(exportSelection);
    file->addSeparator();
    file->addAction(settings);
    file->addSeparator();
    file->addAction(quit);

    QMenu *editMenu = bar->addMenu(localized("&Edit"));
    editMenu->addActions(edit->actions());
    editMenu->addSeparator();
    editMenu->addAction(find);
    // The edit commands are also read again each time the Edit menu is about to open, in addition
    // to the update() calls.
    connect(editMenu, &QMenu::aboutToShow, edit, &EditCommands::update);

    QMenu *view = bar->addMenu(localized("&View"));
    view->addAction(viewAsList);
    view->addAction(viewAsGrid);
    view->addSeparator();
    view->addAction(showHiddenFiles);
    view->addSeparator();
    view->addAction(preview);

    // Alt+V is the View menu's, as everywhere on the desktop.
    QMenu *vault = bar->addMenu(localized("V&ault"));
    vault->addAction(lockVault);
    vault->addAction(lockAllVaults);
    vault->addSeparator();
    vault->addAction(vaultSettings);
}
