#pragma once

#include "LockingOverlay.h"

#include "browser_views/FileBrowserView.h"
#include "vaults/VaultManager.h"

#include <QPointer>
#include <QWidget>
#include <QWidgetAction>

#include <memory>

class AppModel;
class QAction;
class QToolBar;
class UnavailableVaultView;
class UnlockView;
class Workspace;

// The detail column for one vault, following its state: a progress view
// while it is created, the unlock screen while it is closed, its browser
// while it is open (disabled under the locking card while it locks), and a
// card when its image cannot be found. Built anew for each vault, so that
// nothing typed for one vault reaches another.
//
// It also says what the window shows for it: the title "Name — State" and
// the toolbar's items (the browser's own while the browser shows, else
// "Vault Settings" while the vault is neither unlocked nor locking).
class VaultDetailView : public QWidget
{
    Q_OBJECT
public:
    enum class Content { creating, unlock, browser, unavailable };

    // `workspace`: reveals files for the browser; none in tests.
    VaultDetailView(AppModel &model, VaultManager::Vault vault, Workspace *workspace = nullptr,
                    QWidget *parent = nullptr);
    ~VaultDetailView() override;

    const VaultManager::Vault &vault() const { return m_vault; }
    Content content() const { return m_content; }
    QWidget *contentWidget() const { return m_current; }
    UnlockView *unlockView() const;
    UnavailableVaultView *unavailableView() const;
    FileBrowserView *browserView() const { return m_browserView; }
    LockingOverlay *lockingOverlay() const { return m_overlay; }

    QString title() const;
    // The toolbar's items for this screen, in order; spacers included.
    QList<QAction *> toolbarActions() const;
    QAction *vaultSettingsAction() const { return m_vaultSettings; }
    // Puts the items into `toolbar`, which holds nothing else of the screen's.
    void placeToolbarItems(QToolBar *toolbar) const;
    // The items do nothing while the vault locks.
    bool toolbarEnabled() const;

signals:
    void titleChanged();
    // The items, or whether they are enabled, changed: place them again.
    void toolbarChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void present(Content content);
    QWidget *makeCreating() const;
    QWidget *makeBrowser();
    void focusSearch();

    AppModel &m_model;
    VaultManager::Vault m_vault;
    Workspace *m_workspace;
    Content m_content = Content::unlock;
    QWidget *m_current = nullptr;
    std::shared_ptr<FileBrowserManager> m_shownBrowser;
    QPointer<FileBrowserView> m_browserView;
    QPointer<LockingOverlay> m_overlay;
    QPointer<QWidgetAction> m_searchItem;
    QAction *m_vaultSettings;
    QWidgetAction *m_flexibleSpace;
    QWidgetAction *m_fixedSpace;
    QString m_title;
    // What toolbarChanged last told of.
    QList<QAction *> m_placedItems;
    bool m_placedEnabled = true;
};
