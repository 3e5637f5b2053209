/*
 * Lays out the main window: a menu bar filled from the commands, a toolbar kept hidden except for
 * a vault, and a splitter with the sidebar and a stack of detail pages (loading, welcome, no
 * selection, and at most one vault screen). updateDetail() chooses the page from the model
 * whenever the vault list loads or changes or the selection changes; a vault's screen is kept
 * while that vault stays selected and is dropped otherwise. The create and vault-settings sheets
 * follow the model's state: they open when it is set, close when it is cleared, and clear it
 * themselves when the user closes them. Builders let callers supply the welcome screen, vault
 * screens and sheets.
 */
#include "MainWindow.h"

#include "AppAlert.h"
#include "AppModel.h"
#include "EditCommands.h"
#include "MenuCommands.h"
#include "SidebarView.h"
#include "VaultDetailView.h"
#include "WelcomeView.h"

#include "browser/FileBrowserManager.h"
#include "browser_views/FileBrowserView.h"
#include "browser_views/FileGridView.h"
#include "browser_views/FileListView.h"
#include "browser_views/FileTransfer.h"
#include "design/AppearanceService.h"
#include "design/BusyIndicator.h"
#include "design/Palette.h"
#include "design/QuietPlaceholder.h"
#include "model/Localized.h"
#include "services/RuntimeFlags.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindow>

namespace {
// Stretches above and below centre the content vertically; the object name lets the page be found
// by name.
QWidget *centred(QWidget *content, const QString &name)
{
    auto *page = new QWidget;
    page->setObjectName(name);
    auto *layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->addWidget(content, 0, Qt::AlignCenter);
    layout->addStretch(1);
    return page;
}

// A sheet whose real content arrives with its own screen.
QDialog *standInSheet(QWidget *window, const QString &title)
{
    // Holds only its title as text and a Cancel button that rejects; used when no builder is set.
    auto *sheet = new QDialog(window);
    sheet->setWindowTitle(title);
    auto *layout = new QVBoxLayout(sheet);
    layout->addWidget(new QLabel(title, sheet));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, sheet);
    buttons->button(QDialogButtonBox::Cancel)->setText(localized("Cancel"));
    QObject::connect(buttons, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
    layout->addWidget(buttons);
    sheet->resize(420, 160);
    return sheet;
}
} // namespace

MainWindow::MainWindow(AppModel &model, MenuCommands &commands, AppearanceService *appearance, QWidget *parent)
    : QMainWindow(parent)
    , m_model(model)
    , m_appearance(appearance)
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(localized("Ostrim Vault"));
    commands.fill(menuBar());
    m_toolbar = new QToolBar(this);
    m_toolbar->setObjectName(QStringLiteral("toolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setIconSize(QSize(16, 16));
    // The window has no menu to hide its one toolbar.
    m_toolbar->toggleViewAction()->setVisible(false);
    // Hidden until a vault screen is shown; updateToolbar() shows it.
    m_toolbar->hide();
    addToolBar(Qt::TopToolBarArea, m_toolbar);

    m_splitter = new QSplitter(Qt::Horizontal, this);
    // Neither side can be dragged down to nothing.
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setMinimumSize(minimumContentSize);
    m_details = new QStackedWidget(m_splitter);
    m_details->setAutoFillBackground(true);
    // The detail column takes what the sidebar leaves in the narrowest
    // window. Left to its screens' own minimums, a wider screen (the
    // browser's) would push the sidebar narrower each time it is shown.
    m_details->setMinimumWidth(minimumContentSize.width() - sidebarMaximumWidth - m_splitter->handleWidth());
    auto *spinner = new BusyIndicator(16);
    spinner->setColor(Palette::inkSecondary);
    m_loading = centred(spinner, QStringLiteral("loading"));
    // The welcome buttons go straight to the model.
    auto *welcome = new WelcomeView(RuntimeFlags::isSandboxed());
    connect(welcome, &WelcomeView::createRequested, &m_model, &AppModel::requestNewVault);
    connect(welcome, &WelcomeView::openRequested, &m_model, &AppModel::openExistingVault);
    m_welcome = welcome;
    m_noSelection = new QuietPlaceholder(QStringLiteral("lock.shield"), localized("No Vault Selected"),
                                         localized("Select a vault in the sidebar."));
    m_noSelection->setObjectName(QStringLiteral("noSelection"));
    // The three fixed pages come first in the stack; a vault screen is added after them.
    for (QWidget *page : {m_loading, m_welcome, m_noSelection})
        m_details->addWidget(page);
    m_splitter->addWidget(m_details);
    // setSidebar() puts the sidebar at index 0, so factor 0 keeps its width and any widening of
    // the window goes to the details.
    setSidebar(new SidebarView(m_model));
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    setCentralWidget(m_splitter);
    // The menu bar's height is added so that the area under it is defaultSize.
    resize(defaultSize + QSize(0, menuBar()->sizeHint().height()));

    m_alert = new AppAlert(m_model, this);
    commands.edit->setFallback([this](EditCommands::Command command, QWidget *focus) -> std::function<void()> {
        // A focus in another window gets no fallback; a null focus goes on.
        if (focus && focus->window() != this)
            return {};
        // Elsewhere on the browser screen (a crumb, the path bar) the
        // commands act on what the listing shows selected.
        if (QWidget *listing = listingAround(focus))
            return [listing = QPointer<QWidget>(listing), command] {
                // The guarded pointer makes the work do nothing if the listing is deleted before
                // it runs.
                if (listing)
                    EditCommands::perform(command, listing);
            };
        // The empty vault's screen has no listing to hold the focus: a paste
        // with the focus anywhere else in this window goes into its folder.
        if (command != EditCommands::Command::paste)
            return {};
        // The selected browser is consulted only while files can be used.
        const std::shared_ptr<FileBrowserManager> browser = m_model.canUseFiles() ? m_model.selectedBrowser() : nullptr;
        if (!browser || !browser->isVaultEmpty())
            return {};
        // The captured pointer keeps the browser alive until the work runs.
        return [browser] { FileTransfer::paste(*browser); };
    });

    const std::shared_ptr<VaultManager> vaults = m_model.vaults();
    connect(vaults.get(), &VaultManager::isLoadedChanged, this, &MainWindow::updateDetail);
    connect(vaults.get(), &VaultManager::vaultsChanged, this, &MainWindow::updateDetail);
    connect(&m_model, &AppModel::selectedVaultIDChanged, this, &MainWindow::updateDetail);
    connect(&m_model, &AppModel::isShowingCreateSheetChanged, this, &MainWindow::presentCreateSheet);
    connect(&m_model, &AppModel::vaultSettingsTargetChanged, this, &MainWindow::presentVaultSettingsSheet);
    connect(vaults.get(), &VaultManager::settingsChanged, this, &MainWindow::applySettings);
    // On this first call the previews setting is only recorded, since nothing is stored yet to
    // compare with.
    applySettings();
    updateDetail();
}

MainWindow::~MainWindow()
{
    // The toolbar lets go of the vault screen's items (its search field
    // among them) before the screen goes.
    m_toolbar->clear();
}

QWidget *MainWindow::listingAround(QWidget *focus) const
{
    // Only a shown vault screen can have a listing.
    auto *screen = m_detail == Detail::vault ? qobject_cast<VaultDetailView *>(m_vaultScreen) : nullptr;
    FileBrowserView *browser = screen ? screen->browserView() : nullptr;
    // A focus outside the browser, or a disabled browser, gives no listing.
    if (!browser || !focus || !browser->isAncestorOf(focus) || !browser->isEnabled())
        return nullptr;
    QWidget *listing = browser->contentWidget();
    // Only the grid or the list counts; any other content the browser shows gives none.
    return listing == browser->grid() || listing == browser->list() ? listing : nullptr;
}

void MainWindow::setSidebar(QWidget *sidebar)
{
    // The old sidebar is deleted once control returns to the event loop.
    if (m_sidebar)
        m_sidebar->deleteLater();
    m_sidebar = sidebar;
    m_sidebar->setMinimumWidth(sidebarMinimumWidth);
    m_sidebar->setMaximumWidth(sidebarMaximumWidth);
    m_splitter->insertWidget(0, m_sidebar);
    // The sidebar takes its ideal width and the details get the rest of the default width.
    m_splitter->setSizes({sidebarIdealWidth, defaultSize.width() - sidebarIdealWidth});
}

void MainWindow::setWelcomeScreen(QWidget *welcome)
{
    // The new screen is inserted at the old one's index before the old one is removed, so the
    // stack's order is kept; removeWidget() does not delete, hence deleteLater().
    const int index = m_details->indexOf(m_welcome);
    m_details->insertWidget(index, welcome);
    m_details->removeWidget(m_welcome);
    m_welcome->deleteLater();
    m_welcome = welcome;
    updateDetail();
}

void MainWindow::setVaultScreenBuilder(VaultScreenBuilder builder)
{
    m_vaultScreenBuilder = std::move(builder);
    // Forgetting the ID makes even the same vault get a screen from the new builder.
    m_vaultScreenID.reset();
    updateDetail();
}

QWidget *MainWindow::detailWidget() const
{
    return m_details->currentWidget();
}

void MainWindow::updateDetail()
{
    const std::shared_ptr<VaultManager> vaults = m_model.vaults();
    const VaultManager::Vault selected = m_model.selectedVault();
    // The previous state tells, at the end, whether the toolbar has to be placed again.
    const Detail shownDetail = m_detail;
    const QWidget *shownScreen = m_vaultScreen;
    // Loading wins over an empty list, which wins over a selection. Example: loaded, two vaults,
    // none selected gives the no-selection page. Test runs skip the loading page.
    if (!vaults->isLoaded() && !RuntimeFlags::isRunningTests()) {
        m_detail = Detail::loading;
        m_details->setCurrentWidget(m_loading);
    } else if (vaults->vaults().isEmpty()) {
        m_detail = Detail::welcome;
        m_details->setCurrentWidget(m_welcome);
    } else if (selected) {
        m_detail = Detail::vault;
        showVaultScreen(selected);
    } else {
        m_detail = Detail::noSelection;
        m_details->setCurrentWidget(m_noSelection);
    }
    if (m_detail != Detail::vault && m_vaultScreen) {
        // Another vault later gets a screen of its own, with nothing typed.
        dropVaultScreen();
        m_vaultScreenID.reset();
    }
    updateTitle();
    // Placed again only for another screen: the search field keeps its focus.
    if (m_detail != shownDetail || m_vaultScreen != shownScreen || m_toolbar->isVisibleTo(this) != (m_detail == Detail::vault))
        updateToolbar();
}

void MainWindow::dropVaultScreen()
{
    // Cut first, so the screen's title and toolbar signals no longer reach the window before it is
    // deleted.
    disconnect(m_vaultScreen, nullptr, this, nullptr);
    // Its items belong to the screen, so the toolbar lets go of them before the screen goes.
    m_toolbar->clear();
    m_details->removeWidget(m_vaultScreen);
    m_vaultScreen->deleteLater();
    m_vaultScreen = nullptr;
}

void MainWindow::updateTitle()
{
    auto *screen = m_detail == Detail::vault ? qobject_cast<VaultDetailView *>(m_vaultScreen) : nullptr;
    // A screen made by a builder that is not a VaultDetailView leaves the app's own title.
    setWindowTitle(screen ? screen->title() : localized("Ostrim Vault"));
}

void MainWindow::updateToolbar()
{
    auto *screen = m_detail == Detail::vault ? qobject_cast<VaultDetailView *>(m_vaultScreen) : nullptr;
    m_toolbar->clear();
    if (screen)
        screen->placeToolbarItems(m_toolbar);
    m_toolbar->setVisible(m_detail == Detail::vault);
}

void MainWindow::showVaultScreen(const VaultManager::Vault &vault)
{
    // The same vault keeps its screen and whatever is typed in it.
    if (m_vaultScreen && m_vaultScreenID == vault->id()) {
        m_details->setCurrentWidget(m_vaultScreen);
        return;
    }
    if (m_vaultScreen)
        dropVaultScreen();
    m_vaultScreen = m_vaultScreenBuilder ? m_vaultScreenBuilder(vault) : new VaultDetailView(m_model, vault);
    m_vaultScreenID = vault->id();
    // Only a VaultDetailView has title and toolbar changes to follow.
    if (auto *screen = qobject_cast<VaultDetailView *>(m_vaultScreen)) {
        connect(screen, &VaultDetailView::titleChanged, this, &MainWindow::updateTitle);
        connect(screen, &VaultDetailView::toolbarChanged, this, &MainWindow::updateToolbar);
    }
    m_details->addWidget(m_vaultScreen);
    m_details->setCurrentWidget(m_vaultScreen);
}

void MainWindow::presentCreateSheet()
{
    // Closing it runs its finished handler, which sets the model's flag to false again, where it
    // already is.
    if (!m_model.isShowingCreateSheet()) {
        if (m_createSheet)
            m_createSheet->close();
        return;
    }
    // At most one create sheet at a time.
    if (m_createSheet)
        return;
    QDialog *sheet = m_createSheetBuilder ? m_createSheetBuilder(this) : standInSheet(this, localized("New Vault"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (m_createSheet == sheet)
            m_createSheet = nullptr;
        // Any close, accepted or rejected, clears the flag, so the next request opens a new sheet.
        m_model.setShowingCreateSheet(false);
    });
    m_createSheet = sheet;
    sheet->open();
}

void MainWindow::presentVaultSettingsSheet()
{
    const VaultManager::Vault target = m_model.vaultSettingsTarget();
    // The sheet belongs to its vault: asked again for the same vault, it
    // stays as it is, with whatever is typed in it.
    if (m_vaultSettingsSheet && target && m_vaultSettingsID == target->id())
        return;
    // The pointer is cleared before closing, so the old sheet's finished handler does not clear
    // the target, which now names the new vault or none.
    if (m_vaultSettingsSheet) {
        // Another vault replaces the sheet; none closes it.
        QDialog *old = m_vaultSettingsSheet;
        m_vaultSettingsSheet = nullptr;
        old->close();
    }
    if (!target)
        return;
    QDialog *sheet = m_vaultSettingsBuilder ? m_vaultSettingsBuilder(this, target)
                                            : standInSheet(this, localized("Vault Settings"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // Closing by the user clears the target; a sheet replaced by another vault's does not.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (m_vaultSettingsSheet != sheet)
            return;
        m_vaultSettingsSheet = nullptr;
        m_model.setVaultSettingsTarget(nullptr);
    });
    m_vaultSettingsSheet = sheet;
    m_vaultSettingsID = target->id();
    sheet->open();
}

void MainWindow::applySettings()
{
    const AppSettings &settings = m_model.vaults()->settings();
    // Set only on a difference, so an unchanged preference is not applied again.
    if (m_appearance && m_appearance->preference() != settings.appearance)
        m_appearance->setPreference(settings.appearance);
    // The previews setting reaches open browsers on a change only; a browser
    // made later reads it from the settings itself.
    if (m_previewsEnabled && *m_previewsEnabled != settings.previewsEnabled)
        applyPreviewsEnabled(settings.previewsEnabled);
    // Recorded on every call, so the next change can be compared with it.
    m_previewsEnabled = settings.previewsEnabled;
}

void MainWindow::applyPreviewsEnabled(bool enabled)
{
    for (const VaultManager::Vault &vault : m_model.vaults()->vaults()) {
        const std::shared_ptr<FileBrowserManager> browser = vault->browser();
        if (!browser)
            continue;
        browser->setPreviewsEnabled(enabled);
        // Turning previews off also clears any preview being shown.
        if (!enabled)
            browser->setPreviewURL(std::nullopt);
    }
}

void MainWindow::bringForward(const QString &activationToken)
{
    // Wayland lets a window take the focus only with the token of the
    // launch that asked for it.
    if (!activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    // Only the minimized bit is removed, so a maximized window comes back maximized.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}
