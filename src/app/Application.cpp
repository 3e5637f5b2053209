#include "Application.h"

#include "FingerprintPromptDialog.h"
#include "MainWindow.h"
#include "MenuCommands.h"
#include "Panels.h"
#include "QuitController.h"
#include "SettingsWindow.h"
#include "SidebarView.h"
#include "SignalRouter.h"
#include "SingleInstance.h"
#include "TaskStarter.h"
#include "TrayIcon.h"
#include "VaultDetailView.h"

#include "design/Appearance.h"
#include "design/FolderChooser.h"
#include "design/AppearanceService.h"
#include "design/WindowPlacement.h"
#include "platform/Biometry.h"
#include "platform/Workspace.h"
#include "services/RuntimeFlags.h"
#include "sheets/AboutSettingsPage.h"
#include "sheets/CreateVaultSheet.h"
#include "sheets/GeneralSettingsPage.h"
#include "sheets/SecuritySettingsPage.h"
#include "sheets/VaultSettingsSheet.h"

#include <QApplication>
#include <QSessionManager>

Application::Application(AppDelegate::Parts parts, Integration integration, QObject *parent)
    : QObject(parent)
    , m_delegate(std::make_unique<AppDelegate>(std::move(parts)))
    , m_fitToScreen(integration.fitToScreen)
{
    // Closing the window leaves the application running, with its tray
    // icon, its settings window and the automatic locking.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    AppModel &model = m_delegate->model();
    m_commands = std::make_unique<MenuCommands>(model);
    if (integration.colorScheme)
        m_appearance = std::make_unique<AppearanceService>(*integration.colorScheme, Appearance::shared());
    m_window = std::make_unique<MainWindow>(model, *m_commands, m_appearance.get());
    m_window->setVaultScreenBuilder([&model](VaultManager::Vault vault) -> QWidget * {
        return new VaultDetailView(model, std::move(vault), &Workspace::system());
    });
    m_settings = std::make_unique<SettingsWindow>(model);
    m_settings->setOpener(m_window.get());
    // The settings window answers the same shortcuts.
    m_settings->addActions(m_commands->allActions());
    if (DialogPanels *panels = m_delegate->panels())
        panels->setParent(m_window.get());
    buildSheets();
    buildSettingsPages();

    m_quit = std::make_unique<QuitController>(model, m_delegate->clock());
    m_quit->setAlertParent(m_window.get());
    if (integration.shutdown)
        m_quit->setShutdownInhibitor(integration.shutdown);
    connect(m_quit.get(), &QuitController::quitDecided, this, &Application::quit);
    connect(m_commands.get(), &MenuCommands::quitRequested, this,
            [this] { m_quit->requestQuit(QuitController::Source::user); });
    connect(m_commands.get(), &MenuCommands::settingsRequested, m_settings.get(), &SettingsWindow::bringForward);
    if (auto *sidebar = qobject_cast<SidebarView *>(m_window->sidebar())) {
        sidebar->setWorkspace(&Workspace::system());
        connect(sidebar, &SidebarView::settingsRequested, m_settings.get(), &SettingsWindow::bringForward);
    }

    // Without a window of its own a fingerprint check would wait unseen.
    if (Biometry *biometry = m_delegate->biometry()) {
        m_prompt = std::make_shared<FingerprintPromptDialog>(m_window.get());
        biometry->setPrompt(m_prompt);
    }

    if (integration.routeSignals) {
        m_signals = std::make_unique<SignalRouter>(SignalRouter::quitSignals());
        connect(m_signals.get(), &SignalRouter::received, this,
                [this] { m_quit->requestQuit(QuitController::Source::system); });
    }
    if (integration.tray && TrayIcon::isAvailable()) {
        m_tray = std::make_unique<TrayIcon>(*m_commands);
        connect(m_tray.get(), &TrayIcon::openWindowRequested, this, [this] { m_window->bringForward(); });
    }
    if (integration.sessionManager) {
        if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
            connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
                manager.setRestartHint(QSessionManager::RestartNever);
                m_quit->requestQuit(QuitController::Source::system);
            }, Qt::DirectConnection);
        }
    }
}

Application::~Application()
{
    if (Biometry *biometry = m_delegate->biometry())
        if (biometry->prompt() == m_prompt)
            biometry->setPrompt(nullptr);
    // Windows before the model they show.
    m_tray.reset();
    m_settings.reset();
    m_window.reset();
    // A task still under way (the start, a lock) keeps the vault manager
    // past this point and maybe past the process: what the windows changed
    // last is written now.
    m_delegate->model().vaults()->waitForSaves();
}

void Application::buildSheets()
{
    m_folderChooser = std::make_unique<DialogFolderChooser>(m_window.get());
    // Work may outlive its sheet: the model is looked up again.
    const auto sheetActions = [this] {
        const QPointer<AppModel> guarded(&m_delegate->model());
        SheetActions actions;
        actions.alert = [guarded](const QString &message) {
            if (guarded)
                guarded->setAlertMessage(message);
        };
        actions.select = [guarded](const QUuid &vault) {
            if (guarded)
                guarded->setSelectedVaultID(vault);
        };
        return actions;
    };
    m_window->setCreateSheetBuilder([this, sheetActions](QWidget *window) -> QDialog * {
        CreateVaultForm::Environment environment;
        environment.actions = sheetActions();
        return new CreateVaultSheet(*m_delegate->model().vaults(), std::move(environment), *m_folderChooser, window);
    });
    m_window->setVaultSettingsSheetBuilder([this, sheetActions](QWidget *window, VaultManager::Vault vault) -> QDialog * {
        VaultSettingsForm::Environment environment;
        environment.actions = sheetActions();
        environment.workspace = &Workspace::system();
        return new VaultSettingsSheet(*m_delegate->model().vaults(), std::move(vault), std::move(environment), window);
    });
}

void Application::buildSettingsPages()
{
    // The folder dialog is window-modal over the settings window.
    m_settingsFolderChooser = std::make_unique<DialogFolderChooser>(m_settings.get());
    VaultManager &vaults = *m_delegate->model().vaults();
    const auto general = [this, &vaults] {
        return new GeneralSettingsPage(vaults, m_delegate->loginItem(), *m_settingsFolderChooser);
    };
    m_settings->setPage(SettingsWindow::Page::general, general());
    m_settings->setPage(SettingsWindow::Page::security, new SecuritySettingsPage(vaults));
    m_settings->setPage(SettingsWindow::Page::about, new AboutSettingsPage(AboutSettings::bundleVersion()));
    // The login item's state is read when the page is made: made anew at
    // each opening, it shows a change made outside meanwhile.
    connect(m_settings.get(), &SettingsWindow::aboutToOpen, this,
            [this, general] { m_settings->setPage(SettingsWindow::Page::general, general()); });
}

void Application::listen(SingleInstance &instance)
{
    connect(&instance, &SingleInstance::activationRequested, this,
            [this](const QString &token) { m_window->bringForward(token); });
}

void Application::start()
{
    m_window->show();
    if (m_fitToScreen)
        keepOnScreen(*m_window);
    if (RuntimeFlags::isRunningTests())
        return;
    TaskStarter::start(m_delegate->model().start(), "Starting");
}

void Application::quit()
{
    emit quitting();
    // Not quit(): in Qt 6 it asks every window to close, and one refusing
    // would cancel a quit that has been decided already.
    QCoreApplication::exit(0);
}
