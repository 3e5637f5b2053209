// The browser's construction, its properties and the values derived from
// them: the visible rows, the selected items, the breadcrumbs, emptiness.
#include "browser/FileBrowserManager.h"
#include "FileBrowserManagerInternals.h"
#include "BrowserLogging.h"

#include "model/FileUtilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <QCoro/QCoroFuture>

#include <algorithm>

using namespace FileBrowserManagerInternals;

namespace FileBrowserManagerInternals {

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
    if (slash <= 0)
        return QUrl::fromLocalFile(QStringLiteral("/"));
    return FileUtilities::fileUrl(path.left(slash));
}

} // namespace FileBrowserManagerInternals

namespace {

// Whether `path` is `base` or lies below it, with a "/" boundary, so that
// "/v/ab" is not below "/v/a".
bool isAtOrBelow(const QString &path, const QString &base)
{
    if (path == base)
        return true;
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
    for (;;) {
        result.prepend(current);
        if (current.path() == rootPath)
            break;
        const QUrl parent = deletingLastPathComponent(current);
        if (parent == current || !isAtOrBelow(parent.path(), rootPath))
            break;
        current = parent;
    }
    return result;
}

// Space separators and tabs, not line breaks.
bool isBlankCharacter(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QCoro::Task<RankedItems> listWithService(FileService service, QUrl folder, QList<FileItem> previous)
{
    co_return co_await service.listing(folder, previous);
}

bool hasShownItem(const RankedItems &items)
{
    const QList<FileItem> &list = items.items();
    return std::any_of(list.cbegin(), list.cend(), [](const FileItem &item) { return !item.isHidden; });
}

} // namespace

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
    connect(&m_reloadTimer, &QTimer::timeout, this, &FileBrowserManager::startCoalescedReload);
    m_breadcrumbs = breadcrumbsOf(m_currentDirectory, m_root);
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
    if (m_searchTask)
        m_searchTask->cancel();
}

void FileBrowserManager::startTask(std::function<void()> body)
{
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(body));
}

// Properties

QList<FileOperation *> FileBrowserManager::operations() const
{
    QList<FileOperation *> result;
    result.reserve(m_operations.size());
    for (const auto &operation : m_operations)
        result.append(operation.get());
    return result;
}

std::optional<QList<FileItem>> FileBrowserManager::searchResults() const
{
    return m_searchResults ? std::optional(m_searchResults->items()) : std::nullopt;
}

void FileBrowserManager::setCurrentDirectory(const QUrl &url)
{
    if (m_currentDirectory == url)
        return;
    m_currentDirectory = url;
    emit currentDirectoryChanged();
    updateDerivedValues(false);
}

void FileBrowserManager::setDirectoryItems(const RankedItems &items, std::optional<VisibleList> visible)
{
    if (m_directoryItems.isSameRanking(items) || (!visible && m_directoryItems.items() == items.items()))
        return;
    m_directoryItems = items;
    m_hasShownItem = hasShownItem(items);
    emit directoryItemsChanged();
    updateDerivedValues(!m_isSearching, std::move(visible));
}

void FileBrowserManager::setSearchResults(const std::optional<RankedItems> &results)
{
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
    startTask([self = shared_from_this()] { startDetached(self->reload(), browserLog(), "reload"); });
}

void FileBrowserManager::setSearchText(const QString &searchText)
{
    // Texts that differ only in their Unicode composition are the same text.
    if (m_searchText.normalized(QString::NormalizationForm_C) == searchText.normalized(QString::NormalizationForm_C))
        return;
    m_searchText = searchText;
    emit searchTextChanged();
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
    updateDerivedValues(false);
}

// Derived values

FileBrowserManager::ShownList FileBrowserManager::shownList() const
{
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
        if (index >= 0 && result.rowOfIndex[size_t(index)] >= 0) {
            oldRows.push_back(row);
            newRows.push_back(result.rowOfIndex[size_t(index)]);
        }
    }
    result.change = VisibleItemsChange::fromMatches(shown.items, result.items, oldRows, newRows, !sameRanking);
    if (result.change.isEmpty()) {
        result.previewable = shown.previewable;
        return result;
    }
    for (const FileItem &item : std::as_const(result.items)) {
        if (!item.isPlainFolder())
            result.previewable.append(item.url);
    }
    result.previewableChanged = result.previewable != shown.previewable;
    return result;
}

void FileBrowserManager::updateDerivedValues(bool itemsMayHaveChanged, std::optional<VisibleList> visible)
{
    const bool searching = std::any_of(m_searchText.cbegin(), m_searchText.cend(),
                                       [](QChar c) { return !isBlankCharacter(c); });
    const bool searchingChanged = searching != m_isSearching;
    m_isSearching = searching;

    std::optional<VisibleItemsChange> rows;
    bool previewableChanged = false;
    if (!visible && (itemsMayHaveChanged || searchingChanged)) {
        const RankedItems source = searching ? m_searchResults.value_or(RankedItems()) : m_directoryItems;
        visible = workOutVisible(source, m_sortOrder, m_showHidden, shownList());
    }
    if (visible) {
        m_visibleSource = std::move(visible->source);
        m_visibleIndexes = std::move(visible->indexes);
        m_visibleRowOfIndex = std::move(visible->rowOfIndex);
        // Equal items from a new ranking are taken too: they share its data.
        m_visibleItems = std::move(visible->items);
        ++m_visibleGeneration;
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

qsizetype FileBrowserManager::visibleRow(const QUrl &url) const
{
    const qsizetype index = m_visibleSource.indexOf(url);
    return index >= 0 ? m_visibleRowOfIndex[size_t(index)] : -1;
}

void FileBrowserManager::sortFoldersFirst(QList<FileItem> &items)
{
    std::stable_partition(items.begin(), items.end(), [](const FileItem &item) { return item.isPlainFolder(); });
}
