#pragma once

#include "vaults/VaultManager.h"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <optional>

class AppAlert;
class AppModel;
class AppearanceService;
class MenuCommands;
#include <QDialog>
class QSplitter;
class QStackedWidget;
class QToolBar;

// The application's one main window: the vault sidebar beside the detail
// column, the menu bar, the create and vault settings sheets, the one alert,
// the application-wide appearance and the previews setting handed to every
// open browser. Closing it only hides it: the application keeps running.
//
// A vault's screen gives the window its title ("Name — State") and the
// items of its toolbar. The sidebar, the welcome screen, the vault screens
// and the sheets are slots: the sheets' builders are set by the
// application; until then simple stand-ins take their place.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    static constexpr QSize defaultSize{1080, 720};
    static constexpr QSize minimumContentSize{820, 600};
    static constexpr int sidebarMinimumWidth = 200;
    static constexpr int sidebarIdealWidth = 230;
    static constexpr int sidebarMaximumWidth = 320;

    enum class Detail { loading, welcome, vault, noSelection };

    using VaultScreenBuilder = std::function<QWidget *(VaultManager::Vault)>;
    using SheetBuilder = std::function<QDialog *(QWidget *window)>;
    using VaultSheetBuilder = std::function<QDialog *(QWidget *window, VaultManager::Vault)>;

    // `appearance`: puts the settings' appearance into effect; none in tests.
    MainWindow(AppModel &model, MenuCommands &commands, AppearanceService *appearance = nullptr,
               QWidget *parent = nullptr);
    ~MainWindow() override;

    void setSidebar(QWidget *sidebar);
    void setWelcomeScreen(QWidget *welcome);
    void setVaultScreenBuilder(VaultScreenBuilder builder);
    void setCreateSheetBuilder(SheetBuilder builder) { m_createSheetBuilder = std::move(builder); }
    void setVaultSettingsSheetBuilder(VaultSheetBuilder builder) { m_vaultSettingsBuilder = std::move(builder); }

    Detail detail() const { return m_detail; }
    QWidget *detailWidget() const;
    QSplitter *splitter() const { return m_splitter; }
    QToolBar *toolbar() const { return m_toolbar; }
    QWidget *sidebar() const { return m_sidebar; }
    AppAlert *alert() const { return m_alert; }
    QDialog *createSheet() const { return m_createSheet; }
    QDialog *vaultSettingsSheet() const { return m_vaultSettingsSheet; }

    // Shows the window and brings it forward, with the launch's activation
    // token when a later launch asked for it.
    void bringForward(const QString &activationToken = {});

private:
    void updateDetail();
    void showVaultScreen(const VaultManager::Vault &vault);
    void dropVaultScreen();
    void updateTitle();
    // The grid or list of the browser screen that `focus` lies on, if any.
    QWidget *listingAround(QWidget *focus) const;
    void updateToolbar();
    void presentCreateSheet();
    void presentVaultSettingsSheet();
    void applySettings();
    void applyPreviewsEnabled(bool enabled);

    AppModel &m_model;
    AppearanceService *m_appearance;
    QSplitter *m_splitter;
    QToolBar *m_toolbar;
    QWidget *m_sidebar = nullptr;
    QStackedWidget *m_details;
    QWidget *m_loading;
    QWidget *m_welcome;
    QWidget *m_noSelection;
    QWidget *m_vaultScreen = nullptr;
    std::optional<QUuid> m_vaultScreenID;
    Detail m_detail = Detail::loading;
    AppAlert *m_alert;
    VaultScreenBuilder m_vaultScreenBuilder;
    SheetBuilder m_createSheetBuilder;
    VaultSheetBuilder m_vaultSettingsBuilder;
    QPointer<QDialog> m_createSheet;
    QPointer<QDialog> m_vaultSettingsSheet;
    std::optional<QUuid> m_vaultSettingsID;
    std::optional<bool> m_previewsEnabled;
};
