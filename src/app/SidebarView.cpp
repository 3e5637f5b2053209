/*
 * Shows the model's vaults in a list widget whose items carry each vault's id and hold a VaultRow
 * as their widget. The list is rebuilt whole on every vaultsChanged. Selection goes from the list
 * to the model through currentItemChanged and back through selectedVaultIDChanged into
 * showSelection. m_filling suppresses the echo while the view changes the current item itself. The
 * empty state replaces the list and its heading once the registry is loaded and empty, and Lock
 * All is shown only while the model has unlocked vaults.
 */
#include "SidebarView.h"

#include "AppModel.h"
#include "SidebarEmptyState.h"
#include "TaskStarter.h"
#include "VaultRow.h"

#include "design/IconButton.h"
#include "design/MenuButton.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/SymbolIcon.h"
#include "design/TextStyle.h"
#include "model/Localized.h"
#include "platform/Workspace.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// The vault's QUuid is stored on each item under this role, and is what ties a row back to the
// model.
constexpr int vaultIDRole = Qt::UserRole;
} // namespace

SidebarView::SidebarView(AppModel &model, Workspace *workspace, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_workspace(workspace)
{
    setObjectName(QStringLiteral("sidebar"));
    setWindowTitle(localized("Ostrim Vault"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *section = m_section = new StyledLabel(localized("Vaults"), TextStyles::font(TextStyle::caption, QFont::DemiBold),
                                    Palette::inkSecondary, this);
    section->setContentsMargins(14, 12, 14, 4);
    column->addWidget(section);

    m_list = new QListWidget(this);
    // Named as its section: the label above it is not tied to it.
    m_list->setAccessibleName(localized("Vaults"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->setSpacing(1);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);
    column->addWidget(m_list, 1);

    m_emptyState = new SidebarEmptyState([this] { m_model.requestNewVault(); }, this);
    // Both it and the list take stretch 1 in the same column; updateEmptyState keeps only one of
    // them visible.
    column->addWidget(m_emptyState, 1);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(12, 8, 12, 8);
    // Drawn by the style in the palette (no style sheet of its own, which
    // would keep the palette of the appearance it was made in).
    m_add = new MenuButton(this);
    m_add->setObjectName(QStringLiteral("addVault"));
    m_add->setText(localized("Add Vault"));
    m_add->setToolTip(localized("Add Vault"));
    SymbolIcon::set(m_add, QStringLiteral("plus"), Palette::inkSecondary);
    m_add->setIconSize(QSize(16, 16));
    // Adding is labelled; only Lock All and Settings show their symbol alone.
    m_add->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_add->setAutoRaise(true);
    // A click opens the menu at once; the button has no action of its own.
    m_add->setPopupMode(QToolButton::InstantPopup);
    auto *addMenu = new QMenu(m_add);
    QAction *newVault = addMenu->addAction(localized("New Vault…"));
    SymbolIcon::set(newVault, QStringLiteral("plus"), Palette::inkSecondary);
    connect(newVault, &QAction::triggered, this, [this] { m_model.requestNewVault(); });
    QAction *openExisting = addMenu->addAction(localized("Open Existing Vault…"));
    SymbolIcon::set(openExisting, QStringLiteral("folder"), Palette::inkSecondary);
    connect(openExisting, &QAction::triggered, this, [this] { m_model.openExistingVault(); });
    m_add->setMenu(addMenu);
    bar->addWidget(m_add);
    bar->addStretch(1);
    m_lockAll = new IconButton(QStringLiteral("lock"), localized("Lock All"), this);
    m_lockAll->setObjectName(QStringLiteral("lockAll"));
    m_lockAll->setToolTip(localized("Lock All Vaults"));
    connect(m_lockAll, &QAbstractButton::clicked, this, [this] { m_model.startLockAll(); });
    bar->addWidget(m_lockAll);
    m_settings = new IconButton(QStringLiteral("gearshape"), localized("Settings"), this);
    m_settings->setObjectName(QStringLiteral("settings"));
    connect(m_settings, &QAbstractButton::clicked, this, &SidebarView::settingsRequested);
    bar->addWidget(m_settings);
    column->addLayout(bar);

    connect(m_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *current) {
        // While the view fills or reselects, changes of the current item are its own, not the
        // user's; forwarding them would overwrite the model's selection.
        if (m_filling || !current)
            return;
        m_model.setSelectedVaultID(current->data(vaultIDRole).toUuid());
    });
    connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint &position) {
        QListWidgetItem *item = m_list->itemAt(position);
        if (!item)
            return;
        const VaultManager::Vault vault = m_model.vaults()->vault(item->data(vaultIDRole).toUuid());
        // The vault is looked up at click time; if it has already been removed, no menu is shown.
        if (!vault)
            return;
        QMenu *menu = contextMenu(vault, this);
        // The menu frees itself once it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_list->viewport()->mapToGlobal(position));
    });

    const std::shared_ptr<VaultManager> vaults = m_model.vaults();
    connect(vaults.get(), &VaultManager::vaultsChanged, this, &SidebarView::refill);
    connect(vaults.get(), &VaultManager::isLoadedChanged, this, &SidebarView::updateEmptyState);
    connect(&m_model, &AppModel::selectedVaultIDChanged, this, &SidebarView::showSelection);
    connect(&m_model, &AppModel::hasUnlockedVaultsChanged, this, &SidebarView::updateLockAll);
    refill();
    // The first fill, plus Lock All's visibility, before any signal arrives.
    updateLockAll();
}

VaultRow *SidebarView::row(int index) const
{
    QListWidgetItem *item = m_list->item(index);
    // Null when the index is out of range or the item holds no VaultRow.
    return item ? qobject_cast<VaultRow *>(m_list->itemWidget(item)) : nullptr;
}

QMenu *SidebarView::contextMenu(const VaultManager::Vault &vault, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    // The actions may fire after the model is destroyed; each one checks this pointer first.
    const QPointer<AppModel> model(&m_model);
    if (vault->state() == VaultState::unlocked) {
        connect(menu->addAction(localized("Lock Vault")), &QAction::triggered, menu, [model, vault] {
            if (!model)
                return;
            // A failure shows as the vault's own error on its screens.
            TaskStarter::start([](std::shared_ptr<VaultManager> vaults, VaultManager::Vault vault) -> QCoro::Task<> {
                co_await vaults->lock(vault);
            }(model->vaults(), vault), "Locking a vault");
        });
    }
    connect(menu->addAction(localized("Vault Settings…")), &QAction::triggered, menu, [model, vault] {
        if (model)
            model->setVaultSettingsTarget(vault);
    });
    QAction *reveal = menu->addAction(localized("Show Disk Image in File Manager"));
    // Missing while unavailable, and under a temporary name while created.
    reveal->setEnabled(vault->state() != VaultState::unavailable && AppModel::canShowDiskImage(vault));
    // Copied when the menu is built: a later setWorkspace does not reach this menu, and a null one
    // makes the action do nothing.
    Workspace *workspace = m_workspace;
    connect(reveal, &QAction::triggered, menu, [workspace, vault] {
        if (workspace)
            workspace->activateFileViewerSelectingURLs({QUrl::fromLocalFile(vault->record().imagePath)});
    });
    return menu;
}

void SidebarView::refill()
{
    // Keeps clear() and the insertions from pushing a selection to the model.
    m_filling = true;
    m_list->clear();
    for (const VaultManager::Vault &vault : m_model.vaults()->vaults()) {
        auto *item = new QListWidgetItem(m_list);
        item->setData(vaultIDRole, vault->id());
        auto *row = new VaultRow(vault);
        // The row's size hint is taken once, when the item is made.
        item->setSizeHint(row->sizeHint());
        // The item is what a screen reader reaches: it reads as the row.
        item->setData(Qt::AccessibleTextRole, row->description());
        connect(row, &VaultRow::descriptionChanged, this, [this, row] {
            // The item is found through its widget at the time of the signal, and its accessible
            // text is renewed.
            for (int i = 0; i < m_list->count(); ++i)
                if (m_list->itemWidget(m_list->item(i)) == row)
                    m_list->item(i)->setData(Qt::AccessibleTextRole, row->description());
        });
        m_list->setItemWidget(item, row);
    }
    m_filling = false;
    // Puts the model's selection back on the rebuilt list before the empty state is decided.
    showSelection();
    updateEmptyState();
}

void SidebarView::showSelection()
{
    m_filling = true;
    const std::optional<QUuid> selected = m_model.selectedVaultID();
    QListWidgetItem *current = nullptr;
    for (int i = 0; i < m_list->count(); ++i) {
        QListWidgetItem *item = m_list->item(i);
        // With no selected id, or an id absent from the list, no row is marked and the current
        // item is cleared.
        const bool isSelected = selected && item->data(vaultIDRole).toUuid() == *selected;
        if (isSelected)
            current = item;
        if (VaultRow *vaultRow = row(i))
            vaultRow->setSelected(isSelected);
    }
    if (current) {
        m_list->setCurrentItem(current);
    } else {
        m_list->clearSelection();
        m_list->setCurrentItem(nullptr);
    }
    m_filling = false;
}

void SidebarView::updateEmptyState()
{
    // Nothing covers the list while the registry is still loading.
    const bool empty = m_model.vaults()->isLoaded() && m_model.vaults()->vaults().isEmpty();
    m_emptyState->setVisible(empty);
    m_list->setVisible(!empty);
    m_section->setVisible(!empty);
}

void SidebarView::updateLockAll()
{
    m_lockAll->setVisible(m_model.hasUnlockedVaults());
}
