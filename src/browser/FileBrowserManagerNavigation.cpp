// Navigation: moving between folders and through the history, one request
// at a time, and opening or revealing items outside the browser.
#include "browser/FileBrowserManager.h"
#include "FileBrowserManagerInternals.h"
#include "BrowserLogging.h"

#include <algorithm>

using namespace FileBrowserManagerInternals;

void FileBrowserManager::navigate(const QUrl &url)
{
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
        try {
            co_await runNavigation(weak, *next);
        } catch (...) {
            logDroppedError(browserLog(), "navigation");
        }
        const auto browser = weak.lock();
        if (!browser)
            co_return;
        browser->m_navigations.removeFirst();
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
    const FileService service = browser->m_service;
    switch (navigation.kind) {
    case NavigationKind::back:
        browser->applyBack();
        co_return;
    case NavigationKind::forward:
        browser->applyForward();
        co_return;
    case NavigationKind::to: {
        if (browser->m_isClosed)
            co_return;
        browser->m_navigationPending = true;
        browser->updateLoading();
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
        if (browsable && !browser->m_isClosed)
            browser->applyNavigation(navigation.urls.first());
        browser->endNavigationCheck();
        co_return;
    }
    case NavigationKind::open: {
        browser.reset();
        const QList<bool> inside = co_await service.containment(navigation.urls, true);
        browser = weak.lock();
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
    if (standardized(url) == standardized(m_currentDirectory))
        return;
    m_backStack.append(m_currentDirectory);
    emit backStackChanged();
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
    if (standardized(m_currentDirectory) == standardized(m_root))
        return;
    navigate(deletingLastPathComponent(m_currentDirectory));
}

void FileBrowserManager::open(const FileItem &item)
{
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
    if (m_previewURL) {
        setPreviewURL(std::nullopt);
        return;
    }
    const QList<FileItem> selected = selectedItems();
    const auto file = std::find_if(selected.cbegin(), selected.cend(), [](const FileItem &item) { return !item.isPlainFolder(); });
    setPreviewURL(file != selected.cend() ? std::optional(file->url) : std::nullopt);
}
