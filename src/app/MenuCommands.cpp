#include "MenuCommands.h"

#include "AppModel.h"
#include "EditCommands.h"

#include "model/Localized.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

MenuCommands::MenuCommands(AppModel &model, QObject *parent)
    : QObject(parent)
    , m_model(model)
{
    newVault = make("New Vault…", QKeySequence(Qt::CTRL | Qt::Key_N));
    openExistingVault = make("Open Existing Vault…", QKeySequence(Qt::CTRL | Qt::Key_O));
    newFolder = make("New Folder", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    importFiles = make("Import Files…", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I));
    importFolder = make("Import Folder…", QKeySequence());
    exportSelection = make("Export…", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
    settings = make("Settings…", QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setMenuRole(QAction::PreferencesRole);
    quit = make("Quit", QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    find = make("Find", QKeySequence(Qt::CTRL | Qt::Key_F));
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
    connect(find, &QAction::triggered, this, [this] { m_model.setFindFocused(true); });
    connect(preview, &QAction::triggered, this, [this] {
        if (m_model.canPreview())
            m_model.selectedBrowser()->toggleQuickLook();
    });
    connect(lockVault, &QAction::triggered, &m_model, &AppModel::lockSelected);
    connect(lockAllVaults, &QAction::triggered, &m_model, &AppModel::startLockAll);
    connect(vaultSettings, &QAction::triggered, this, [this] {
        if (const auto vault = m_model.selectedVault())
            m_model.setVaultSettingsTarget(vault);
    });

    connect(&m_model, &AppModel::commandStateChanged, this, &MenuCommands::update);
    connect(&m_model, &AppModel::hasUnlockedVaultsChanged, this, &MenuCommands::update);
    update();
}

QAction *MenuCommands::make(const char *label, const QKeySequence &shortcut)
{
    auto *action = new QAction(localized(label), this);
    action->setShortcut(shortcut);
    return action;
}

void MenuCommands::update()
{
    const bool files = m_model.canUseFiles();
    newFolder->setEnabled(files);
    importFiles->setEnabled(files);
    importFolder->setEnabled(files);
    find->setEnabled(files);
    exportSelection->setEnabled(m_model.canExport());
    preview->setEnabled(m_model.canPreview());
    lockVault->setEnabled(m_model.canLockSelected());
    lockAllVaults->setEnabled(m_model.canLockAll());
    vaultSettings->setEnabled(m_model.canOpenVaultSettings());
    edit->update();
}

QList<QAction *> MenuCommands::allActions() const
{
    QList<QAction *> actions{newVault, openExistingVault, newFolder, importFiles, importFolder, exportSelection, settings, quit,
                             find, preview, lockVault, lockAllVaults, vaultSettings};
    return actions + edit->actions();
}

void MenuCommands::fill(QMenuBar *bar)
{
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
    connect(editMenu, &QMenu::aboutToShow, edit, &EditCommands::update);

    QMenu *view = bar->addMenu(localized("&View"));
    view->addAction(preview);

    QMenu *vault = bar->addMenu(localized("&Vault"));
    vault->addAction(lockVault);
    vault->addAction(lockAllVaults);
    vault->addSeparator();
    vault->addAction(vaultSettings);
}
