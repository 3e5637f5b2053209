/*
 * Assembles the browser screen: a header, an overview strip that collapses, and a card holding the
 * breadcrumbs, the listing stack and the transfer bar. It also owns a search field kept out of the
 * layout and the actions a toolbar shows. The browser's signals drive showContent(), which picks
 * one of the stack's five pages, and showError() and showLockFailure(), which keep at most one
 * alert of each kind open. An event filter handles drag highlighting, resizes, and the search
 * field's keys and reparenting. The item model is owned here and must outlive the views that show
 * it.
 */
#include "browser_views/FileBrowserView.h"

#include "browser/FileBrowserManager.h"
#include "browser/FileItemModel.h"
#include "browser_views/BreadcrumbBar.h"
#include "browser_views/BrowserViewsLogging.h"
#include "browser_views/ConflictPresenter.h"
#include "browser_views/ConflictSheet.h"
#include "browser_views/EmptyVaultView.h"
#include "browser_views/FileGridView.h"
#include "browser_views/FileListView.h"
#include "browser_views/FileTransfer.h"
#include "browser_views/OverviewStrip.h"
#include "browser_views/PreviewWindow.h"
#include "browser_views/ShownFileName.h"
#include "browser_views/TransferBar.h"
#include "browser_views/VaultHeader.h"
#include "design/AlertStyle.h"
#include "design/Appearance.h"
#include "design/Card.h"
#include "design/FileUrls.h"
#include "design/MenuButton.h"
#include "design/Painting.h"
#include "design/Palette.h"
#include "design/QuietPlaceholder.h"
#include "design/StyledLabel.h"
#include "design/SymbolIcon.h"
#include "design/Symbols.h"
#include "design/TopEdgeReveal.h"
#include "model/UserText.h"
#include "platform/Workspace.h"
#include "vaults/VaultController.h"

#include <QAction>
#include <QActionGroup>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QStylePainter>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>
#include <QVBoxLayout>

namespace {
// A 1-pixel hairline across the card.
class Rule : public QWidget
{
public:
    explicit Rule(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    // Fills its whole 1-point height with the hairline colour.
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), resolved(Palette::hairline)); }
};

// The accent frame over the listing while files hover; clicks pass through.
class DropHighlight : public QWidget
{
public:
    explicit DropHighlight(QWidget *parent)
        : QWidget(parent)
    {
        // Transparent to the mouse and hidden until a drag with files comes in.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Inset 6 points from the listing's edges: an accent fill at 5% opacity, with a 2-point
        // accent stroke inside the frame.
        const QRectF frame = QRectF(rect()).adjusted(6, 6, -6, -6);
        Painting::fill(painter, Painting::roundedRect(frame, 12), resolved(Palette::accent, 0.05));
        Painting::strokeInside(painter, frame, 12, resolved(Palette::accent), 2);
    }
};

// An action that a toolbar shows as a MenuButton.
class MenuAction : public QWidgetAction
{
public:
    using QWidgetAction::QWidgetAction;

protected:
    QWidget *createWidget(QWidget *parent) override
    {
        auto *button = new MenuButton(parent);
        button->setDefaultAction(this);
        // Opens the menu on press, since the More action has no trigger of its own.
        button->setPopupMode(QToolButton::InstantPopup);
        button->setAutoRaise(true);
        // Reached by Tab; a click leaves the keys where they were.
        button->setFocusPolicy(Qt::TabFocus);
        // Follows the toolbar's icon size and button style, both now and when they change.
        if (auto *toolbar = qobject_cast<QToolBar *>(parent)) {
            button->setIconSize(toolbar->iconSize());
            button->setToolButtonStyle(toolbar->toolButtonStyle());
            connect(toolbar, &QToolBar::iconSizeChanged, button, &QToolButton::setIconSize);
            connect(toolbar, &QToolBar::toolButtonStyleChanged, button, &QToolButton::setToolButtonStyle);
        }
        return button;
    }
};
} // namespace

FileBrowserView::FileBrowserView(VaultController *vault, std::shared_ptr<FileBrowserManager> browser,
                                 BrowserScreenServices services, QWidget *parent)
    : QWidget(parent)
    , m_vault(vault)
    , m_browser(std::move(browser))
    , m_services(std::move(services))
    , m_model(std::make_unique<FileItemModel>(m_browser.get()))
{
    // The raw pointer is used for wiring. The shared_ptr member keeps the browser alive as long as
    // this view.
    FileBrowserManager *browserModel = m_browser.get();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 6, 24, 22);
    // The overview brings its own gap below it, so that its room can grow
    // and shrink smoothly: the stack's 18 points between children are
    // spaced by hand.
    layout->setSpacing(0);
    m_header = new VaultHeader(vault, this);
    layout->addWidget(m_header);
    layout->addSpacing(18);
    m_overview = new OverviewStrip(vault, browserModel, this);
    // The overview is wrapped in a reveal that brings its own 18-point gap. resizeEvent decides
    // whether it is shown.
    m_overviewReveal = new TopEdgeReveal(m_overview, 18, overviewMilliseconds, this);
    layout->addWidget(m_overviewReveal);

    auto *card = new Card(0, 16, this);
    QVBoxLayout *cardLayout = card->contentLayout();
    cardLayout->setSpacing(0);
    // Inside the card's hairline, which the children would cover otherwise.
    cardLayout->setContentsMargins(1, 1, 1, 1);
    // The root crumb takes the vault's name. The recordChanged connection below keeps that name
    // current.
    m_breadcrumbs = new BreadcrumbBar(browserModel, vault->record().name, card);
    cardLayout->addWidget(m_breadcrumbs);
    cardLayout->addWidget(new Rule(card));

    m_listingArea = new QWidget(card);
    m_listingArea->setAcceptDrops(true);
    // Watched for drags over the listing and for resizes, which move the highlight and the mask.
    m_listingArea->installEventFilter(this);
    auto *areaLayout = new QVBoxLayout(m_listingArea);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(m_listingArea);
    areaLayout->addWidget(m_stack);

    // Delete requests from the grid and the list come back here, so one confirmation box serves
    // both. Import and export pass straight through and may be empty.
    BrowserCommands commands{[this](QList<FileItem> items) { requestDelete(items); }, m_services.importFiles,
                             m_services.exportSelection};
    m_emptyVault = new EmptyVaultView(m_stack);
    connect(m_emptyVault, &EmptyVaultView::addFiles, this, [this] {
        if (m_services.importFiles)
            m_services.importFiles();
    });
    m_noResults = new QuietPlaceholder(QStringLiteral("magnifyingglass"), tr("No Results"), QString(), m_stack);
    m_emptyFolder = new QuietPlaceholder(QStringLiteral("folder"), tr("Empty Folder"), tr("Drop files here to add them."),
                                         m_stack);
    m_grid = new FileGridView(browserModel, m_model.get(), commands, m_stack);
    m_list = new FileListView(browserModel, m_model.get(), commands, m_stack);
    // showContent() selects pages by widget, not by index, so this order does not matter.
    for (QWidget *page : {static_cast<QWidget *>(m_emptyVault), static_cast<QWidget *>(m_noResults),
                          static_cast<QWidget *>(m_emptyFolder), static_cast<QWidget *>(m_grid), static_cast<QWidget *>(m_list)})
        m_stack->addWidget(page);
    // The viewports are watched only so that a drag over a view lights the highlight. Their drag
    // and drop events are not consumed and go on to the views.
    for (QWidget *viewport : {m_grid->viewport(), m_list->viewport()})
        viewport->installEventFilter(this);
    // Created after the stack, so it sits above it. setDropTargeted() raises it again whenever it
    // is shown.
    m_dropHighlight = new DropHighlight(m_listingArea);
    cardLayout->addWidget(m_listingArea, 1);

    m_transferRule = new Rule(card);
    cardLayout->addWidget(m_transferRule);
    m_transfers = new TransferBar(browserModel, card);
    cardLayout->addWidget(m_transfers);
    layout->addWidget(card, 1);

    m_search = new QLineEdit(this);
    m_search->hide(); // the main window places it in its toolbar
    m_search->setPlaceholderText(tr("Search in Vault"));
    // A placeholder is read as a description only: the field needs a name.
    m_search->setAccessibleName(tr("Search in Vault"));
    m_search->setClearButtonEnabled(true);
    m_search->setText(browserModel->searchText());
    // textEdited fires only on the user's typing, so the setText below does not send the text back
    // to the browser.
    connect(m_search, &QLineEdit::textEdited, browserModel, &FileBrowserManager::setSearchText);
    m_search->installEventFilter(this);
    connect(browserModel, &FileBrowserManager::searchTextChanged, this, [this] {
        // The text is set only when it differs, so the field's own edit does not reset its cursor.
        if (m_search->text() != m_browser->searchText())
            m_search->setText(m_browser->searchText());
    });

    buildActions();
    m_conflicts = new ConflictPresenter(browserModel, this);
    m_preview = new PreviewWindow(browserModel, this);

    // Each of these can change which page fits.
    for (auto signal : {&FileBrowserManager::isVaultEmptyChanged, &FileBrowserManager::isSearchingChanged,
                        &FileBrowserManager::searchResultsChanged, &FileBrowserManager::visibleItemsChanged,
                        &FileBrowserManager::isLoadingChanged, &FileBrowserManager::viewModeChanged})
        connect(browserModel, signal, this, &FileBrowserView::showContent);
    // A new search text also has to refresh the "No Results" detail, which quotes it.
    connect(browserModel, &FileBrowserManager::searchTextChanged, this, &FileBrowserView::showContent);
    connect(m_transfers, &TransferBar::rowsChanged, this, &FileBrowserView::showTransfers);
    connect(browserModel, &FileBrowserManager::errorMessageChanged, this, &FileBrowserView::showError);
    connect(vault, &VaultController::recordChanged, this, [this] {
        if (m_vault)
            m_breadcrumbs->setRootName(m_vault->record().name);
    });
    connect(vault, &VaultController::lastErrorChanged, this, &FileBrowserView::showLockFailure);
    connect(vault, &VaultController::stateChanged, this, &FileBrowserView::showLockFailure);
    // The overview's storage figures follow the listing (not the first showing).
    connect(browserModel, &FileBrowserManager::directoryItemsChanged, this, [this] {
        if (m_services.refreshStorage)
            m_services.refreshStorage();
    });
    connect(&Appearance::shared(), &Appearance::changed, this, [this] { update(); });

    // Brings pages, transfer bar and alerts in line with the browser's state at construction.
    showContent();
    showTransfers();
    showError();
    showLockFailure();
}

// m_model is a member, so it is destroyed after this body but before QWidget's destructor deletes
// the child widgets. That is why the stack, with the grid and the list in it, is deleted in the
// body.
FileBrowserView::~FileBrowserView()
{
    // The views go before the item model they show.
    delete m_stack;
}

void FileBrowserView::buildActions()
{
    FileBrowserManager *browser = m_browser.get();
    // Every action is added to this widget with WidgetWithChildrenShortcut, so its shortcuts work
    // only while focus is inside the browser screen.
    auto make = [this](const QString &text, const QString &symbol, const QString &help, bool menu = false) {
        QAction *action = menu ? new MenuAction(this) : new QAction(this);
        action->setText(text);
        if (!symbol.isEmpty())
            SymbolIcon::set(action, symbol, Palette::ink);
        action->setToolTip(help);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(action);
        return action;
    };
    m_back = make(tr("Back"), QStringLiteral("chevron.left"), tr("Back"));
    m_back->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_BracketLeft), QKeySequence(Qt::ALT | Qt::Key_Left)});
    connect(m_back, &QAction::triggered, browser, &FileBrowserManager::goBack);
    m_forward = make(tr("Forward"), QStringLiteral("chevron.right"), tr("Forward"));
    m_forward->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_BracketRight), QKeySequence(Qt::ALT | Qt::Key_Right)});
    connect(m_forward, &QAction::triggered, browser, &FileBrowserManager::goForward);
    // Back and Forward are enabled only while their history stack has entries.
    auto followStacks = [this] {
        m_back->setEnabled(!m_browser->backStack().isEmpty());
        m_forward->setEnabled(!m_browser->forwardStack().isEmpty());
    };
    connect(browser, &FileBrowserManager::backStackChanged, this, followStacks);
    connect(browser, &FileBrowserManager::forwardStackChanged, this, followStacks);
    followStacks();

    m_newFolder = make(tr("New Folder"), QStringLiteral("folder.badge.plus"), tr("New Folder"));
    connect(m_newFolder, &QAction::triggered, this, [this] {
        if (m_services.newFolder)
            m_services.newFolder();
    });
    m_import = make(tr("Import Files"), QStringLiteral("square.and.arrow.down"), tr("Import Files"));
    connect(m_import, &QAction::triggered, this, [this] {
        if (m_services.importFiles)
            m_services.importFiles();
    });

    // The group makes List and Grid exclusive: checking one unchecks the other.
    m_viewModes = new QActionGroup(this);
    m_listMode = make(tr("List"), QStringLiteral("list.bullet"), tr("Change View"));
    m_gridMode = make(tr("Grid"), QStringLiteral("square.grid.2x2"), tr("Change View"));
    for (QAction *mode : {m_listMode, m_gridMode}) {
        mode->setCheckable(true);
        m_viewModes->addAction(mode);
    }
    connect(m_listMode, &QAction::triggered, browser, [browser] { browser->setViewMode(BrowserViewMode::list); });
    connect(m_gridMode, &QAction::triggered, browser, [browser] { browser->setViewMode(BrowserViewMode::grid); });
    // The checked mode follows the browser, so a change made elsewhere shows here too.
    auto followMode = [this] {
        (m_browser->viewMode() == BrowserViewMode::list ? m_listMode : m_gridMode)->setChecked(true);
    };
    connect(browser, &FileBrowserManager::viewModeChanged, this, followMode);
    followMode();

    m_lock = make(tr("Lock"), QStringLiteral("lock.fill"), tr("Lock Vault (Ctrl+L)"));
    connect(m_lock, &QAction::triggered, this, [this] {
        if (m_services.lock)
            m_services.lock();
    });

    // The last argument makes this a MenuAction, so a toolbar shows it as a MenuButton with the
    // menu below.
    m_more = make(tr("More"), QStringLiteral("ellipsis"), tr("More"), true);
    auto *menu = new QMenu(this);
    m_showHidden = menu->addAction(tr("Show Hidden Files"));
    m_showHidden->setCheckable(true);
    m_showHidden->setChecked(browser->showHidden());
    // QAction::setChecked emits toggled only on a real change, so echoing the browser's value back
    // does not loop.
    connect(m_showHidden, &QAction::toggled, browser, &FileBrowserManager::setShowHidden);
    connect(browser, &FileBrowserManager::showHiddenChanged, this,
            [this] { m_showHidden->setChecked(m_browser->showHidden()); });
    menu->addSeparator();
    connect(menu->addAction(tr("Vault Settings…")), &QAction::triggered, this, [this] {
        if (m_services.openVaultSettings)
            m_services.openVaultSettings();
    });
    connect(menu->addAction(tr("Show Disk Image in File Manager")), &QAction::triggered, this, [this] {
        // Reveals the vault's disk image in the file manager. It needs both the workspace and the
        // vault.
        if (m_services.workspace && m_vault)
            m_services.workspace->activateFileViewerSelectingURLs({QUrl::fromLocalFile(m_vault->record().imagePath)});
    });
    m_more->setMenu(menu);

    // Copy, Paste, Delete and Find have no symbol or tooltip and are left out of toolbarActions().
    // They act through their standard shortcuts.
    m_copy = make(tr("Copy"), QString(), QString());
    m_copy->setShortcut(QKeySequence::Copy);
    connect(m_copy, &QAction::triggered, this, [this] { FileTransfer::copyToClipboard(m_browser->selectedItems()); });
    m_paste = make(tr("Paste"), QString(), QString());
    m_paste->setShortcut(QKeySequence::Paste);
    connect(m_paste, &QAction::triggered, this, [this] { FileTransfer::paste(*m_browser); });
    m_delete = make(tr("Delete…"), QString(), QString());
    m_delete->setShortcut(QKeySequence::Delete);
    connect(m_delete, &QAction::triggered, this, [this] { requestDelete(m_browser->selectedItems()); });
    m_find = make(tr("Find"), QString(), QString());
    m_find->setShortcut(QKeySequence::Find);
    connect(m_find, &QAction::triggered, this, [this] {
        m_search->setFocus(Qt::ShortcutFocusReason);
        m_search->selectAll();
    });
}

QList<QAction *> FileBrowserView::toolbarActions() const
{
    // The order the toolbar shows them in.
    return {m_back, m_forward, m_newFolder, m_import, m_listMode, m_gridMode, m_lock, m_more};
}

QWidget *FileBrowserView::contentWidget() const
{
    // The page currently shown: a placeholder, the grid or the list.
    return m_stack->currentWidget();
}

void FileBrowserView::showContent()
{
    FileBrowserManager &browser = *m_browser;
    // An optional list: nullopt means no results yet, which is not the same as an empty result.
    const std::optional<QList<FileItem>> results = browser.searchResults();
    // The checks are ordered. An empty vault wins over everything. "No Results" needs a finished
    // search that found nothing, so a search still running shows the listing.
    if (browser.isVaultEmpty()) {
        m_content = Content::emptyVault;
        m_stack->setCurrentWidget(m_emptyVault);
    } else if (browser.isSearching() && results && results->isEmpty()) {
        m_content = Content::noResults;
        m_noResults->detail()->setText(tr("Nothing in this vault matches “%1”.").arg(isolatedUserText(browser.searchText())));
        m_stack->setCurrentWidget(m_noResults);
    } else if (!browser.visibleItems().isEmpty() || browser.isSearching() || browser.isLoading()) {
        m_content = Content::listing;
        m_stack->setCurrentWidget(browser.viewMode() == BrowserViewMode::grid ? static_cast<QWidget *>(m_grid)
                                                                               : static_cast<QWidget *>(m_list));
    } else {
        m_content = Content::emptyFolder;
        m_stack->setCurrentWidget(m_emptyFolder);
    }
    // Reapplied because the highlight depends on whether the vault is empty, which may just have
    // changed.
    setDropTargeted(m_dropTargeted);
}

void FileBrowserView::orderTabs()
{
    // Qt's tab order links widgets in one window only. Before the field is placed in the main
    // window's toolbar, the two windows differ.
    if (m_search->window() != window())
        return;
    // Tab goes from the field to the grid, then to the list. Only one of them is visible at a
    // time.
    QWidget::setTabOrder(m_search, m_grid);
    QWidget::setTabOrder(m_grid, m_list);
}

void FileBrowserView::showTransfers()
{
    // The rule and the bar appear and disappear together. The mask then depends on whether the
    // listing ends at the card's corner.
    m_transferRule->setVisible(m_transfers->hasRows());
    m_transfers->setVisible(m_transfers->hasRows());
    clipListing();
}

// At the bottom of the card the listing (its scroll bars too) keeps inside
// the card's rounded corners; above the transfer bar it needs no clipping.
void FileBrowserView::clipListing()
{
    if (m_transfers->hasRows()) {
        m_listingArea->clearMask();
        return;
    }
    constexpr qreal radius = 15; // the card's 16, inside its hairline
    const QRectF area = m_listingArea->rect();
    QPainterPath shape;
    // The rounded rectangle reaches 30 points above the area, so its top corners fall outside and
    // are cut away by the intersection. Only the two bottom corners stay rounded, with radius 15.
    shape.addRoundedRect(area.adjusted(0, -2 * radius, 0, 0), radius, radius);
    QPainterPath bounds;
    bounds.addRect(area);
    m_listingArea->setMask(QRegion(shape.intersected(bounds).toFillPolygon().toPolygon()));
}

void FileBrowserView::requestDelete(const QList<FileItem> &items)
{
    // One box at a time: a request while a box is still open is dropped.
    if (items.isEmpty() || m_deleteBox)
        return;
    // The items are kept until the answer, since the selection may change while the box is open.
    m_pendingDelete = items;
    // The same text serves as the window title and the message.
    auto *box = new QMessageBox(QMessageBox::Warning, deleteTitle(items), deleteTitle(items), QMessageBox::NoButton, this);
    // A name is never markup.
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(tr("Deleted items are removed immediately and can’t be restored."));
    QPushButton *remove = box->addButton(tr("Delete"), QMessageBox::DestructiveRole);
    QPushButton *cancel = box->addButton(QMessageBox::Cancel);
    // Return must never delete for good.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    styleAlert(box);
    // finished fires for Delete, Cancel and Escape alike. Only Delete confirms, and the pending
    // items are cleared either way.
    connect(box, &QMessageBox::finished, this, [this, box, remove] {
        if (box->clickedButton() == remove)
            confirmDelete();
        m_pendingDelete.clear();
    });
    m_deleteBox = box;
    box->open();
}

QString FileBrowserView::deleteTitle(const QList<FileItem> &items)
{
    if (items.size() == 1)
        return tr("Delete “%1”?").arg(isolatedFileName(items.first().name));
    return tr("Delete %1 items?").arg(items.size());
}

void FileBrowserView::confirmDelete()
{
    // exchange empties the pending list, so a second confirm finds nothing to delete.
    const QList<FileItem> items = std::exchange(m_pendingDelete, {});
    // Deletion runs detached; its outcome is reported to the browser views' log under "delete".
    startDetached(m_browser->deleteItems(items), browserViewsLog(), "delete");
}

void FileBrowserView::showError()
{
    const std::optional<QString> message = m_browser->errorMessage();
    // With no message, an open box is closed.
    if (!message) {
        if (m_errorBox)
            m_errorBox->close();
        return;
    }
    if (m_errorBox) {
        // A new message while a box is open replaces its text instead of stacking a second box.
        m_errorBox->setInformativeText(*message);
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Couldn’t Complete the Operation"),
                                tr("Couldn’t Complete the Operation"), QMessageBox::Ok, this);
    box->setInformativeText(*message);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    styleAlert(box);
    // Dismissing the box clears the browser's message, so the same error is not shown again.
    connect(box, &QMessageBox::finished, this, [this] { m_browser->setErrorMessage(std::nullopt); });
    m_errorBox = box;
    box->open();
}

void FileBrowserView::showLockFailure()
{
    if (!m_vault)
        return;
    // A lock failed when an error is set while the vault is still unlocked.
    const bool failed = m_vault->lastError() && m_vault->state() == VaultState::unlocked;
    if (!failed) {
        // The box closes only once the error is cleared. A state change alone, with the error
        // still set, leaves it open.
        if (m_lockBox && !m_vault->lastError())
            m_lockBox->close();
        return;
    }
    if (m_lockBox)
        return;
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Couldn’t Lock the Vault"), tr("Couldn’t Lock the Vault"),
                                QMessageBox::NoButton, this);
    box->setInformativeText(m_vault->lastError()->errorDescription());
    QPushButton *again = box->addButton(tr("Try Again"), QMessageBox::AcceptRole);
    QPushButton *ok = box->addButton(QMessageBox::Ok);
    box->setEscapeButton(ok);
    box->setDefaultButton(ok);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    styleAlert(box);
    connect(box, &QMessageBox::finished, this, [this, box, again] {
        // The button is read first. Clearing the error then closes any box through
        // lastErrorChanged, and Try Again asks for another lock.
        const bool retry = box->clickedButton() == again;
        if (m_vault)
            m_vault->setLastError(std::nullopt);
        if (retry && m_services.lock)
            m_services.lock();
    });
    m_lockBox = box;
    box->open();
}

void FileBrowserView::setDropTargeted(bool targeted)
{
    m_dropTargeted = targeted;
    m_emptyVault->setTargeted(targeted);
    // The frame shows only over a listing; the empty-vault page shows its own targeted look.
    const bool highlight = targeted && !m_browser->isVaultEmpty();
    // The geometry is refreshed each time, in case the area was resized while the frame was
    // hidden.
    m_dropHighlight->setGeometry(m_listingArea->rect());
    m_dropHighlight->setVisible(highlight);
    if (highlight)
        m_dropHighlight->raise();
}

bool FileBrowserView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_search) {
        const auto *key = event->type() == QEvent::KeyPress ? static_cast<QKeyEvent *>(event) : nullptr;
        // Escape ends a search, as in file managers' search fields.
        if (key && key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && !m_search->text().isEmpty()) {
            m_search->clear();
            m_browser->setSearchText(QString());
            return true;
        }
        // Down goes on to what the search found.
        if (key && key->key() == Qt::Key_Down && key->modifiers() == Qt::NoModifier && m_content == Content::listing) {
            contentWidget()->setFocus(Qt::TabFocusReason);
            return true;
        }
        // Placed in the window's toolbar: Tab goes on from it to the listing.
        if (event->type() == QEvent::ParentChange)
            QMetaObject::invokeMethod(this, &FileBrowserView::orderTabs, Qt::QueuedConnection);
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::DragEnter:
        // Any watched widget lights the highlight for a drag with files, but only the listing area
        // accepts the drag here. The views receive the drags over their viewports.
        if (!fileUrls(*static_cast<QDragEnterEvent *>(event)->mimeData()).isEmpty()) {
            setDropTargeted(true);
            if (watched == m_listingArea) {
                static_cast<QDragEnterEvent *>(event)->setDropAction(Qt::CopyAction);
                event->accept();
                return true;
            }
        }
        break;
    case QEvent::DragMove:
        if (watched == m_listingArea) {
            static_cast<QDragMoveEvent *>(event)->setDropAction(Qt::CopyAction);
            event->accept();
            return true;
        }
        break;
    // Leaving or dropping on any watched widget turns the highlight off.
    case QEvent::DragLeave:
        setDropTargeted(false);
        break;
    case QEvent::Drop:
        setDropTargeted(false);
        if (watched == m_listingArea) {
            auto *drop = static_cast<QDropEvent *>(event);
            // No destination folder is given here, unlike a crumb, which passes its own.
            if (FileTransfer::drop(*m_browser, fileUrls(*drop->mimeData()), std::nullopt)) {
                drop->setDropAction(Qt::CopyAction);
                drop->accept();
            } else {
                drop->ignore();
            }
            // Consumed either way, so a drop on the listing area goes no further.
            return true;
        }
        break;
    case QEvent::Resize:
        if (watched == m_listingArea) {
            // The highlight and the rounded mask follow the listing area's size.
            m_dropHighlight->setGeometry(m_listingArea->rect());
            clipListing();
        }
        break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void FileBrowserView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The overview shows only when the screen is taller than overviewHeight. setShown is called
    // only when that answer flips, not on every resize.
    const bool shows = height() > overviewHeight;
    if (shows != m_showsOverview) {
        m_showsOverview = shows;
        m_overviewReveal->setShown(shows);
    }
}

void FileBrowserView::paintEvent(QPaintEvent *)
{
    // The canvas colour for the current appearance; the Appearance connection repaints it when
    // that changes.
    QPainter(this).fillRect(rect(), resolved(Palette::canvas));
}
