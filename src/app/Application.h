#pragma once

#include "AppDelegate.h"

#include <QObject>

#include <memory>

class AppearanceService;
class ColorSchemeSource;
class FingerprintPromptDialog;
class FolderChooser;
class MainWindow;
class MenuCommands;
class QuitController;
class SettingsWindow;
class ShutdownInhibitor;
class SignalRouter;
class SingleInstance;
class TrayIcon;

// The running application: the model, its windows and menus, and every way
// the system reaches it (a later launch, the tray, the end of the session,
// signals, a coming shutdown), all of them routed into one quit decision.
// When the decision is to quit, the event loop ends with exit code 0.
class Application : public QObject
{
    Q_OBJECT
public:
    struct Integration {
        // The desktop's colour scheme; none: light.
        ColorSchemeSource *colorScheme = nullptr;
        ShutdownInhibitor *shutdown = nullptr;
        // Routes SIGTERM, SIGINT and SIGHUP into the quit.
        bool routeSignals = false;
        // A tray icon where the desktop has a tray.
        bool tray = false;
        // The end of an X11 session quits as the system asks.
        bool sessionManager = false;
        // The main window opens whole on its screen, a small one too (a
        // test's screen is no one's: its windows keep their sizes).
        bool fitToScreen = false;
    };

    Application(AppDelegate::Parts parts, Integration integration, QObject *parent = nullptr);
    ~Application() override;

    AppModel &model() const { return m_delegate->model(); }
    MainWindow &mainWindow() const { return *m_window; }
    SettingsWindow &settingsWindow() const { return *m_settings; }
    MenuCommands &commands() const { return *m_commands; }
    QuitController &quitController() const { return *m_quit; }
    TrayIcon *tray() const { return m_tray.get(); }

    // Hands later launches' requests to the main window.
    void listen(SingleInstance &instance);

    // Shows the main window and starts the model (not in a test run).
    void start();

signals:
    // The quit was decided; the event loop is ending.
    void quitting();

private:
    void quit();
    void buildSheets();
    void buildSettingsPages();

    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<MenuCommands> m_commands;
    std::unique_ptr<AppearanceService> m_appearance;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<FolderChooser> m_folderChooser;
    std::unique_ptr<SettingsWindow> m_settings;
    std::unique_ptr<FolderChooser> m_settingsFolderChooser;
    std::unique_ptr<QuitController> m_quit;
    std::shared_ptr<FingerprintPromptDialog> m_prompt;
    std::unique_ptr<SignalRouter> m_signals;
    std::unique_ptr<TrayIcon> m_tray;
    bool m_fitToScreen = false;
};
