// Listing the folder shown, searching below the root and watching the folder,
// with the loading state they keep and how their failures are reported.
#include "browser/FileBrowserManager.h"
#include "BrowserLogging.h"

#include "model/FileUtilities.h"
#include "model/Localized.h"
#include "model/VaultError.h"
#include "platform/ClockWait.h"

#include <QtConcurrent>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>

#include <algorithm>

namespace {

// Drops what a large listing replaced on a worker: freeing a hundred
// thousand items and their index takes the main thread milliseconds.
void releaseOnWorker(RankedItems items, RankedItems visibleSource, QList<FileItem> visible, QList<FileItem> previous,
                     QList<QUrl> previewable)
{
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

} // namespace

QCoro::Task<> FileBrowserManager::reload()
{
    return listShownFolder(true);
}

FileBrowserManager::MergedListing FileBrowserManager::mergeListing(RankedItems current, RankedItems listed,
                                                                   QList<FileItemComparator> order, bool showHidden,
                                                                   ShownList shown, bool withVisible)
{
    MergedListing merged;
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
    const std::shared_ptr<void> reading = useVault();
    if (counted) {
        ++m_runningListings;
        setIsLoading(true);
    }
    const QUrl folder = m_currentDirectory;
    // Watching starts before the folder is read, so that no change made while
    // the listing runs goes unnoticed; the watcher is kept only when the
    // listing is applied.
    std::unique_ptr<DirectoryWatcher> watcher;
    if (!isWatching(folder)) {
        // The watch's path lookup runs on a worker.
        auto opening = QtConcurrent::run(&DirectoryWatcher::watchFolder, FileUtilities::filePath(folder));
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
                if (attempt > 0) {
                    releaseOnWorker(std::move(current), merged.visible ? std::move(merged.visible->source) : RankedItems(),
                                    merged.visible ? std::move(merged.visible->items) : QList<FileItem>(), {},
                                    merged.visible ? std::move(merged.visible->previewable) : QList<QUrl>());
                }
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
                if (!stillWanted || m_isSearching || stateKept)
                    break;
            }
            if (m_currentDirectory == folder && !m_isClosed && listing > m_lastAppliedListing) {
                m_lastAppliedListing = listing;
                m_listedFolder = folder;
                // Selected items that left the folder are dropped.
                QSet<QUrl> kept;
                for (const QUrl &url : std::as_const(m_selection)) {
                    if (items.indexOf(url) >= 0)
                        kept.insert(url);
                }
                const bool sameState = m_directoryItems.isSameRanking(current);
                RankedItems replacedSource = m_visibleSource;
                QList<FileItem> replacedVisible = m_visibleItems;
                QList<QUrl> replacedPreviewable = m_previewableURLs;
                if (!(sameState && merged.sameItems)) {
                    // What was worked out fits only the state it was worked out from.
                    const bool fits = sameState && generation == m_visibleGeneration && !m_isSearching
                                      && order == m_sortOrder && showHidden == m_showHidden;
                    setDirectoryItems(items, fits ? std::move(merged.visible) : std::nullopt);
                }
                setSelection(kept);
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

    if (m_currentDirectory != folder || listing < m_lastAppliedListing) {
        // The user has moved on, or a later listing has already shown the
        // folder: the failure concerns what is no longer shown.
        if (counted)
            endListing();
        co_return;
    }
    if (m_currentDirectory == m_root) {
        report(failure);
        if (counted)
            endListing();
        co_return;
    }
    // The folder has gone (or cannot be read): show the root instead, quietly;
    // the history keeps the folder.
    setCurrentDirectory(m_root);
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
    m_preparing = true;
    updateLoading();
}

void FileBrowserManager::endPreparation()
{
    if (!m_preparing)
        return;
    m_preparing = false;
    updateLoading();
    emit preparationEnded();
}

QCoro::Task<> FileBrowserManager::untilPrepared()
{
    while (m_preparing && !m_isClosed)
        co_await qCoro(this, &FileBrowserManager::preparationEnded);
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
    struct FinishOnExit {
        OperationTask task;
        ~FinishOnExit() { task.finish(); }
    } finishOnExit{task};

    co_await waitOnClock(clock, FileBrowserManager::searchDelay, task.stopToken());
    if (task.isCancelled())
        co_return;
    std::optional<QList<FileItem>> results;
    try {
        const auto self = browser.lock();
        const std::shared_ptr<void> reading = self ? self->useVault() : nullptr;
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
    if (const auto self = browser.lock())
        self->setSearchResults(ranked);
}

void FileBrowserManager::performSearch()
{
    cancelSearch();
    if (!isSearching()) {
        setSearchResults(std::nullopt);
        return;
    }
    OperationTask task;
    m_searchTask = task;
    startDetached(runSearch(weak_from_this(), m_service, m_searchText, m_root, m_showHidden, task, m_clock), browserLog(), "search");
}

bool FileBrowserManager::isWatching(const QUrl &folder) const
{
    return m_watcher && m_watcher->isWatching() && m_watcher->url() == folder;
}

std::unique_ptr<DirectoryWatcher> FileBrowserManager::makeWatcher(const QUrl &folder, int watch)
{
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
    if (browser->isWatching(folder) || browser->m_isClosed)
        co_return;
    const std::shared_ptr<void> reading = browser->useVault();
    auto opening = QtConcurrent::run(&DirectoryWatcher::watchFolder, FileUtilities::filePath(folder));
    const int watch = co_await opening;
    browser->startWatching(folder, browser->makeWatcher(folder, watch));
}

void FileBrowserManager::startWatching(const QUrl &folder, std::unique_ptr<DirectoryWatcher> watcher)
{
    // A watcher that still watches this folder stays: replacing it would drop
    // the changes it has queued but not yet reported. A closed browser
    // watches nothing.
    if (isWatching(folder) || m_isClosed)
        return;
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
    if (m_coalescedReloadRunning || m_reloadTimer.isActive())
        return;
    const qint64 interval = reloadInterval.count();
    const qint64 since = m_lastCoalescedReload.isValid() ? m_lastCoalescedReload.elapsed() : interval;
    m_reloadTimer.start(int(std::max<qint64>(0, interval - since)));
}

void FileBrowserManager::startCoalescedReload()
{
    if (!m_reloadWanted || m_isClosed)
        return;
    m_reloadWanted = false;
    m_coalescedReloadRunning = true;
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
