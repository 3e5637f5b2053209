#pragma once

#include "vaults/VaultManager.h"

#include <QWidget>

class AppModel;
class IconButton;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QToolButton;
class SidebarEmptyState;
class StyledLabel;
class VaultRow;
class Workspace;

// The main window's sidebar: the registered vaults, the selection bound both
// ways to the model's selected vault, a context menu per vault, and the bar
// at the foot (add, "Lock All" while any vault is open, settings). Every
// change goes through the model; the sidebar keeps no state of its own.
class SidebarView : public QWidget
{
    Q_OBJECT
public:
    // `workspace` shows disk images in the file manager; none: the item does nothing.
    explicit SidebarView(AppModel &model, Workspace *workspace = nullptr, QWidget *parent = nullptr);

    void setWorkspace(Workspace *workspace) { m_workspace = workspace; }

    QListWidget *list() const { return m_list; }
    SidebarEmptyState *emptyState() const { return m_emptyState; }
    QToolButton *addButton() const { return m_add; }
    IconButton *lockAllButton() const { return m_lockAll; }
    IconButton *settingsButton() const { return m_settings; }
    VaultRow *row(int index) const;

    // The context menu of a vault's row, as it stands now; the caller owns it.
    QMenu *contextMenu(const VaultManager::Vault &vault, QWidget *parent = nullptr);

signals:
    void settingsRequested();

private:
    void refill();
    void showSelection();
    void updateEmptyState();
    void updateLockAll();

    AppModel &m_model;
    Workspace *m_workspace;
    StyledLabel *m_section;
    QListWidget *m_list;
    SidebarEmptyState *m_emptyState;
    QToolButton *m_add;
    IconButton *m_lockAll;
    IconButton *m_settings;
    bool m_filling = false;
};
