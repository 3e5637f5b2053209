/*
 * Drives one folder browser of a vault on the main thread. It keeps the shown folder, its listing,
 * the search results, the selection, the back and forward history and the running file operations,
 * and reports every change through a signal. Each setter that changes state calls
 * updateDerivedValues, which works out the visible rows, selected items, breadcrumbs and vault
 * emptiness together and emits only once they agree. Listings, path checks, searches and transfers
 * are coroutines that await FileService or worker threads and hold the browser through
 * shared_from_this or a weak pointer. The browser must therefore be made through create().
 */
#include "browser/FileBrowserManager.h"
#include "BrowserLogging.h"

#include "model/FileUtilities.h"
#include "model/Localized.h"
#include "model/VaultError.h"
#include "platform/ClockWait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>

#include <algorithm>

namespace {

// A file URL with ".", ".." and doubled or trailing slashes removed.
QUrl standardized(const QUrl &url)
{
    if (!url.isLocalFile())
        return url;
    return FileUtilities::fileUrl(QDir::cleanPath(FileUtilities::filePath(url)));
}

QUrl deletingLastPathComponent(const QUrl &url)
{
    const QString path = QDir::cleanPath(FileUtilities::filePath(url));
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // The slash is at 0 for "/v" and "/", and missing for a bare name; each of these gives "/".
    // "/v/a" has its slash at 2 and gives "/v".
    if (slash <= 0)
        return QUrl::fromLocalFile(QStringLiteral("/"));
    return FileUtilities::fileUrl(path.left(slash));
}

// Whether `path` is `base` or lies below it, with a "/" boundary, so that
// "/v/ab" is not below "/v/a".
bool isAtOrBelow(const QString &path, const QString &base)
{
    if (path == base)
        return true;
    // A base of "/" keeps its single slash, so every absolute path lies below it.
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    return path.startsWith(prefix);
}

// The folders from the root down to `current`; empty when it is not below it.
QList<QUrl> breadcrumbsOf(const QUrl &currentDirectory, const QUrl &root)
{
    QUrl current = standardized(currentDirectory);
    const QString rootPath = standardized(root).path();
    QList<QUrl> result;
    if (!isAtOrBelow(current.path(), rootPath))
        return result;
    // Walks upward and prepends, so the list starts at the root. For example /v/a/b under the root
    // /v gives [/v, /v/a, /v/a/b].
    for (;;) {
        result.prepend(current);
        if (current.path() == rootPath)
            break;
        const QUrl parent = deletingLastPathComponent(current);
        // Stops the walk at "/", whose parent is "/" again, and at a parent that has left the
        // root.
        if (parent == current || !isAtOrBelow(parent.path(), rootPath))
            break;
        current = parent;
    }
    return result;
}

// Space separators and tabs, not line breaks.
bool isBlankCharacter(QChar c)
{
    // Decides whether the search text holds anything besides blanks. A line break counts as text,
    // since its category is not Separator_Space.
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// `one` is the text for a count of one item, `many` for every other count.
QString localizedCount(const char *one, const char *many, qint64 count)
{
    // The localized text has "%lld" replaced by the count. For example, 3 with "Moving %lld items"
    // gives "Moving 3 items"; a count of 0 takes the plural text.
    return localized(count == 1 ? one : many).replace(QLatin1String("%lld"), QString::number(count));
}

// The answer used whenever nobody can be asked. applyToAll keeps the transfer from asking again
// for its later conflicts.
constexpr ConflictDecision cancelForAll{ConflictResolution::cancel, true};

// Wraps a known decision in a task, so the answers that need no question have the same type as
// awaitAnswer.
QCoro::Task<ConflictDecision> decided(ConflictDecision decision)
{
    co_return decision;
}

// Fails at once with a cancelled VaultError. runOperation catches it and passes it to report,
// which shows no message for that code.
QCoro::Task<void> cancelled()
{
    throw VaultError(VaultError::Code::cancelled);
    co_return;
}

// Awaits only the future. Once every prompt copy holding the continuation is dropped, the future
// resolves with cancel-for-all.
QCoro::Task<ConflictDecision> awaitAnswer(QFuture<ConflictDecision> answer)
{
    co_return co_await answer;
}

// The listing function used when the Environment supplies none.
QCoro::Task<RankedItems> listWithService(FileService service, QUrl folder, QList<FileItem> previous)
{
    co_return co_await service.listing(folder, previous);
}

// Drops what a large listing replaced on a worker: freeing a hundred
// thousand items and their index takes the main thread milliseconds.
void releaseOnWorker(RankedItems items, RankedItems visibleSource, QList<FileItem> visible, QList<FileItem> previous,
                     QList<QUrl> previewable)
{
    // The lambda owns the moved-in containers and resets them itself. When it holds the last
    // reference, the worker frees them, not the caller, which must have moved its own copies in.
    QThreadPool::globalInstance()->start([items = std::move(items), visibleSource = std::move(visibleSource),
                                          visible = std::move(visible), previous = std::move(previous),
                                          previewable = std::move(previewable)]() mutable {
        items = RankedItems();
        visibleSource = RankedItems();
        visible.clear();
        previous.clear();
        previewable.clear();
    });
}

// Counts any item that is not hidden, whatever showHidden is set to. A root that holds only hidden
// items therefore counts as an empty vault.
bool hasShownItem(const RankedItems &items)
{
    const QList<FileItem> &list = items.items();
    return std::any_of(list.cbegin(), list.cend(), [](const FileItem &item) { return !item.isHidden; });
}

} // namespace

// Places the browser in a shared_ptr, which the shared_from_this and weak_from_this calls
// throughout need.
std::shared_ptr<FileBrowserManager> FileBrowserManager::create(const QUrl &root, BrowserViewMode viewMode,
                                                               bool previewsEnabled)
{
    return create(root, viewMode, previewsEnabled, Environment());
}

std::shared_ptr<FileBrowserManager> FileBrowserManager::create(const QUrl &root, BrowserViewMode viewMode,
                                                               bool previewsEnabled, Environment environment)
{
    return std::make_shared<FileBrowserManager>(Passkey(), root, viewMode, previewsEnabled, std::move(environment));
}

FileBrowserManager::FileBrowserManager(Passkey, const QUrl &root, BrowserViewMode viewMode, bool previewsEnabled,
                                       Environment environment)
    : m_root(root)
    , m_service(root, std::move(environment.files))
    , m_workspace(environment.workspace)
    , m_clock(environment.clock)
    , m_currentDirectory(root)
    , m_viewMode(viewMode)
    , m_previewsEnabled(previewsEnabled)
    , m_list(environment.list ? std::move(environment.list) : listWithService)
{
    m_reloadTimer.setSingleShot(true);
    m_reloadTimer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire early
    // Each expiry lists the folder once; scheduleReload sets the delay.
    connect(&m_reloadTimer, &QTimer::timeout, this, &FileBrowserManager::startCoalescedReload);
    m_breadcrumbs = breadcrumbsOf(m_currentDirectory, m_root);
    // Starts out empty until the first listing; updateDerivedValues works the value out again from
    // then on.
    m_isVaultEmpty = true;
}

FileBrowserManager::~FileBrowserManager()
{
    // Nobody is left to answer: every waiting transfer is told to stop.
    QList<ConflictPrompt> prompts;
    if (m_conflict)
        prompts.append(*m_conflict);
    prompts.append(m_waitingConflicts);
    for (const ConflictPrompt &prompt : std::as_const(prompts))
        prompt.resume(cancelForAll);
    // A running search is stopped. The browser can no longer take its results, since the search
    // holds the browser only weakly.
    if (m_searchTask)
        m_searchTask->cancel();
}

// Properties

QList<FileOperation *> FileBrowserManager::operations() const
{
    // The raw pointers stay valid only while m_operations holds their shared_ptrs; removeOperation
    // and closeNow drop them.
    QList<FileOperation *> result;
    result.reserve(m_operations.size());
    for (const auto &operation : m_operations)
        result.append(operation.get());
    return result;
}

std::optional<QList<FileItem>> FileBrowserManager::searchResults() const
{
    // nullopt means no search is under way, which differs from a search that found nothing.
    return m_searchResults ? std::optional(m_searchResults->items()) : std::nullopt;
}

void FileBrowserManager::setCurrentDirectory(const QUrl &url)
{
    if (m_currentDirectory == url)
        return;
    m_currentDirectory = url;
    emit currentDirectoryChanged();
    // Only the breadcrumbs, the selection and the emptiness depend on this, so the visible list is
    // not worked out again.
    updateDerivedValues(false);
}

void FileBrowserManager::setDirectoryItems(const RankedItems &items, std::optional<VisibleList> visible)
{
    // Skips a change when the ranking is the same. Without a precomputed list it also skips equal
    // items from a new ranking; with one, such items still go through, so the rows take on the new
    // ranking's data.
    if (m_directoryItems.isSameRanking(items) || (!visible && m_directoryItems.items() == items.items()))
        return;
    m_directoryItems = items;
    // Cached here, so that updateDerivedValues does not scan the whole folder on every call.
    m_hasShownItem = hasShownItem(items);
    emit directoryItemsChanged();
    // Directory items decide the rows only while no search is under way; during a search the
    // results fill them.
    updateDerivedValues(!m_isSearching, std::move(visible));
}

void FileBrowserManager::setSearchResults(const std::optional<RankedItems> &results)
{
    // Counts as equal when both are absent, or when both are present with the same item lists. A
    // new ranking of the same items is not applied.
    if (m_searchResults.has_value() == results.has_value() && (!results || m_searchResults->items() == results->items()))
        return;
    m_searchResults = results;
    emit searchResultsChanged();
    updateDerivedValues(m_isSearching);
}

void FileBrowserManager::setSelection(const QSet<QUrl> &selection)
{
    if (m_selection == selection)
        return;
    m_selection = selection;
    emit selectionChanged();
    updateDerivedValues(false);
}

// Emits and updates even when the selection was already empty, unlike setSelection.
void FileBrowserManager::clearSelectionInPlace()
{
    m_selection.clear();
    emit selectionChanged();
    updateDerivedValues(false);
}

void FileBrowserManager::setSortOrder(const QList<FileItemComparator> &sortOrder)
{
    if (m_sortOrder == sortOrder)
        return;
    m_sortOrder = sortOrder;
    emit sortOrderChanged();
    updateDerivedValues(true);
}

void FileBrowserManager::setViewMode(BrowserViewMode viewMode)
{
    if (m_viewMode == viewMode)
        return;
    m_viewMode = viewMode;
    emit viewModeChanged();
}

void FileBrowserManager::setShowHidden(bool showHidden)
{
    if (m_showHidden != showHidden) {
        m_showHidden = showHidden;
        emit showHiddenChanged();
        updateDerivedValues(true);
    }
    // Reloads even when the value has not changed. The reload starts from the event loop, after
    // this call returns.
    startTask([self = shared_from_this()] { startDetached(self->reload(), browserLog(), "reload"); });
}

void FileBrowserManager::setSearchText(const QString &searchText)
{
    // Texts that differ only in their Unicode composition are the same text.
    if (m_searchText.normalized(QString::NormalizationForm_C) == searchText.normalized(QString::NormalizationForm_C))
        return;
    m_searchText = searchText;
    emit searchTextChanged();
    // Works out whether the new text is a search before performSearch reads that value and either
    // searches or clears the results.
    updateDerivedValues(false);
    performSearch();
}

void FileBrowserManager::setPreviewsEnabled(bool previewsEnabled)
{
    if (m_previewsEnabled == previewsEnabled)
        return;
    m_previewsEnabled = previewsEnabled;
    emit previewsEnabledChanged();
}

void FileBrowserManager::setPreviewURL(const std::optional<QUrl> &previewURL)
{
    if (m_previewURL == previewURL)
        return;
    m_previewURL = previewURL;
    emit previewURLChanged();
}

void FileBrowserManager::setErrorMessage(const std::optional<QString> &errorMessage)
{
    if (m_errorMessage == errorMessage)
        return;
    m_errorMessage = errorMessage;
    emit errorMessageChanged();
}

void FileBrowserManager::setRenamingID(const std::optional<QUrl> &renamingID)
{
    if (m_renamingID == renamingID)
        return;
    m_renamingID = renamingID;
    emit renamingIDChanged();
}

void FileBrowserManager::setIsClosed(bool closed)
{
    if (m_isClosed == closed)
        return;
    m_isClosed = closed;
    emit isClosedChanged();
    // Operations waiting for the volume's preparation give up.
    if (closed && m_preparing)
        emit preparationEnded();
}

void FileBrowserManager::setIsLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
    // Loading feeds the vault-empty value, so the derived values are updated.
    updateDerivedValues(false);
}

// Derived values

FileBrowserManager::ShownList FileBrowserManager::shownList() const
{
    // Bundles the rows on screen now, for workOutVisible to match new rows against.
    return {m_visibleItems, m_visibleSource, m_visibleIndexes, m_previewableURLs};
}

FileBrowserManager::VisibleList FileBrowserManager::workOutVisible(const RankedItems &source,
                                                                   const QList<FileItemComparator> &order,
                                                                   bool showHidden, const ShownList &shown)
{
    VisibleList result;
    result.source = source;
    result.indexes = source.visibleIndexes(order, showHidden);
    result.items.reserve(qsizetype(result.indexes.size()));
    // Maps every source index to its visible row, or to -1. For example indexes [4, 1] give
    // rowOfIndex[4] = 0 and rowOfIndex[1] = 1.
    result.rowOfIndex.assign(size_t(source.size()), -1);
    for (size_t row = 0; row < result.indexes.size(); ++row) {
        result.items.append(source.items().at(result.indexes[row]));
        result.rowOfIndex[size_t(result.indexes[row])] = int(row);
    }
    // Each row shown so far is found again: by its place in the same
    // ranking, or by its path in a new one.
    const bool sameRanking = source.isSameRanking(shown.source);
    std::vector<qsizetype> oldRows;
    std::vector<qsizetype> newRows;
    for (qsizetype row = 0; row < shown.items.size(); ++row) {
        const qsizetype index = sameRanking ? shown.indexes[size_t(row)] : source.indexOf(shown.items.at(row).url);
        // A shown row whose item is gone, or is no longer visible, is left out of both match
        // lists.
        if (index >= 0 && result.rowOfIndex[size_t(index)] >= 0) {
            oldRows.push_back(row);
            newRows.push_back(result.rowOfIndex[size_t(index)]);
        }
    }
    result.change = VisibleItemsChange::fromMatches(shown.items, result.items, oldRows, newRows, !sameRanking);
    // When no row moved or changed, the previewable list is kept and previewableChanged stays
    // false.
    if (result.change.isEmpty()) {
        result.previewable = shown.previewable;
        return result;
    }
    // Every visible item except a plain folder is previewable.
    for (const FileItem &item : std::as_const(result.items)) {
        if (!item.isPlainFolder())
            result.previewable.append(item.url);
    }
    result.previewableChanged = result.previewable != shown.previewable;
    return result;
}

void FileBrowserManager::updateDerivedValues(bool itemsMayHaveChanged, std::optional<VisibleList> visible)
{
    // A search is under way only when the text holds a character other than a space or a tab, so "
    // " is no search.
    const bool searching = std::any_of(m_searchText.cbegin(), m_searchText.cend(),
                                       [](QChar c) { return !isBlankCharacter(c); });
    const bool searchingChanged = searching != m_isSearching;
    m_isSearching = searching;

    std::optional<VisibleItemsChange> rows;
    bool previewableChanged = false;
    // A visible list given by the caller is taken as it is. Otherwise it is worked out here, on
    // this thread, only when the items may have changed or searching has turned on or off.
    if (!visible && (itemsMayHaveChanged || searchingChanged)) {
        // While searching and before any results arrive, an empty ranking is shown.
        const RankedItems source = searching ? m_searchResults.value_or(RankedItems()) : m_directoryItems;
        visible = workOutVisible(source, m_sortOrder, m_showHidden, shownList());
    }
    if (visible) {
        m_visibleSource = std::move(visible->source);
        m_visibleIndexes = std::move(visible->indexes);
        m_visibleRowOfIndex = std::move(visible->rowOfIndex);
        // Equal items from a new ranking are taken too: they share its data.
        m_visibleItems = std::move(visible->items);
        // Bumped for every new visible list, even one with no row change, so listShownFolder can
        // tell whether the state its worker used is still current.
        ++m_visibleGeneration;
        // Without a row change, the row signals and the previewable list are left alone.
        if (!visible->change.isEmpty()) {
            rows = std::move(visible->change);
            previewableChanged = visible->previewableChanged;
            m_previewableURLs = std::move(visible->previewable);
        }
    }

    // A selection is small beside a large folder: its items are found by URL.
    std::vector<qsizetype> selectedRows;
    for (const QUrl &url : std::as_const(m_selection)) {
        if (const qsizetype row = visibleRow(url); row >= 0)
            selectedRows.push_back(row);
    }
    // Sorted by row, so the selected items follow the order on screen and not the set's hash
    // order.
    std::sort(selectedRows.begin(), selectedRows.end());
    QList<FileItem> selected;
    selected.reserve(qsizetype(selectedRows.size()));
    for (const qsizetype row : selectedRows)
        selected.append(m_visibleItems.at(row));
    const bool selectedChanged = selected != m_selectedItems;
    m_selectedItems = std::move(selected);

    QList<QUrl> crumbs = breadcrumbsOf(m_currentDirectory, m_root);
    const bool breadcrumbsChanged = crumbs != m_breadcrumbs;
    m_breadcrumbs = std::move(crumbs);

    // The vault counts as empty only at the root, with no visible-eligible item, no search and no
    // loading. For example, a root that holds only hidden files and is neither searching nor
    // loading is empty.
    const bool empty = m_currentDirectory == m_root && !m_hasShownItem && !m_isSearching && !m_isLoading;
    const bool emptyChanged = empty != m_isVaultEmpty;
    m_isVaultEmpty = empty;

    // Announced once everything is worked out, so that an observer reads
    // values that agree with each other.
    if (searchingChanged)
        emit isSearchingChanged();
    if (rows) {
        emit visibleRowsChanged(*rows);
        emit visibleItemsChanged();
    }
    if (selectedChanged)
        emit selectedItemsChanged();
    if (previewableChanged)
        emit previewableURLsChanged();
    if (breadcrumbsChanged)
        emit this->breadcrumbsChanged();
    if (emptyChanged)
        emit isVaultEmptyChanged();
}

// Takes two lookups: the URL to its index in the visible source, then that index to its row. Gives
// -1 when the URL is missing or its item is not shown.
qsizetype FileBrowserManager::visibleRow(const QUrl &url) const
{
    const qsizetype index = m_visibleSource.indexOf(url);
    return index >= 0 ? m_visibleRowOfIndex[size_t(index)] : -1;
}

void FileBrowserManager::sortFoldersFirst(QList<FileItem> &items)
{
    // The partition is stable, so folders keep their order among themselves, and so do the other
    // items.
    std::stable_partition(items.begin(), items.end(), [](const FileItem &item) { return item.isPlainFolder(); });
}

// Navigation

void FileBrowserManager::startTask(std::function<void()> body)
{
    // Runs the body on a later pass of the main event loop, after the caller has returned. The
    // callers' lambdas capture shared_from_this, so the browser lives until the body runs.
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(body));
}

void FileBrowserManager::navigate(const QUrl &url)
{
    // A closed browser ignores navigation.
    if (m_isClosed)
        return;
    requestNavigation({NavigationKind::to, {url}});
}

void FileBrowserManager::setDirectory(const QUrl &url)
{
    setCurrentDirectory(url);
    setSelection({});
    setSearchText(QString());
    startTask([self = shared_from_this()] { startDetached(self->reload(), browserLog(), "reload"); });
}

void FileBrowserManager::goBack()
{
    requestNavigation({NavigationKind::back, {}});
}

void FileBrowserManager::goForward()
{
    requestNavigation({NavigationKind::forward, {}});
}

void FileBrowserManager::requestNavigation(Navigation navigation)
{
    m_navigations.append(std::move(navigation));
    // The loop already running reaches the new request; starting a second loop could apply
    // requests out of order.
    if (m_navigationsRunning)
        return;
    m_navigationsRunning = true;
    // Starts at once: with nothing ahead of it, a step back applies before
    // this call returns.
    startDetached(runNavigations(weak_from_this()), browserLog(), "navigation");
}

QCoro::Task<> FileBrowserManager::runNavigations(std::weak_ptr<FileBrowserManager> weak)
{
    // One at a time, in the order asked: a navigation asked after another is
    // applied after it, however long the other's check takes. The requests
    // hold the browser weakly: once it is gone, they are moot.
    for (;;) {
        std::optional<Navigation> next;
        if (const auto browser = weak.lock(); browser && !browser->m_navigations.isEmpty())
            next = browser->m_navigations.first();
        if (!next)
            co_return;
        // A failing navigation is logged, and the queue goes on with the next one.
        try {
            co_await runNavigation(weak, *next);
        } catch (...) {
            logDroppedError(browserLog(), "navigation");
        }
        const auto browser = weak.lock();
        if (!browser)
            co_return;
        browser->m_navigations.removeFirst();
        // The flag is cleared only when the queue is empty at this point, so a request that comes
        // later starts a new loop.
        if (browser->m_navigations.isEmpty()) {
            browser->m_navigationsRunning = false;
            co_return;
        }
    }
}

QCoro::Task<> FileBrowserManager::runNavigation(std::weak_ptr<FileBrowserManager> weak, Navigation navigation)
{
    // Paths are resolved on a worker: a stalled volume must not hold the
    // main thread.
    std::shared_ptr<FileBrowserManager> browser = weak.lock();
    if (!browser)
        co_return;
    // Kept as a local, so the service stays usable while the browser pointer is released across
    // the awaits.
    const FileService service = browser->m_service;
    switch (navigation.kind) {
    // Back and forward need no check on a worker and apply at once.
    case NavigationKind::back:
        browser->applyBack();
        co_return;
    case NavigationKind::forward:
        browser->applyForward();
        co_return;
    case NavigationKind::to: {
        if (browser->m_isClosed)
            co_return;
        // Loading stays on for the whole check; endNavigationCheck turns it off.
        browser->m_navigationPending = true;
        browser->updateLoading();
        // Released across the await, so a slow check does not keep a discarded browser alive.
        browser.reset();
        bool browsable = false;
        try {
            browsable = co_await service.isBrowsable(navigation.urls.first());
        } catch (...) {
            logDroppedError(browserLog(), "checking a folder to show");
        }
        browser = weak.lock();
        if (!browser)
            co_return;
        // A browser closed during the check does not move.
        if (browsable && !browser->m_isClosed)
            browser->applyNavigation(navigation.urls.first());
        browser->endNavigationCheck();
        co_return;
    }
    case NavigationKind::open: {
        browser.reset();
        const QList<bool> inside = co_await service.containment(navigation.urls, true);
        browser = weak.lock();
        // value(0) is false for an empty result, so nothing opens then; only the first URL is ever
        // opened.
        if (browser && inside.value(0))
            browser->m_workspace->openURL(navigation.urls.first());
        co_return;
    }
    case NavigationKind::reveal: {
        browser.reset();
        const QList<bool> inside = co_await service.containment(navigation.urls, false);
        browser = weak.lock();
        if (!browser)
            co_return;
        QList<QUrl> shown;
        // value(i) is false for any index the result lacks, so a shorter result reveals fewer
        // items.
        for (qsizetype i = 0; i < navigation.urls.size(); ++i) {
            if (inside.value(i))
                shown.append(navigation.urls.at(i));
        }
        if (!shown.isEmpty())
            browser->m_workspace->activateFileViewerSelectingURLs(shown);
        co_return;
    }
    }
}

void FileBrowserManager::endNavigationCheck()
{
    // Cleared after the listing that the navigation posted has started, so
    // that loading does not flicker off in between.
    startTask([self = shared_from_this()] {
        self->m_navigationPending = false;
        self->updateLoading();
    });
}

void FileBrowserManager::applyNavigation(const QUrl &url)
{
    // A path that differs only by ".", ".." or slashes is the same folder, and it adds no history
    // entry.
    if (standardized(url) == standardized(m_currentDirectory))
        return;
    m_backStack.append(m_currentDirectory);
    emit backStackChanged();
    // A new navigation drops the forward history.
    m_forwardStack.clear();
    emit forwardStackChanged();
    setDirectory(url);
}

void FileBrowserManager::applyBack()
{
    // Taking from the stack is a change in place: observers hear of it even
    // when the stack was empty.
    const std::optional<QUrl> previous = m_backStack.isEmpty() ? std::nullopt : std::optional(m_backStack.takeLast());
    emit backStackChanged();
    if (!previous)
        return;
    // The folder being left goes onto the forward stack, so goForward can return to it.
    m_forwardStack.append(m_currentDirectory);
    emit forwardStackChanged();
    setDirectory(*previous);
}

void FileBrowserManager::applyForward()
{
    const std::optional<QUrl> next = m_forwardStack.isEmpty() ? std::nullopt : std::optional(m_forwardStack.takeLast());
    emit forwardStackChanged();
    if (!next)
        return;
    m_backStack.append(m_currentDirectory);
    emit backStackChanged();
    setDirectory(*next);
}

void FileBrowserManager::goUp()
{
    // At the root nothing happens, so this path never leads out of the vault.
    if (standardized(m_currentDirectory) == standardized(m_root))
        return;
    // Goes through navigate, so the parent is checked on a worker before it is shown.
    navigate(deletingLastPathComponent(m_currentDirectory));
}

void FileBrowserManager::open(const FileItem &item)
{
    // A symbolic link to a folder is opened through the workspace, not entered.
    if (item.isPlainFolder() && !item.isSymbolicLink) {
        navigate(item.url);
        return;
    }
    requestNavigation({NavigationKind::open, {item.url}});
}

void FileBrowserManager::revealInFinder(const QList<FileItem> &items)
{
    QList<QUrl> urls;
    for (const FileItem &item : items)
        urls.append(item.url);
    if (!urls.isEmpty())
        requestNavigation({NavigationKind::reveal, urls});
}

void FileBrowserManager::toggleQuickLook()
{
    if (!m_previewsEnabled)
        return;
    // While a preview is open, the toggle closes it, whatever is selected.
    if (m_previewURL) {
        setPreviewURL(std::nullopt);
        return;
    }
    const QList<FileItem> selected = selectedItems();
    // Picks the first selected item in row order that is not a plain folder; with no such item the
    // preview stays closed.
    const auto file = std::find_if(selected.cbegin(), selected.cend(), [](const FileItem &item) { return !item.isPlainFolder(); });
    setPreviewURL(file != selected.cend() ? std::optional(file->url) : std::nullopt);
}

// Listing, search and watching

QCoro::Task<> FileBrowserManager::reload()
{
    // A counted listing, so loading shows while it runs.
    return listShownFolder(true);
}

FileBrowserManager::MergedListing FileBrowserManager::mergeListing(RankedItems current, RankedItems listed,
                                                                   QList<FileItemComparator> order, bool showHidden,
                                                                   ShownList shown, bool withVisible)
{
    MergedListing merged;
    // Runs on a worker, where the full item comparison of a large folder costs nothing on screen.
    // The visible list is worked out only when the items differ and the caller asks for it.
    merged.sameItems = current.items() == listed.items();
    if (!merged.sameItems && withVisible)
        merged.visible = workOutVisible(listed, order, showHidden, shown);
    return merged;
}

QCoro::Task<> FileBrowserManager::listShownFolder(bool counted)
{
    const auto self = shared_from_this(); // the browser stays until the listing ends
    if (m_isClosed)
        co_return;
    // Counted listings turn loading on. Coalesced reloads pass false and leave the loading state
    // alone.
    if (counted) {
        ++m_runningListings;
        setIsLoading(true);
    }
    const QUrl folder = m_currentDirectory;
    // Watching starts before the folder is read, so that no change made while
    // the listing runs goes unnoticed; the watcher is kept only when the
    // listing is applied.
    std::unique_ptr<DirectoryWatcher> watcher;
    // A watcher already covering this folder is kept, and no new one is made.
    if (!isWatching(folder)) {
        // The watch's path lookup runs on a worker.
        auto opening = QtConcurrent::run(&DirectoryWatcher::watchFolder, FileUtilities::filePath(folder));
        // A failed watch gives -1 and a watcher that reports isWatching false. That watcher is
        // still installed later, so the next listing tries to watch again.
        watcher = makeWatcher(folder, co_await opening);
    }
    // Numbered as the listing proper starts.
    const quint64 listing = ++m_listingsStarted;
    const FileService service = m_service;
    // Entries whose status has not changed keep the items listed last.
    QList<FileItem> previous = m_listedFolder == folder ? m_directoryItems.items() : QList<FileItem>();
    RankedItems items;
    std::exception_ptr failure;
    try {
        // The list function is called inside the try, so one that throws at once is handled like a
        // failed listing.
        auto listed = m_list(service, folder, previous);
        items = co_await std::move(listed);
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        // Applied only while its folder is shown, the browser open, and no
        // listing that started later has been applied.
        if (m_currentDirectory == folder && !m_isClosed && listing > m_lastAppliedListing) {
            // A large folder's listing is compared with the one shown, and
            // its visible list worked out, on a worker: the window goes on
            // drawing meanwhile.
            RankedItems current;
            QList<FileItemComparator> order;
            bool showHidden = false;
            quint64 generation = 0;
            MergedListing merged;
            // What is worked out fits only the state it was worked out from;
            // when another listing is applied meanwhile it is worked out
            // again, still on a worker, rather than on the main thread.
            for (int attempt = 0; attempt < 3; ++attempt) {
                // Before a retry, the snapshot and the result that went unused last time are freed
                // on a worker.
                if (attempt > 0) {
                    releaseOnWorker(std::move(current), merged.visible ? std::move(merged.visible->source) : RankedItems(),
                                    merged.visible ? std::move(merged.visible->items) : QList<FileItem>(), {},
                                    merged.visible ? std::move(merged.visible->previewable) : QList<QUrl>());
                }
                // A snapshot of the state the worker works from; it is compared with the members
                // again once the worker is done.
                current = m_directoryItems;
                order = m_sortOrder;
                showHidden = m_showHidden;
                generation = m_visibleGeneration;
                auto merging = QtConcurrent::run(&FileBrowserManager::mergeListing, current, items, order, showHidden,
                                                 shownList(), !m_isSearching);
                merged = co_await merging;
                const bool stillWanted = m_currentDirectory == folder && !m_isClosed && listing > m_lastAppliedListing;
                const bool stateKept = m_directoryItems.isSameRanking(current) && generation == m_visibleGeneration
                                       && order == m_sortOrder && showHidden == m_showHidden;
                // Three attempts at most. If the state keeps changing, the check below finds the
                // result does not fit, and setDirectoryItems works the visible list out on this
                // thread.
                if (!stillWanted || m_isSearching || stateKept)
                    break;
            }
            // Checked again, because any await above may have let a navigation, a close or a later
            // listing happen.
            if (m_currentDirectory == folder && !m_isClosed && listing > m_lastAppliedListing) {
                m_lastAppliedListing = listing;
                m_listedFolder = folder;
                // Selected items that left the folder are dropped.
                QSet<QUrl> kept;
                for (const QUrl &url : std::as_const(m_selection)) {
                    // Any selected URL missing from the new listing is dropped, one chosen among
                    // search results included.
                    if (items.indexOf(url) >= 0)
                        kept.insert(url);
                }
                const bool sameState = m_directoryItems.isSameRanking(current);
                // The replaced lists are held here, so the last references can go to the worker
                // below.
                RankedItems replacedSource = m_visibleSource;
                QList<FileItem> replacedVisible = m_visibleItems;
                QList<QUrl> replacedPreviewable = m_previewableURLs;
                // Nothing is set when the ranking is unchanged and the listing found the same
                // items.
                if (!(sameState && merged.sameItems)) {
                    // What was worked out fits only the state it was worked out from.
                    const bool fits = sameState && generation == m_visibleGeneration && !m_isSearching
                                      && order == m_sortOrder && showHidden == m_showHidden;
                    setDirectoryItems(items, fits ? std::move(merged.visible) : std::nullopt);
                }
                // Set after the items, so the kept URLs resolve to rows of the new list.
                setSelection(kept);
                // The watcher opened before reading is installed only here. Otherwise it is
                // destroyed when this coroutine ends, which closes its watch.
                startWatching(folder, std::move(watcher));
                // This frame keeps no reference: the worker drops the last.
                releaseOnWorker(std::move(current), std::move(replacedSource), std::move(replacedVisible),
                                std::move(previous), std::move(replacedPreviewable));
            }
            // What was worked out and not taken (the listing found nothing
            // new, or came too late) goes the same way.
            if (merged.visible)
                releaseOnWorker({}, std::move(merged.visible->source), std::move(merged.visible->items), {},
                                std::move(merged.visible->previewable));
        }
        // So does a listing that is not kept.
        releaseOnWorker(std::move(items), {}, {}, std::move(previous), {});
        if (counted)
            endListing();
        co_return;
    }

    // The failure is dropped when the folder is no longer shown, or when a later listing has
    // already been applied.
    if (m_currentDirectory != folder || listing < m_lastAppliedListing) {
        // The user has moved on, or a later listing has already shown the
        // folder: the failure concerns what is no longer shown.
        if (counted)
            endListing();
        co_return;
    }
    // At the root there is nowhere else to go, so the error is shown.
    if (m_currentDirectory == m_root) {
        report(failure);
        if (counted)
            endListing();
        co_return;
    }
    // The folder has gone (or cannot be read): show the root instead, quietly;
    // the history keeps the folder.
    setCurrentDirectory(m_root);
    // The root's reload is counted on its own, so loading stays on until both listings end.
    co_await reload();
    if (counted)
        endListing();
}

void FileBrowserManager::endListing()
{
    --m_runningListings;
    updateLoading();
}

void FileBrowserManager::updateLoading()
{
    // Loading goes on while any listing runs, an outdated one included, and
    // while a navigation waits for its check.
    setIsLoading(m_runningListings > 0 || m_navigationPending || m_preparing);
}

void FileBrowserManager::beginPreparation()
{
    // Operations wait in untilPrepared until endPreparation is called or the browser closes.
    m_preparing = true;
    updateLoading();
}

void FileBrowserManager::endPreparation()
{
    // A second call changes nothing and emits nothing.
    if (!m_preparing)
        return;
    m_preparing = false;
    updateLoading();
    emit preparationEnded();
}

QCoro::Task<> FileBrowserManager::untilPrepared()
{
    // Loops because preparationEnded is also emitted by closing; after each wake both flags are
    // checked again.
    while (m_preparing && !m_isClosed)
        co_await qCoro(this, &FileBrowserManager::preparationEnded);
    // A closed browser fails the waiter with cancelled, even when no preparation was ever under
    // way.
    if (m_isClosed)
        throw VaultError(VaultError::Code::cancelled);
}

void FileBrowserManager::cancelSearch()
{
    if (m_searchTask)
        m_searchTask->cancel();
}

QCoro::Task<> FileBrowserManager::runSearch(std::weak_ptr<FileBrowserManager> browser, FileService service,
                                            QString text, QUrl root, bool showHidden, OperationTask task, Clock *clock)
{
    // Finishes the task on every way out of this coroutine: success, cancellation or exception.
    struct FinishOnExit {
        OperationTask task;
        ~FinishOnExit() { task.finish(); }
    } finishOnExit{task};

    // Waits first, so quick typing starts only the newest search. A later performSearch cancels
    // this task, and the check after the wait then ends it.
    co_await waitOnClock(clock, FileBrowserManager::searchDelay, task.stopToken());
    if (task.isCancelled())
        co_return;
    std::optional<QList<FileItem>> results;
    try {
        // On failure results stays nullopt, so an empty ranking is applied.
        results = co_await service.search(text, root, showHidden, FileBrowserManager::searchLimit, task.stopToken());
    } catch (...) {
        logDroppedError(browserLog(), "search");
        // A failed search shows as no results, without a message.
    }
    if (task.isCancelled())
        co_return;
    // Ranked on a worker: their collation keys are made once, there.
    auto ranking = QtConcurrent::run(&RankedItems::rank, results.value_or(QList<FileItem>{}), RankedItems::Lookup::byUrl);
    const RankedItems ranked = co_await ranking;
    if (task.isCancelled())
        co_return;
    // Only a task that was not cancelled, for a browser still alive, reaches this point.
    if (const auto self = browser.lock())
        self->setSearchResults(ranked);
}

void FileBrowserManager::performSearch()
{
    cancelSearch();
    // Blank text clears the results; the earlier search was already cancelled above.
    if (!isSearching()) {
        setSearchResults(std::nullopt);
        return;
    }
    OperationTask task;
    m_searchTask = task;
    // The text, root and showHidden are passed by value now, so later changes to them do not reach
    // this search.
    startDetached(runSearch(weak_from_this(), m_service, m_searchText, m_root, m_showHidden, task, m_clock), browserLog(), "search");
}

bool FileBrowserManager::isWatching(const QUrl &folder) const
{
    return m_watcher && m_watcher->isWatching() && m_watcher->url() == folder;
}

std::unique_ptr<DirectoryWatcher> FileBrowserManager::makeWatcher(const QUrl &folder, int watch)
{
    // The handler holds the browser weakly, so a watcher never keeps the browser alive, and events
    // that come after the browser is gone do nothing.
    return std::make_unique<DirectoryWatcher>(folder, watch, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->scheduleReload();
    });
}

void FileBrowserManager::startWatching(const QUrl &folder)
{
    startDetached(runStartWatching(shared_from_this(), folder), browserLog(), "watching");
}

QCoro::Task<> FileBrowserManager::runStartWatching(std::shared_ptr<FileBrowserManager> browser, QUrl folder)
{
    // Checked again by startWatching after the worker returns, in case another watcher was
    // installed meanwhile.
    if (browser->isWatching(folder))
        co_return;
    auto opening = QtConcurrent::run(&DirectoryWatcher::watchFolder, FileUtilities::filePath(folder));
    const int watch = co_await opening;
    browser->startWatching(folder, browser->makeWatcher(folder, watch));
}

void FileBrowserManager::startWatching(const QUrl &folder, std::unique_ptr<DirectoryWatcher> watcher)
{
    // A watcher that still watches this folder stays: replacing it would drop
    // the changes it has queued but not yet reported.
    if (isWatching(folder))
        return;
    // The old watcher is cancelled before it is replaced, so its handler does not run again.
    if (m_watcher)
        m_watcher->cancel();
    if (watcher) {
        m_watcher = std::move(watcher);
        return;
    }
    // The one given has stopped meanwhile (its folder moved): a new watch is
    // opened on a worker.
    m_watcher.reset();
    startWatching(folder);
}

void FileBrowserManager::stopWatching()
{
    if (m_watcher)
        m_watcher->cancel();
    m_watcher.reset();
}

void FileBrowserManager::scheduleReload()
{
    // A burst of events (an import of thousands of files) lists the folder
    // once per interval, and never twice at once.
    m_reloadWanted = true;
    // A reload already running, or a timer already set, takes this request. The flag makes
    // runCoalescedReload schedule again when it ends.
    if (m_coalescedReloadRunning || m_reloadTimer.isActive())
        return;
    const qint64 interval = reloadInterval.count();
    // With a 500 ms interval, a reload that began 200 ms ago sets a 300 ms timer. A first reload,
    // or one that began 800 ms ago, gives 0.
    const qint64 since = m_lastCoalescedReload.isValid() ? m_lastCoalescedReload.elapsed() : interval;
    m_reloadTimer.start(int(std::max<qint64>(0, interval - since)));
}

void FileBrowserManager::startCoalescedReload()
{
    // stopCoalescedReloads clears the flag, so a timer that fires after closing does nothing.
    if (!m_reloadWanted || m_isClosed)
        return;
    m_reloadWanted = false;
    m_coalescedReloadRunning = true;
    // The interval counts from the start of the reload, not its end.
    m_lastCoalescedReload.start();
    startDetached(runCoalescedReload(shared_from_this()), browserLog(), "reload");
}

QCoro::Task<> FileBrowserManager::runCoalescedReload(std::shared_ptr<FileBrowserManager> browser)
{
    try {
        // The folder shown is listed again: no loading state comes and goes.
        co_await browser->listShownFolder(false);
    } catch (...) {
        // A reload that failed must not stop the ones that follow.
        logDroppedError(browserLog(), "reload");
    }
    // Changes reported while this reload ran lead to another, after the interval.
    browser->m_coalescedReloadRunning = false;
    if (browser->m_reloadWanted)
        browser->scheduleReload();
}

void FileBrowserManager::stopCoalescedReloads()
{
    m_reloadTimer.stop();
    m_reloadWanted = false;
}

void FileBrowserManager::report(std::exception_ptr error)
{
    // FileService::mapError chooses the error that is shown. A cancelled VaultError shows no
    // message.
    const std::exception_ptr mapped = FileService::mapError(error);
    try {
        std::rethrow_exception(mapped);
    } catch (const VaultError &vaultError) {
        if (vaultError.code() != VaultError::Code::cancelled)
            setErrorMessage(vaultError.errorDescription());
    } catch (const std::exception &other) {
        setErrorMessage(describeError(other));
    } catch (...) {
        logDroppedError(browserLog(), "reporting an error of unknown type");
        setErrorMessage(localized("An unknown error occurred."));
    }
}

// File operations

void FileBrowserManager::removeOperation(const QUuid &id)
{
    // Emits even when no operation has that id.
    m_operations.removeIf([&](const std::shared_ptr<FileOperation> &operation) { return operation->id() == id; });
    emit operationsChanged();
}

QCoro::Task<> FileBrowserManager::runOperation(std::shared_ptr<FileBrowserManager> browser,
                                               std::shared_ptr<FileOperation> operation, OperationWork work)
{
    const OperationTask task = *operation->task();
    try {
        // Waits for preparation first; closing meanwhile throws cancelled, and report shows
        // nothing for it.
        co_await browser->untilPrepared();
        if (task.isCancelled() || operation->progress()->isCancelled())
            throw VaultError(VaultError::Code::cancelled);
        co_await work(operation->progress(), task.stopToken());
    } catch (...) {
        browser->report(std::current_exception());
    }
    // After a failure too, the operation is removed and the folder listed again.
    browser->removeOperation(operation->id());
    co_await browser->reload();
    // Finished last, so close(), which awaits finished(), also waits for this reload.
    task.finish();
}

void FileBrowserManager::startOperation(const QString &title, OperationWork work)
{
    if (m_isClosed)
        return;
    auto operation = std::make_shared<FileOperation>(QUuid::createUuid(), title, OperationProgress::create(1));
    // Whoever hears of the operation finds its task in place.
    operation->setTask(OperationTask());
    m_operations.append(operation);
    emit operationsChanged();
    // The work starts from the event loop, once this call has returned; until
    // it ends the task holds the browser.
    startTask([self = shared_from_this(), operation, work = std::move(work)] { startDetached(runOperation(self, operation, work), browserLog(), "file operation"); });
}

FileService::ConflictPresenter FileBrowserManager::conflictPresenter()
{
    // The question holds the browser weakly: with the browser gone there is
    // nobody to ask, and the transfer stops.
    return [weak = weak_from_this()](QString name) -> QCoro::Task<ConflictDecision> {
        if (const auto browser = weak.lock())
            return browser->presentConflict(name);
        return decided(cancelForAll);
    };
}

QCoro::Task<> FileBrowserManager::performTransfer(QList<QUrl> urls, QUrl destination, TransferMode mode,
                                                  FileService::Direction direction,
                                                  std::shared_ptr<OperationProgress> progress, std::stop_token stop)
{
    // Keeps the browser alive through the whole transfer.
    const auto self = shared_from_this();
    const FileService::ConflictPresenter ask = conflictPresenter();
    const FileService service = m_service;
    const FileService::TransferCounts counts =
        co_await service.transfer(urls, destination, mode, direction, progress, ask, stop);
    // Reached only when the transfer returns; if it throws, the count is never shown.
    if (counts.skippedLinks > 0) {
        setErrorMessage(localizedCount(
            "%lld symbolic link was skipped. Ostrim Vault doesn’t copy links because they can point outside the vault.",
            "%lld symbolic links were skipped. Ostrim Vault doesn’t copy links because they can point outside the vault.",
            counts.skippedLinks));
    }
}

void FileBrowserManager::importItems(const QList<QUrl> &urls, const std::optional<QUrl> &destination, bool move)
{
    if (urls.isEmpty())
        return;
    // Without a destination, the items go to the folder shown at the time of this call.
    startDetached(runImport(shared_from_this(), urls, destination.value_or(m_currentDirectory), move), browserLog(),
                  "import");
}

QCoro::Task<> FileBrowserManager::runImport(std::shared_ptr<FileBrowserManager> browser, QList<QUrl> urls, QUrl target,
                                            bool move)
{
    // Which items already lie in the vault is worked out on a worker.
    const FileService service = browser->m_service;
    const QList<bool> isInside = co_await service.containment(urls, false);
    QList<QUrl> inside;
    QList<QUrl> outside;
    for (qsizetype i = 0; i < urls.size(); ++i)
        (isInside.value(i) ? inside : outside).append(urls.at(i));

    // Items already in the vault are moved or copied within it. The others are copied in whatever
    // move says, as a separate operation. For example, with 3 inside and 2 outside on a move, the
    // operations are "Moving 3 items" and "Importing 2 items".
    if (!inside.isEmpty()) {
        browser->startOperation((move ? localizedCount("Moving %lld item", "Moving %lld items", inside.size())
                                     : localizedCount("Copying %lld item", "Copying %lld items", inside.size())),
                                browser->transferWork(inside, target, move ? TransferMode::move : TransferMode::copy,
                                                      FileService::Direction::internalTransfer));
    }
    if (!outside.isEmpty()) {
        browser->startOperation(localizedCount("Importing %lld item", "Importing %lld items", outside.size()),
                                browser->transferWork(outside, target, TransferMode::copy,
                                                      FileService::Direction::importing));
    }
}

FileBrowserManager::OperationWork FileBrowserManager::transferWork(QList<QUrl> sources, QUrl target, TransferMode mode,
                                                                 FileService::Direction direction)
{
    return [weak = weak_from_this(), target, sources, mode, direction](std::shared_ptr<OperationProgress> progress,
                                                                       std::stop_token stop) -> QCoro::Task<void> {
        // The operation's task holds the browser while its work runs.
        if (const auto browser = weak.lock())
            return browser->performTransfer(sources, target, mode, direction, std::move(progress), stop);
        // With the browser gone, the work fails as cancelled and shows no message.
        return cancelled();
    };
}

void FileBrowserManager::exportItems(const QList<FileItem> &items, const QUrl &folder)
{
    QList<QUrl> urls;
    for (const FileItem &item : items)
        urls.append(item.url);
    if (urls.isEmpty())
        return;
    // Every item goes to the one folder, as a copy.
    startOperation(localizedCount("Exporting %lld item", "Exporting %lld items", urls.size()),
                   [weak = weak_from_this(), urls, folder](std::shared_ptr<OperationProgress> progress,
                                                           std::stop_token stop) -> QCoro::Task<void> {
                       if (const auto browser = weak.lock())
                           return browser->performTransfer(urls, folder, TransferMode::copy,
                                                           FileService::Direction::exporting, std::move(progress), stop);
                       return cancelled();
                   });
}

namespace {
QCoro::Task<void> duplicateWork(FileService service, QList<QUrl> urls, std::shared_ptr<OperationProgress> progress,
                                std::stop_token stop)
{
    // The parameters by value live in the coroutine frame for the whole work.
    co_await service.duplicate(urls, std::move(progress), stop);
}
} // namespace

void FileBrowserManager::duplicate(const QList<FileItem> &items)
{
    QList<QUrl> urls;
    for (const FileItem &item : items)
        urls.append(item.url);
    if (urls.isEmpty())
        return;
    startOperation(localized("Duplicating"),
                   [service = m_service, urls](std::shared_ptr<OperationProgress> progress, std::stop_token stop) {
                       return duplicateWork(service, urls, std::move(progress), stop);
                   });
}

std::shared_ptr<FileOperation> FileBrowserManager::addStandIn()
{
    // A closed browser refuses short actions with operationInProgress.
    if (m_isClosed)
        throw VaultError(VaultError::Code::operationInProgress);
    auto operation = std::make_shared<FileOperation>(QUuid::createUuid(), QString(), OperationProgress::create(1));
    m_operations.append(operation);
    emit operationsChanged();
    return operation;
}

QCoro::Task<QUrl> FileBrowserManager::runCreateFolder(QString name, QUrl parent)
{
    const auto self = shared_from_this();
    const auto standIn = addStandIn();
    const FileService service = m_service;
    try {
        co_await untilPrepared();
        const QString free = co_await service.freeName(name, parent);
        const QUrl url = co_await service.createFolder(free, parent);
        removeOperation(standIn->id());
        co_return url;
    } catch (...) {
        removeOperation(standIn->id());
        throw;
    }
}

QCoro::Task<QUrl> FileBrowserManager::runRename(QUrl url, QString name)
{
    const auto self = shared_from_this();
    const auto standIn = addStandIn();
    const FileService service = m_service;
    try {
        co_await untilPrepared();
        const QUrl renamed = co_await service.rename(url, name);
        removeOperation(standIn->id());
        co_return renamed;
    } catch (...) {
        removeOperation(standIn->id());
        throw;
    }
}

QCoro::Task<> FileBrowserManager::runDelete(QList<QUrl> urls)
{
    const auto self = shared_from_this();
    const auto standIn = addStandIn();
    const FileService service = m_service;
    try {
        co_await untilPrepared();
        co_await service.deleteItems(urls);
    } catch (...) {
        removeOperation(standIn->id());
        throw;
    }
    removeOperation(standIn->id());
}

QCoro::Task<> FileBrowserManager::createFolder()
{
    const auto self = shared_from_this();
    // The parent is fixed at the start, so a navigation meanwhile does not move where the folder
    // is made.
    const QUrl parent = m_currentDirectory;
    QUrl folder;
    try {
        folder = co_await runCreateFolder(localized("untitled folder"), parent);
    } catch (...) {
        report(std::current_exception());
        co_return;
    }
    // Listed before it is selected, so the new folder has a visible row when the selection and the
    // renaming apply.
    co_await reload();
    setSelection({folder});
    setRenamingID(folder);
}

QCoro::Task<> FileBrowserManager::runRenameTask(std::shared_ptr<FileBrowserManager> browser, FileItem item,
                                                QString text)
{
    browser->setRenamingID(std::nullopt);
    const QString name = text.trimmed();
    // Blanks at either end are trimmed. An empty name, or an unchanged one such as "  notes " for
    // "notes", does nothing.
    if (name.isEmpty() || name == item.name)
        co_return;
    QUrl renamed;
    try {
        renamed = co_await browser->runRename(item.url, name);
    } catch (...) {
        browser->report(std::current_exception());
        co_return;
    }
    co_await browser->reload();
    browser->setSelection({renamed});
}

void FileBrowserManager::commitRename(const FileItem &item, const QString &text)
{
    // Only the item being renamed can be committed. A second commit for it finds the id cleared
    // and is ignored.
    if (!m_renamingID || *m_renamingID != item.url)
        return;
    setRenamingID(std::nullopt);
    startTask([self = shared_from_this(), item, text] { startDetached(runRenameTask(self, item, text), browserLog(), "rename"); });
}

QCoro::Task<> FileBrowserManager::deleteItems(QList<FileItem> items)
{
    const auto self = shared_from_this();
    if (items.isEmpty())
        co_return;
    QList<QUrl> urls;
    for (const FileItem &item : std::as_const(items))
        urls.append(item.url);
    // A preview of an item about to be deleted is closed first.
    if (m_previewURL && urls.contains(*m_previewURL))
        setPreviewURL(std::nullopt);
    try {
        co_await runDelete(urls);
    } catch (...) {
        report(std::current_exception());
        co_return;
    }
    // The whole selection is cleared, not only the deleted items.
    clearSelectionInPlace();
    co_await reload();
}

// Name conflicts

QCoro::Task<ConflictDecision> FileBrowserManager::presentConflict(const QString &name)
{
    // A closed browser answers cancel-for-all without publishing a question.
    if (m_isClosed)
        return decided(cancelForAll);
    const ConflictPrompt prompt = ConflictPrompt::asking(name);
    QFuture<ConflictDecision> answer = prompt.continuation.future();
    // One question at a time: a second transfer's question waits its turn
    // instead of replacing the one shown.
    if (m_conflict) {
        // The prompt copies held in these members keep the continuation alive until the question
        // is answered or cancelled.
        m_waitingConflicts.append(prompt);
    } else {
        m_conflict = prompt;
        emit conflictChanged();
    }
    return awaitAnswer(std::move(answer));
}

void FileBrowserManager::resolveConflict(const ConflictDecision &decision)
{
    if (!m_conflict)
        return;
    const ConflictPrompt answered = *m_conflict;
    if (m_waitingConflicts.isEmpty())
        m_conflict.reset();
    else
        m_conflict = m_waitingConflicts.takeFirst();
    // Views see the next waiting question, or none, before the answered transfer is resumed.
    emit conflictChanged();
    // resume lets only the first answer through, so a prompt already cancelled ignores this one.
    answered.resume(decision);
}

void FileBrowserManager::cancelConflicts()
{
    QList<ConflictPrompt> prompts;
    if (m_conflict)
        prompts.append(*m_conflict);
    prompts.append(m_waitingConflicts);
    // The members are emptied before any transfer is resumed.
    m_waitingConflicts.clear();
    if (m_conflict) {
        m_conflict.reset();
        emit conflictChanged();
    }
    for (const ConflictPrompt &prompt : std::as_const(prompts))
        prompt.resume(cancelForAll);
}

// Closing

QCoro::Task<> FileBrowserManager::close(Clock::Duration grace)
{
    const auto self = shared_from_this();
    setIsClosed(true);
    setPreviewURL(std::nullopt);
    cancelSearch();
    cancelConflicts();
    stopWatching();
    stopCoalescedReloads();

    const Clock::Duration deadline = m_clock->now() + grace;
    // Running operations get up to grace to end on their own, checked once every closePause; with
    // a zero grace, nothing waits.
    while (!m_operations.isEmpty() && m_clock->now() < deadline)
        co_await waitOnClock(m_clock, closePause);

    // Whatever still runs is cancelled through its progress and its task.
    if (!m_operations.isEmpty()) {
        const auto running = m_operations;
        for (const auto &operation : running) {
            operation->progress()->cancel();
            if (operation->task())
                operation->task()->cancel();
        }
    }
    const auto remaining = m_operations;
    for (const auto &operation : remaining) {
        if (operation->task() && !operation->task()->isFinished())
            co_await operation->task()->finished();
    }
}

void FileBrowserManager::reopen()
{
    setIsClosed(false);
    // Lists the shown folder again from the event loop.
    startTask([self = shared_from_this()] { startDetached(self->reload(), browserLog(), "reload"); });
}

void FileBrowserManager::closeNow()
{
    // Unlike close(), nothing is awaited here. Operations are cancelled and dropped at once, and
    // the listing, search results, selection and history are emptied.
    setIsClosed(true);
    setPreviewURL(std::nullopt);
    cancelSearch();
    cancelConflicts();
    stopWatching();
    stopCoalescedReloads();

    setDirectoryItems(RankedItems());
    // Cleared, so the next listing does not reuse the old items as the previous listing.
    m_listedFolder.clear();
    if (m_searchResults)
        setSearchResults(std::nullopt);
    setSelection({});
    if (!m_backStack.isEmpty()) {
        m_backStack.clear();
        emit backStackChanged();
    }
    if (!m_forwardStack.isEmpty()) {
        m_forwardStack.clear();
        emit forwardStackChanged();
    }

    for (const auto &operation : std::as_const(m_operations)) {
        operation->progress()->cancel();
        if (operation->task())
            operation->task()->cancel();
    }
    m_operations.clear();
    // Cancelled operations are dropped without waiting for their tasks to finish.
    emit operationsChanged();
}
