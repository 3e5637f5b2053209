#pragma once

#include "browser_views/BrowserScreenServices.h"
#include "model/FileItem.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class BreadcrumbBar;
class ConflictPresenter;
class EmptyVaultView;
class FileBrowserManager;
class FileGridView;
class FileItemModel;
class FileListView;
class OverviewStrip;
class PreviewWindow;
class QAction;
class QActionGroup;
class QLineEdit;
#include <QMessageBox>
class QStackedWidget;
class QuietPlaceholder;
class TopEdgeReveal;
class TransferBar;
class VaultController;
class VaultHeader;

// The screen of one unlocked vault: its header and overview, and a card with
// the path bar, the listing (grid or list, or a placeholder) and the running
// transfers. Its toolbar items are actions the main window places; it keeps
// nothing of the listing itself, every change goes through the browser.
class FileBrowserView : public QWidget
{
    Q_OBJECT

public:
    // The overview shows only when the screen is taller than this.
    static constexpr int overviewHeight = 560;

    enum class Content { emptyVault, noResults, listing, emptyFolder };

    FileBrowserView(VaultController *vault, std::shared_ptr<FileBrowserManager> browser, BrowserScreenServices services,
                    QWidget *parent = nullptr);
    ~FileBrowserView() override;

    // Toolbar items, in their order, and the commands of the listing.
    QList<QAction *> toolbarActions() const;
    QAction *backAction() const { return m_back; }
    QAction *forwardAction() const { return m_forward; }
    QAction *lockAction() const { return m_lock; }
    QAction *moreAction() const { return m_more; }
    QAction *copyAction() const { return m_copy; }
    QAction *pasteAction() const { return m_paste; }
    QAction *deleteAction() const { return m_delete; }
    QAction *findAction() const { return m_find; }
    QLineEdit *searchField() const { return m_search; }

    Content content() const { return m_content; }
    QWidget *contentWidget() const;
    FileGridView *grid() const { return m_grid; }
    FileListView *list() const { return m_list; }
    BreadcrumbBar *breadcrumbBar() const { return m_breadcrumbs; }
    TransferBar *transferBar() const { return m_transfers; }
    // Where files are dropped: the card's area below the path bar.
    QWidget *listingArea() const { return m_listingArea; }
    OverviewStrip *overview() const { return m_overview; }
    VaultHeader *header() const { return m_header; }
    EmptyVaultView *emptyVaultView() const { return m_emptyVault; }
    QuietPlaceholder *noResultsPlaceholder() const { return m_noResults; }
    ConflictPresenter *conflicts() const { return m_conflicts; }
    PreviewWindow *preview() const { return m_preview; }
    bool showsOverview() const { return m_showsOverview; }
    // The overview's room, which fades and slides it in and out.
    TopEdgeReveal *overviewReveal() const { return m_overviewReveal; }
    static constexpr int overviewMilliseconds = 200;

    // The delete confirmation and the two alerts while shown.
    QList<FileItem> pendingDelete() const { return m_pendingDelete; }
    QMessageBox *deleteConfirmation() const { return m_deleteBox; }
    QMessageBox *errorAlert() const { return m_errorBox; }
    QMessageBox *lockFailureAlert() const { return m_lockBox; }

    // Asks to delete `items` (nothing for an empty list).
    void requestDelete(const QList<FileItem> &items);
    // The listing follows the search field in the Tab chain, wherever the
    // field is placed.
    void orderTabs();
    static QString deleteTitle(const QList<FileItem> &items);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildActions();
    void showContent();
    void showTransfers();
    void clipListing();
    void showError();
    void showLockFailure();
    void confirmDelete();
    void setDropTargeted(bool targeted);

    QPointer<VaultController> m_vault;
    std::shared_ptr<FileBrowserManager> m_browser;
    BrowserScreenServices m_services;
    std::unique_ptr<FileItemModel> m_model;

    VaultHeader *m_header;
    OverviewStrip *m_overview;
    TopEdgeReveal *m_overviewReveal;
    BreadcrumbBar *m_breadcrumbs;
    QStackedWidget *m_stack;
    QWidget *m_listingArea;
    EmptyVaultView *m_emptyVault;
    QuietPlaceholder *m_noResults;
    QuietPlaceholder *m_emptyFolder;
    FileGridView *m_grid;
    FileListView *m_list;
    QWidget *m_transferRule;
    TransferBar *m_transfers;
    QWidget *m_dropHighlight;
    ConflictPresenter *m_conflicts;
    PreviewWindow *m_preview;
    QLineEdit *m_search;

    QAction *m_back;
    QAction *m_forward;
    QAction *m_newFolder;
    QAction *m_import;
    QActionGroup *m_viewModes;
    QAction *m_listMode;
    QAction *m_gridMode;
    QAction *m_lock;
    QAction *m_more;
    QAction *m_showHidden;
    QAction *m_copy;
    QAction *m_paste;
    QAction *m_delete;
    QAction *m_find;

    Content m_content = Content::listing;
    bool m_showsOverview = true;
    bool m_dropTargeted = false;
    QList<FileItem> m_pendingDelete;
    QPointer<QMessageBox> m_deleteBox;
    QPointer<QMessageBox> m_errorBox;
    QPointer<QMessageBox> m_lockBox;
};
