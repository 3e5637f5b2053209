/*
 * Shows one vault's detail column and keeps it in step with the vault. `refresh` runs at
 * construction and on each state, browser or record change, chooses which content to show, and
 * calls `present` to swap in a new screen only when that choice or the browser object changes.
 * After each refresh the title and the toolbar item list are compared with what was last
 * announced, and `titleChanged` or `toolbarChanged` is emitted only on a difference;
 * `toolbarChanged` asks for `placeToolbarItems` to be run again, which styles the items and chains
 * their Tab order. Find requests arrive through the model's flag, which `focusSearch` clears once
 * handled.
 */
#include "VaultDetailView.h"

#include "AppModel.h"
#include "LockingOverlay.h"
#include "TaskStarter.h"
#include "UnavailableVaultView.h"
#include "UnlockView.h"

#include "browser_views/FileBrowserView.h"
#include "design/Appearance.h"
#include "design/BusyIndicator.h"
#include "design/ChoiceAccessibility.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/SymbolIcon.h"
#include "design/Symbols.h"
#include "design/TextStyle.h"
#include "design/VaultIcon.h"
#include "design/VaultStateLabel.h"
#include "model/Localized.h"
#include "design/ShownVaultName.h"

#include <QAction>
#include <QActionGroup>
#include <QGridLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace {
// A space between toolbar items: `width` wide, or as wide as there is room.
QWidgetAction *spaceItem(QObject *parent, std::optional<int> width)
{
    // Made without a parent: `setDefaultWidget` hands the widget to the action, which owns it from
    // then on.
    auto *space = new QWidget;
    // With a width (12 for the gap before the trailing group) the spacer is pinned; without one it
    // expands and pushes every later item to the toolbar's far end.
    if (width)
        space->setFixedWidth(*width);
    else
        space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Parented to `parent`, so the same action object is reused on every placement; `refresh`
    // compares item lists by pointer, so a fresh spacer each time would count as a change.
    auto *item = new QWidgetAction(parent);
    item->setDefaultWidget(space);
    item->setVisible(true);
    return item;
}

// Takes the manager and the vault by value, so both stay alive across the await even if the view
// is deleted meanwhile; the outcome of `lock` is dropped.
QCoro::Task<> lockIgnoringOutcome(std::shared_ptr<VaultManager> vaults, VaultManager::Vault vault)
{
    // A failure shows as the vault's error, in the browser's alert.
    co_await vaults->lock(vault);
}

// Like `lockIgnoringOutcome`, it holds its own references across the await and discards the
// result.
QCoro::Task<> refreshStorageOf(std::shared_ptr<VaultManager> vaults, VaultManager::Vault vault)
{
    co_await vaults->refreshStorage(vault);
}
} // namespace

// `m_model` is held by reference for the view's whole life; the vault handle is shared with the
// manager and with every other view of it.
VaultDetailView::VaultDetailView(AppModel &model, VaultManager::Vault vault, Workspace *workspace, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_vault(std::move(vault))
    , m_workspace(workspace)
{
    setObjectName(QStringLiteral("vaultScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    // Made once and kept for the view's life; `toolbarActions` shows it only while the vault is
    // neither unlocked nor locking.
    m_vaultSettings = new QAction(localized("Vault Settings"), this);
    SymbolIcon::set(m_vaultSettings, QStringLiteral("slider.horizontal.3"), Palette::ink);
    m_vaultSettings->setToolTip(localized("Vault Settings"));
    connect(m_vaultSettings, &QAction::triggered, this, [this] { m_model.setVaultSettingsTarget(m_vault); });
    // Both spacers are created once so their identity holds across refreshes.
    m_flexibleSpace = spaceItem(this, std::nullopt);
    m_fixedSpace = spaceItem(this, 12);

    // All three signals go to `refresh`, which works out for itself what changed and does only the
    // work that change needs.
    connect(m_vault.get(), &VaultController::stateChanged, this, &VaultDetailView::refresh);
    connect(m_vault.get(), &VaultController::browserChanged, this, &VaultDetailView::refresh);
    connect(m_vault.get(), &VaultController::recordChanged, this, &VaultDetailView::refresh);
    // Fires on every change of the flag, including the reset `focusSearch` makes itself; that
    // second call returns at once.
    connect(&m_model, &AppModel::isFindFocusedChanged, this, &VaultDetailView::focusSearch);
    // Repaints the canvas fill in the new appearance's colour.
    connect(&Appearance::shared(), &Appearance::changed, this, [this] { update(); });
    // Queued: the browser's symbols are tinted anew first.
    connect(&Appearance::shared(), &Appearance::changed, this, &VaultDetailView::toolbarChanged, Qt::QueuedConnection);
    // `m_current` is still null here, so this first call always builds a screen and announces the
    // toolbar.
    refresh();
}

VaultDetailView::~VaultDetailView() = default;

// Null while the current screen is of another kind.
UnlockView *VaultDetailView::unlockView() const
{
    return qobject_cast<UnlockView *>(m_current);
}

UnavailableVaultView *VaultDetailView::unavailableView() const
{
    return qobject_cast<UnavailableVaultView *>(m_current);
}

QString VaultDetailView::title() const
{
    return m_title;
}

void VaultDetailView::refresh()
{
    const VaultState state = m_vault->state();
    const std::shared_ptr<FileBrowserManager> browser = m_vault->browser();
    // Locking counts as open, so the browser stays on screen, under the overlay, until the vault
    // has actually closed.
    const bool open = state == VaultState::unlocked || state == VaultState::locking;

    // Order of choice: creating wins; the browser needs both an open state and a browser object;
    // everything else not unavailable gets the unlock screen. For example, an unlocked vault whose
    // browser is still null keeps the unlock screen.
    Content wanted = Content::unlock;
    if (state == VaultState::creating)
        wanted = Content::creating;
    else if (open && browser)
        wanted = Content::browser;
    else if (state == VaultState::unavailable)
        wanted = Content::unavailable;
    // A browser put in place of another (the volume found mounted elsewhere)
    // gets a screen of its own.
    const bool replaced = !m_current || wanted != m_content || (wanted == Content::browser && browser != m_shownBrowser);
    // True the first time, when the content kind changes, or when the browser is shown but its
    // manager is a different object from the one on screen.
    if (replaced)
        present(wanted);
    // Guarded pointers: they clear themselves once the browser's widgets are deleted.
    if (m_browserView) {
        // While locking, the browser ignores input and the overlay is drawn over it; any other
        // state clears both.
        const bool locking = state == VaultState::locking;
        m_browserView->setEnabled(!locking);
        m_overlay->setVisible(locking);
    }

    // Shown name, an em dash, then the state label; the signal is emitted only when that text
    // differs from the last.
    const QString title = shownVaultName(m_vault->record().name) + QStringLiteral(" — ") + vaultStateLabel(state);
    if (title != m_title) {
        m_title = title;
        emit titleChanged();
    }
    const QList<QAction *> items = toolbarActions();
    const bool enabled = toolbarEnabled();
    // A replaced screen is announced even when the lists compare equal (unlock and unavailable
    // both give the spacer and Settings), because its widgets are new.
    if (replaced || items != m_placedItems || enabled != m_placedEnabled) {
        m_placedItems = items;
        m_placedEnabled = enabled;
        emit toolbarChanged();
    }
}

void VaultDetailView::present(Content content)
{
    // The old screen leaves the layout and is hidden at once, but is deleted only later, after the
    // current slot has returned.
    if (m_current) {
        // Later: the change may come from a slot of the screen that goes.
        layout()->removeWidget(m_current);
        m_current->hide();
        m_current->deleteLater();
    }
    // Worked out before `m_content` is overwritten: true only when an unlock screen gives way to a
    // browser.
    const bool unlocked = m_current && m_content == Content::unlock && content == Content::browser;
    m_content = content;
    // Only `makeBrowser` sets it again, so for every other content it stays null.
    m_shownBrowser.reset();
    // `m_browserView`, `m_overlay` and `m_searchItem` are not cleared here; they clear themselves
    // when the old screen's widgets are actually deleted.
    switch (content) {
    case Content::creating: m_current = makeCreating(); break;
    case Content::unlock: m_current = new UnlockView(m_model, m_vault, this); break;
    case Content::browser: m_current = makeBrowser(); break;
    case Content::unavailable: m_current = new UnavailableVaultView(m_model, m_vault, this); break;
    }
    // Adding it to the layout gives the parentless pages their parent.
    layout()->addWidget(m_current);
    m_current->show();
    // The password field was disabled while it unlocked, which passed the
    // focus on round to the sidebar: the files are what the user came for.
    if (unlocked && m_browserView)
        if (QWidget *listing = m_browserView->contentWidget())
            listing->setFocus(Qt::OtherFocusReason);
}

QWidget *VaultDetailView::makeCreating() const
{
    // Parentless until `present` adds it to the layout; the stretches above and below centre the
    // icon, heading and spinner vertically.
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("creating"));
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(14);
    layout->addStretch(1);
    const VaultRecord &record = m_vault->record();
    layout->addWidget(new VaultIcon(record.symbol, record.color, 56, page), 0, Qt::AlignHCenter);
    layout->addWidget(new StyledLabel(localized("Creating encrypted vault…"), TextStyles::font(TextStyle::headline),
                                      Palette::ink, page),
                      0, Qt::AlignHCenter);
    auto *spinner = new BusyIndicator(16, page);
    spinner->setColor(Palette::inkSecondary);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return page;
}

QWidget *VaultDetailView::makeBrowser()
{
    // Remembered so that `refresh` can notice when the vault hands out a different browser.
    m_shownBrowser = m_vault->browser();
    // Neither handle keeps the model or the vault alive; each command locks them again when run
    // and does nothing if either is gone.
    const QPointer<AppModel> model(&m_model);
    const std::weak_ptr<VaultController> weakVault = m_vault;
    // The browser's commands outlive nothing: each finds the model and the
    // vault again when used.
    auto withVault = [model, weakVault](auto act) {
        return [model, weakVault, act] {
            const VaultManager::Vault vault = weakVault.lock();
            if (model && vault)
                act(*model, vault);
        };
    };
    BrowserScreenServices services;
    services.lock = withVault([](AppModel &model, const VaultManager::Vault &vault) {
        // The task is started in the background with a label; the button returns at once.
        TaskStarter::start(lockIgnoringOutcome(model.vaults(), vault), "Locking a vault");
    });
    services.refreshStorage = withVault([](AppModel &model, const VaultManager::Vault &vault) {
        TaskStarter::start(refreshStorageOf(model.vaults(), vault), "Refreshing storage figures");
    });
    services.newFolder = withVault([](AppModel &model, const VaultManager::Vault &) { model.newFolder(); });
    services.importFiles = withVault([](AppModel &model, const VaultManager::Vault &) { model.importFiles(); });
    services.exportSelection = withVault([](AppModel &model, const VaultManager::Vault &) { model.exportSelection(); });
    services.openVaultSettings = withVault(
        [](AppModel &model, const VaultManager::Vault &vault) { model.setVaultSettingsTarget(vault); });
    services.workspace = m_workspace;

    // Both the view and the overlay sit in cell 0,0 of one grid, so the overlay stacks above the
    // browser, centred.
    auto *slot = new QWidget;
    slot->setObjectName(QStringLiteral("browserSlot"));
    auto *stack = new QGridLayout(slot);
    stack->setContentsMargins(0, 0, 0, 0);
    auto *view = new FileBrowserView(m_vault.get(), m_shownBrowser, std::move(services), slot);
    // The window's Edit menu and its Find answer these keys here: the
    // browser's own would make them ambiguous.
    for (QAction *action : {view->copyAction(), view->pasteAction(), view->deleteAction(), view->findAction()})
        action->setShortcuts({});
    stack->addWidget(view, 0, 0);
    m_overlay = new LockingOverlay(slot);
    stack->addWidget(m_overlay, 0, 0, Qt::AlignCenter);
    // Stored only after the view is built, so `refresh` never sees a half-made browser.
    m_browserView = view;

    // The search field stands in the window's toolbar; it goes with the view.
    QLineEdit *search = view->searchField();
    // The field keeps its fixed 220 px in the toolbar. Its action is parented to the view, so it
    // is deleted with the view and `m_searchItem` clears.
    search->setFixedWidth(220);
    m_searchItem = new QWidgetAction(view);
    m_searchItem->setDefaultWidget(search);
    m_searchItem->setVisible(true);
    return slot;
}

QList<QAction *> VaultDetailView::toolbarActions() const
{
    const VaultState state = m_vault->state();
    // The search item is appended only while the guarded pointer still holds an action.
    if (m_content == Content::browser && m_browserView) {
        const QList<QAction *> own = m_browserView->toolbarActions();
        // Back and Forward, then the vault's actions at the trailing end.
        QList<QAction *> items = own.mid(0, 2);
        // With eight of the browser's own actions the result is a0 a1, flexible space, a2 a3 a4
        // a5, 12 px, a6 a7, then search; a shorter list just gives shorter groups, since `mid`
        // past the end is empty.
        items << m_flexibleSpace << own.mid(2, 4) << m_fixedSpace << own.mid(6);
        if (m_searchItem)
            items << m_searchItem;
        return items;
    }
    // An open vault with no browser yet gets an empty toolbar; closed, creating and unavailable
    // vaults get Settings pushed to the far end.
    if (state != VaultState::unlocked && state != VaultState::locking)
        return {m_flexibleSpace, m_vaultSettings};
    return {};
}

bool VaultDetailView::toolbarEnabled() const
{
    // False only while the browser is shown and the vault locks, matching the overlay in
    // `refresh`.
    return !(m_content == Content::browser && m_vault->state() == VaultState::locking);
}

void VaultDetailView::placeToolbarItems(QToolBar *toolbar) const
{
    const QList<QAction *> items = toolbarActions();
    toolbar->addActions(items);
    for (QAction *action : items) {
        // Widget actions (spacers, search field) give their own widgets, not tool buttons, and are
        // skipped here.
        auto *button = qobject_cast<QToolButton *>(toolbar->widgetForAction(action));
        if (!button)
            continue;
        // Reached by Tab, as the desktop's other toolbars are; a click
        // leaves the keys where they were (in the listing).
        button->setFocusPolicy(Qt::TabFocus);
        // Checkable actions in an exclusive group are announced as radio buttons rather than
        // toggles.
        if (action->isCheckable() && action->actionGroup() && action->actionGroup()->isExclusive())
            ChoiceAccessibility::mark(button, ChoiceAccessibility::Role::radioButton);
        const bool lock = m_browserView && action == m_browserView->lockAction();
        // Lock and Settings show their text beside the icon; every other button shows only its
        // icon.
        button->setToolButtonStyle(lock || action == m_vaultSettings ? Qt::ToolButtonTextBesideIcon
                                                                     : Qt::ToolButtonIconOnly);
        if (action->menu())
            button->setPopupMode(QToolButton::InstantPopup);
        // Styling is applied again on each placement, so the colours follow the current
        // appearance; that is why `toolbarChanged` on an appearance change is queued.
        if (lock) {
            // The prominent one: white on the accent's light value, which
            // white reads on in both appearances.
            button->setIcon(
                QPixmap::fromImage(Symbols::tinted(QStringLiteral("lock.fill"), 16, resolved(Palette::white), 2.0)));
            // Reached by Tab, it shows a ring of the accent's soft light
            // value inside its edge, as a selected choice does.
            button->setStyleSheet(QStringLiteral("QToolButton { background: %1; color: %2; border: none;"
                                                 " border-radius: 6px; padding: 3px 10px; font-weight: 600; }"
                                                 "QToolButton:pressed { background: %3; }"
                                                 "QToolButton:disabled { background: %4; }"
                                                 "QToolButton:focus { border: 2px solid %5; padding: 1px 8px; }")
                                      .arg(resolved(Palette::selection).name(), resolved(Palette::white).name(),
                                           resolved(Palette::selection).darker(115).name(),
                                           resolved(Palette::selection, 0.45).name(QColor::HexArgb),
                                           resolved(Palette::accentSoft, AppearanceColor::Match::light).name()));
        }
    }
    // Tab goes through the items in their order, then on to the listing
    // (which follows the search field).
    QWidget *previous = nullptr;
    for (QAction *action : items) {
        QWidget *item = toolbar->widgetForAction(action);
        // Spacers keep the default no-focus policy and drop out; the search field accepts Tab and
        // ends the chain.
        if (!item || !(item->focusPolicy() & Qt::TabFocus))
            continue;
        if (previous)
            QWidget::setTabOrder(previous, item);
        previous = item;
    }
    // The browser then chains its own widgets on from there.
    if (m_browserView)
        m_browserView->orderTabs();
    toolbar->setEnabled(toolbarEnabled());
}

void VaultDetailView::focusSearch()
{
    // Returns on false, which also swallows the call caused by the reset below.
    if (!m_model.isFindFocused())
        return;
    // Ignored while the browser is disabled (the vault locking) or not shown, yet the flag is
    // still cleared.
    if (m_browserView && m_browserView->isEnabled())
        m_browserView->findAction()->trigger();
    // Back to false, so that the next request is a change again.
    m_model.setFindFocused(false);
}

void VaultDetailView::paintEvent(QPaintEvent *)
{
    // Fills with the canvas colour resolved for the current appearance; the constructor's `update`
    // connection repaints on each change.
    QPainter(this).fillRect(rect(), resolved(Palette::canvas));
}
