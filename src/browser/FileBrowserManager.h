#pragma once

#include "browser/ConflictPrompt.h"
#include "browser/DirectoryWatcher.h"
#include "browser/FileItemComparator.h"
#include "browser/FileOperation.h"
#include "browser/FileService.h"
#include "browser/OperationTask.h"
#include "browser/RankedItems.h"
#include "browser/VisibleItemsChange.h"
#include "model/BrowserViewMode.h"
#include "model/FileItem.h"
#include "platform/Clock.h"
#include "platform/Workspace.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

// The model behind the browser screen of one unlocked vault: the folder shown
// and its history, the listing and the search results, selection, sort order,
// the running file operations, the pending name-conflict question and the
// closing of the browser before its vault locks. Confined to the main thread.
//
// Always owned through a shared pointer (create()): a listing or a running
// operation keeps its browser alive until it ends, while the folder watcher
// and the search hold it weakly.
class FileBrowserManager : public QObject, public std::enable_shared_from_this<FileBrowserManager>
{
    Q_OBJECT
    Q_PROPERTY(QUrl root READ root CONSTANT)
    Q_PROPERTY(QUrl currentDirectory READ currentDirectory NOTIFY currentDirectoryChanged)
    Q_PROPERTY(QList<QUrl> backStack READ backStack NOTIFY backStackChanged)
    Q_PROPERTY(QList<QUrl> forwardStack READ forwardStack NOTIFY forwardStackChanged)
    Q_PROPERTY(QList<FileItem> directoryItems READ directoryItems NOTIFY directoryItemsChanged)
    Q_PROPERTY(std::optional<QList<FileItem>> searchResults READ searchResults NOTIFY searchResultsChanged)
    Q_PROPERTY(QSet<QUrl> selection READ selection WRITE setSelection NOTIFY selectionChanged)
    Q_PROPERTY(QList<FileItemComparator> sortOrder READ sortOrder WRITE setSortOrder NOTIFY sortOrderChanged)
    Q_PROPERTY(BrowserViewMode viewMode READ viewMode WRITE setViewMode NOTIFY viewModeChanged)
    Q_PROPERTY(bool showHidden READ showHidden WRITE setShowHidden NOTIFY showHiddenChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(bool previewsEnabled READ previewsEnabled WRITE setPreviewsEnabled NOTIFY previewsEnabledChanged)
    Q_PROPERTY(std::optional<QUrl> previewURL READ previewURL WRITE setPreviewURL NOTIFY previewURLChanged)
    Q_PROPERTY(QList<FileOperation *> operations READ operations NOTIFY operationsChanged)
    Q_PROPERTY(std::optional<ConflictPrompt> conflict READ conflict NOTIFY conflictChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(std::optional<QUrl> renamingID READ renamingID WRITE setRenamingID NOTIFY renamingIDChanged)
    Q_PROPERTY(bool isClosed READ isClosed NOTIFY isClosedChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY isSearchingChanged)
    Q_PROPERTY(QList<FileItem> visibleItems READ visibleItems NOTIFY visibleItemsChanged)
    Q_PROPERTY(QList<FileItem> selectedItems READ selectedItems NOTIFY selectedItemsChanged)
    Q_PROPERTY(QList<QUrl> previewableURLs READ previewableURLs NOTIFY previewableURLsChanged)
    Q_PROPERTY(QList<QUrl> breadcrumbs READ breadcrumbs NOTIFY breadcrumbsChanged)
    Q_PROPERTY(bool isVaultEmpty READ isVaultEmpty NOTIFY isVaultEmptyChanged)

    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // What touches the desktop and the clock, so that tests can stand in.
    struct Environment {
        Workspace *workspace = &Workspace::system();
        // Monotonic, counting through sleep: the search delay and the grace of
        // a close run on it.
        Clock *clock = &Clock::system();
        FileService::Environment files = FileService::systemEnvironment();
        // Lists a folder for reload(), given the items it showed last (whose
        // unchanged entries are not read again); none: the file service.
        // Tests hold listings back or finish them out of order through it.
        std::function<QCoro::Task<RankedItems>(FileService service, QUrl folder, QList<FileItem> previous)> list;
    };

    // The work of a background operation: it advances the progress object and
    // stops when that object or the stop token is cancelled.
    using OperationWork = std::function<QCoro::Task<void>(std::shared_ptr<OperationProgress>, std::stop_token)>;

    static constexpr std::chrono::milliseconds searchDelay{200};
    static constexpr int searchLimit = 2000;
    static constexpr std::chrono::milliseconds closePause{100};
    // The watcher's events start at most one listing per interval.
    static constexpr std::chrono::milliseconds reloadInterval{250};

    // A browser for the vault mounted at `root`; it starts no work, its first
    // listing is requested by whoever prepares the volume.
    static std::shared_ptr<FileBrowserManager> create(const QUrl &root, BrowserViewMode viewMode, bool previewsEnabled);
    static std::shared_ptr<FileBrowserManager> create(const QUrl &root, BrowserViewMode viewMode, bool previewsEnabled,
                                                      Environment environment);
    FileBrowserManager(Passkey, const QUrl &root, BrowserViewMode viewMode, bool previewsEnabled,
                       Environment environment);
    ~FileBrowserManager() override;

    // Observable state.
    QUrl root() const { return m_root; }
    const FileService &service() const { return m_service; }
    QUrl currentDirectory() const { return m_currentDirectory; }
    QList<QUrl> backStack() const { return m_backStack; }
    QList<QUrl> forwardStack() const { return m_forwardStack; }
    QList<FileItem> directoryItems() const { return m_directoryItems.items(); }
    std::optional<QList<FileItem>> searchResults() const;
    QSet<QUrl> selection() const { return m_selection; }
    QList<FileItemComparator> sortOrder() const { return m_sortOrder; }
    BrowserViewMode viewMode() const { return m_viewMode; }
    bool showHidden() const { return m_showHidden; }
    QString searchText() const { return m_searchText; }
    bool previewsEnabled() const { return m_previewsEnabled; }
    std::optional<QUrl> previewURL() const { return m_previewURL; }
    QList<FileOperation *> operations() const;
    std::optional<ConflictPrompt> conflict() const { return m_conflict; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    std::optional<QUrl> renamingID() const { return m_renamingID; }
    bool isClosed() const { return m_isClosed; }
    bool isLoading() const { return m_isLoading; }

    // What the views write.
    void setSelection(const QSet<QUrl> &selection);
    void setSortOrder(const QList<FileItemComparator> &sortOrder);
    void setViewMode(BrowserViewMode viewMode);
    // Every assignment lists the shown folder again, also of the same value.
    void setShowHidden(bool showHidden);
    // A changed text starts a new search (or ends searching when blank).
    void setSearchText(const QString &searchText);
    void setPreviewsEnabled(bool previewsEnabled);
    void setPreviewURL(const std::optional<QUrl> &previewURL);
    void setErrorMessage(const std::optional<QString> &errorMessage);
    void setRenamingID(const std::optional<QUrl> &renamingID);

    // Derived values, worked out once when what they derive from changes and
    // announced by their own signals; reading them costs nothing.
    bool isSearching() const { return m_isSearching; }
    QList<FileItem> visibleItems() const { return m_visibleItems; }
    QList<FileItem> selectedItems() const { return m_selectedItems; }
    QList<QUrl> breadcrumbs() const { return m_breadcrumbs; }
    bool isVaultEmpty() const { return m_isVaultEmpty; }
    QList<QUrl> previewableURLs() const { return m_previewableURLs; }
    // The row of an item in visibleItems; -1 when it is not visible.
    qsizetype visibleRow(const QUrl &url) const;

    // Navigation; each returns at once. A folder is checked on a worker
    // before it is shown, and navigations are applied in the order asked,
    // each listing its folder in a task. The browser is loading from the
    // request until its listing has ended.
    void navigate(const QUrl &url);
    void setDirectory(const QUrl &url);
    void goBack();
    void goForward();
    void goUp();
    void open(const FileItem &item);
    void revealInFinder(const QList<FileItem> &items);
    void toggleQuickLook();

    // Listing, search and watching.
    QCoro::Task<> reload();
    void performSearch();
    void startWatching(const QUrl &folder);
    void scheduleReload();
    // Shows an error in errorMessage; cancellations are never shown.
    void report(std::exception_ptr error);
    static void sortFoldersFirst(QList<FileItem> &items);

    // File operations.
    void importItems(const QList<QUrl> &urls, const std::optional<QUrl> &destination, bool move);
    void exportItems(const QList<FileItem> &items, const QUrl &folder);
    void duplicate(const QList<FileItem> &items);
    QCoro::Task<> createFolder();
    void commitRename(const FileItem &item, const QString &text);
    QCoro::Task<> deleteItems(QList<FileItem> items);
    void startOperation(const QString &title, OperationWork work);
    QCoro::Task<> performTransfer(QList<QUrl> urls, QUrl destination, TransferMode mode,
                                  FileService::Direction direction, std::shared_ptr<OperationProgress> progress,
                                  std::stop_token stop = {});
    // A new folder in `parent` under `name`, or the next free name after it.
    QCoro::Task<QUrl> runCreateFolder(QString name, QUrl parent);
    QCoro::Task<QUrl> runRename(QUrl url, QString name);
    QCoro::Task<> runDelete(QList<QUrl> urls);
    void removeOperation(const QUuid &id);

    // Name conflicts: questions wait in line and are shown one at a time.
    QCoro::Task<ConflictDecision> presentConflict(const QString &name);
    void resolveConflict(const ConflictDecision &decision);
    // Questions behind the one shown.
    int waitingConflictCount() const { return int(m_waitingConflicts.size()); }

    // Preparing the volume (the leftover clean-up after an unlock): the
    // browser shows itself loading, and file operations asked meanwhile wait
    // in `operations` until it ends, so that none races the clean-up.
    void beginPreparation();
    void endPreparation();
    bool isPreparing() const { return m_preparing; }

    // Closing. `close` ends what the browser does in the vault and waits,
    // within `grace`, for its operations and for whatever of the
    // application's still reads the vault on a worker (a listing, a search,
    // a preview): the vault's eject follows, and only another program may
    // hold a file in it then.
    QCoro::Task<> close(Clock::Duration grace);
    void reopen();
    void closeNow();
    // Held by work of the application's that reads the vault on a worker,
    // until it is done with it.
    std::shared_ptr<void> useVault();
    bool isVaultInUse() const { return *m_vaultUses > 0; }

signals:
    void currentDirectoryChanged();
    void backStackChanged();
    void forwardStackChanged();
    void directoryItemsChanged();
    void searchResultsChanged();
    void selectionChanged();
    void sortOrderChanged();
    void viewModeChanged();
    void showHiddenChanged();
    void searchTextChanged();
    void previewsEnabledChanged();
    void previewURLChanged();
    void operationsChanged();
    void conflictChanged();
    void errorMessageChanged();
    void renamingIDChanged();
    void isClosedChanged();
    void isLoadingChanged();
    void isSearchingChanged();
    // Row by row, just before visibleItemsChanged.
    void visibleRowsChanged(const VisibleItemsChange &change);
    void visibleItemsChanged();
    void selectedItemsChanged();
    void previewableURLsChanged();
    void breadcrumbsChanged();
    void isVaultEmptyChanged();
    void preparationEnded();

private:
    // The visible list worked out from a source, apart from the browser
    // (on a worker for a listing), against the list shown so far.
    struct VisibleList {
        RankedItems source;
        std::vector<int> indexes;
        std::vector<int> rowOfIndex;
        QList<FileItem> items;
        VisibleItemsChange change;
        QList<QUrl> previewable;
        bool previewableChanged = false;
    };
    struct ShownList {
        QList<FileItem> items;
        RankedItems source;
        std::vector<int> indexes;
        QList<QUrl> previewable;
    };
    static VisibleList workOutVisible(const RankedItems &source, const QList<FileItemComparator> &order,
                                      bool showHidden, const ShownList &shown);
    void setCurrentDirectory(const QUrl &url);
    void setDirectoryItems(const RankedItems &items, std::optional<VisibleList> visible = std::nullopt);
    void setSearchResults(const std::optional<RankedItems> &results);
    void setIsClosed(bool closed);
    void setIsLoading(bool loading);
    void clearSelectionInPlace();
    ShownList shownList() const;
    // A new listing against the one applied: whether it holds the same
    // items, and (unless `withVisible` is false) the visible list it makes.
    struct MergedListing {
        bool sameItems = false;
        std::optional<VisibleList> visible;
    };
    static MergedListing mergeListing(RankedItems current, RankedItems listed, QList<FileItemComparator> order,
                                      bool showHidden, ShownList shown, bool withVisible);
    // reload(); a listing that is not `counted` (the watcher's) leaves
    // isLoading alone.
    QCoro::Task<> listShownFolder(bool counted);
    // Work the derived values out again from what changed, then announce
    // those whose value changed; `visible`, when given, is the visible list
    // already worked out for the present state.
    void updateDerivedValues(bool itemsMayHaveChanged, std::optional<VisibleList> visible = std::nullopt);
    void startCoalescedReload();
    void stopCoalescedReloads();
    void endListing();
    static QCoro::Task<> runCoalescedReload(std::shared_ptr<FileBrowserManager> browser);

    // Runs `body` from the event loop, after the current call has returned.
    void startTask(std::function<void()> body);
    std::shared_ptr<FileOperation> addStandIn();
    // Built outside any coroutine: g++ 12 mishandles lambdas that capture
    // inside a coroutine's body.
    FileService::ConflictPresenter conflictPresenter();
    // What the user asked of the browser's place, applied in the order asked.
    enum class NavigationKind { to, back, forward, open, reveal };
    struct Navigation {
        NavigationKind kind;
        QList<QUrl> urls;
    };
    void requestNavigation(Navigation navigation);
    void applyNavigation(const QUrl &url);
    void applyBack();
    void applyForward();
    void updateLoading();
    void endNavigationCheck();
    // Returns once the volume is prepared; VaultError cancelled when the
    // browser closed meanwhile.
    QCoro::Task<> untilPrepared();
    OperationWork transferWork(QList<QUrl> sources, QUrl target, TransferMode mode, FileService::Direction direction);
    static QCoro::Task<> runNavigations(std::weak_ptr<FileBrowserManager> weak);
    static QCoro::Task<> runNavigation(std::weak_ptr<FileBrowserManager> weak, Navigation navigation);
    static QCoro::Task<> runImport(std::shared_ptr<FileBrowserManager> browser, QList<QUrl> urls, QUrl target,
                                   bool move);
    void cancelSearch();
    bool isWatching(const QUrl &folder) const;
    std::unique_ptr<DirectoryWatcher> makeWatcher(const QUrl &folder, int watch);
    static QCoro::Task<> runStartWatching(std::shared_ptr<FileBrowserManager> browser, QUrl folder);
    void startWatching(const QUrl &folder, std::unique_ptr<DirectoryWatcher> watcher);
    void stopWatching();
    // Every question, shown or waiting, is answered `cancel` for all.
    void cancelConflicts();

    static QCoro::Task<> runSearch(std::weak_ptr<FileBrowserManager> browser, FileService service, QString text,
                                   QUrl root, bool showHidden, OperationTask task, Clock *clock);
    static QCoro::Task<> runOperation(std::shared_ptr<FileBrowserManager> browser,
                                      std::shared_ptr<FileOperation> operation, OperationWork work);
    static QCoro::Task<> runRenameTask(std::shared_ptr<FileBrowserManager> browser, FileItem item, QString text);

    const QUrl m_root;
    const FileService m_service;
    Workspace *const m_workspace;
    Clock *const m_clock;

    QUrl m_currentDirectory;
    QList<QUrl> m_backStack;
    QList<QUrl> m_forwardStack;
    RankedItems m_directoryItems;
    std::optional<RankedItems> m_searchResults;
    QSet<QUrl> m_selection;
    QList<FileItemComparator> m_sortOrder{FileItemComparator{}};
    BrowserViewMode m_viewMode;
    bool m_showHidden = false;
    QString m_searchText;
    bool m_previewsEnabled;
    std::optional<QUrl> m_previewURL;
    QList<std::shared_ptr<FileOperation>> m_operations;
    std::optional<ConflictPrompt> m_conflict;
    QList<ConflictPrompt> m_waitingConflicts;
    std::optional<QString> m_errorMessage;
    std::optional<QUrl> m_renamingID;
    bool m_isClosed = false;
    // Released on workers too.
    std::shared_ptr<std::atomic_int> m_vaultUses = std::make_shared<std::atomic_int>(0);
    bool m_isLoading = false;
    std::function<QCoro::Task<RankedItems>(FileService, QUrl, QList<FileItem>)> m_list;

    // Derived values.
    bool m_isSearching = false;
    QList<FileItem> m_visibleItems;
    // Where the visible items come from, their places there, and the row of
    // each place (-1: not visible).
    RankedItems m_visibleSource;
    std::vector<int> m_visibleIndexes;
    std::vector<int> m_visibleRowOfIndex;
    // Counts the changes of the visible list, so that one worked out on a
    // worker is applied only to the state it was worked out from.
    quint64 m_visibleGeneration = 0;
    QList<FileItem> m_selectedItems;
    QList<QUrl> m_previewableURLs;
    QList<QUrl> m_breadcrumbs;
    bool m_isVaultEmpty = false;
    bool m_hasShownItem = false; // an item of directoryItems that is not hidden
    // The folder directoryItems were listed from.
    QUrl m_listedFolder;

    // Watcher events: one listing at a time, at most one per interval.
    QTimer m_reloadTimer;
    QElapsedTimer m_lastCoalescedReload;
    bool m_reloadWanted = false;
    bool m_coalescedReloadRunning = false;
    // Listings under way; isLoading holds while any runs, and while a
    // navigation waits to be applied and listed.
    int m_runningListings = 0;
    QList<Navigation> m_navigations; // the first is being applied
    bool m_navigationsRunning = false;
    bool m_navigationPending = false;
    bool m_preparing = false;
    std::optional<OperationTask> m_searchTask;
    std::unique_ptr<DirectoryWatcher> m_watcher;
    // Listings are numbered as they start; one that started before the last
    // applied listing is out of date and is dropped.
    quint64 m_listingsStarted = 0;
    quint64 m_lastAppliedListing = 0;
};
