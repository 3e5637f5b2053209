// File operations: imports, transfers within the vault, exports, duplicates,
// new folders, renames and deletions.
#include "browser/FileBrowserManager.h"
#include "BrowserLogging.h"

#include "model/Localized.h"
#include "model/VaultError.h"

#include <QUuid>

#include <QCoro/QCoroFuture>

namespace {

// `one` is the text for a count of one item, `many` for every other count.
QString localizedCount(const char *one, const char *many, qint64 count)
{
    // Picks the singular text only when the count is exactly one, so zero uses the plural, then
    // replaces each "%lld" with the count: "Moving %lld items" with a count of 3 gives "Moving 3
    // items".
    return localized(count == 1 ? one : many).replace(QLatin1String("%lld"), QString::number(count));
}

// A coroutine that fails with a cancelled error. The unreachable co_return makes it a coroutine,
// so the error travels inside the returned task and reaches whoever awaits it, rather than
// escaping from the call.
QCoro::Task<void> cancelled()
{
    throw VaultError(VaultError::Code::cancelled);
    co_return;
}

// The parameters are copied into the coroutine frame, so the service and URLs outlive the lambda
// that calls this for the whole transfer.
QCoro::Task<void> duplicateWork(FileService service, QList<QUrl> urls, std::shared_ptr<OperationProgress> progress,
                                std::stop_token stop)
{
    co_await service.duplicate(urls, std::move(progress), stop);
}

} // namespace

// Removes every entry with this id. It announces a change even when nothing matched.
void FileBrowserManager::removeOperation(const QUuid &id)
{
    m_operations.removeIf([&](const std::shared_ptr<FileOperation> &operation) { return operation->id() == id; });
    emit operationsChanged();
}

// Runs the work once the browser is prepared. Any failure, including cancellation, is reported
// rather than thrown. Whatever happened, the operation then leaves the list and the folder is
// reloaded, and only after that is the task finished. The strong pointer keeps the browser alive
// until the end.
QCoro::Task<> FileBrowserManager::runOperation(std::shared_ptr<FileBrowserManager> browser,
                                               std::shared_ptr<FileOperation> operation, OperationWork work)
{
    // Requires the task to have been set on the operation; startOperation does this before the
    // work is scheduled.
    const OperationTask task = *operation->task();
    try {
        co_await browser->untilPrepared();
        // A cancellation made while waiting for preparation skips the work. Throwing here sends it
        // through the same report path as a failure inside the work.
        if (task.isCancelled() || operation->progress()->isCancelled())
            throw VaultError(VaultError::Code::cancelled);
        co_await work(operation->progress(), task.stopToken());
    } catch (...) {
        browser->report(std::current_exception());
    }
    browser->removeOperation(operation->id());
    co_await browser->reload();
    task.finish();
}

void FileBrowserManager::startOperation(const QString &title, OperationWork work)
{
    if (m_isClosed)
        return;
    // The progress is created with one unit, and a fresh id tells this operation apart in
    // removeOperation.
    auto operation = std::make_shared<FileOperation>(QUuid::createUuid(), title, OperationProgress::create(1));
    // Whoever hears of the operation finds its task in place.
    operation->setTask(OperationTask());
    // The operation is listed and announced before its work starts, so it shows in the list at
    // once.
    m_operations.append(operation);
    emit operationsChanged();
    // The work starts from the event loop, once this call has returned; until
    // it ends the task holds the browser.
    startTask([self = shared_from_this(), operation, work = std::move(work)] { startDetached(runOperation(self, operation, work), browserLog(), "file operation"); });
}

// Gets the conflict presenter and a copy of the service before awaiting, so the transfer uses the
// values current when it began. Only skipped links produce a message. A count of zero leaves any
// earlier error message as it was.
QCoro::Task<> FileBrowserManager::performTransfer(QList<QUrl> urls, QUrl destination, TransferMode mode,
                                                  FileService::Direction direction,
                                                  std::shared_ptr<OperationProgress> progress, std::stop_token stop)
{
    // Keeps the browser alive across the await, since setErrorMessage runs on it afterwards.
    const auto self = shared_from_this();
    const FileService::ConflictPresenter ask = conflictPresenter();
    const FileService service = m_service;
    const FileService::TransferCounts counts =
        co_await service.transfer(urls, destination, mode, direction, progress, ask, stop);
    if (counts.skippedLinks > 0) {
        setErrorMessage(localizedCount(
            "%lld symbolic link was skipped. Ostrim Vault doesn’t copy links because they can point outside the vault.",
            "%lld symbolic links were skipped. Ostrim Vault doesn’t copy links because they can point outside the vault.",
            counts.skippedLinks));
    }
}

// An empty list does nothing. The default destination is the current folder at the time of this
// call, not when the import runs.
void FileBrowserManager::importItems(const QList<QUrl> &urls, const std::optional<QUrl> &destination, bool move)
{
    if (urls.isEmpty())
        return;
    startDetached(runImport(shared_from_this(), urls, destination.value_or(m_currentDirectory), move), browserLog(),
                  "import");
}

// Items already in the vault are copied or moved within it. All others are always copied in as an
// import, even when move is asked for. Each group becomes its own operation: with three URLs, one
// inside and move set, this starts "Moving 1 item" and "Importing 2 items".
QCoro::Task<> FileBrowserManager::runImport(std::shared_ptr<FileBrowserManager> browser, QList<QUrl> urls, QUrl target,
                                            bool move)
{
    // Which items already lie in the vault is worked out on a worker.
    const FileService service = browser->m_service;
    const QList<bool> isInside = co_await service.containment(urls, false);
    QList<QUrl> inside;
    QList<QUrl> outside;
    // A missing containment answer reads as false, so such a URL counts as outside.
    for (qsizetype i = 0; i < urls.size(); ++i)
        (isInside.value(i) ? inside : outside).append(urls.at(i));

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

// The work holds the browser only weakly. If the browser is gone by the time the work is called,
// the returned task fails as cancelled, and runOperation reports that.
FileBrowserManager::OperationWork FileBrowserManager::transferWork(QList<QUrl> sources, QUrl target, TransferMode mode,
                                                                 FileService::Direction direction)
{
    return [weak = weak_from_this(), target, sources, mode, direction](std::shared_ptr<OperationProgress> progress,
                                                                       std::stop_token stop) -> QCoro::Task<void> {
        // The operation's task holds the browser while its work runs.
        if (const auto browser = weak.lock())
            return browser->performTransfer(sources, target, mode, direction, std::move(progress), stop);
        return cancelled();
    };
}

// Exports always copy. An empty selection starts no operation. The closure holds the browser
// weakly, as transferWork does.
void FileBrowserManager::exportItems(const QList<FileItem> &items, const QUrl &folder)
{
    QList<QUrl> urls;
    for (const FileItem &item : items)
        urls.append(item.url);
    if (urls.isEmpty())
        return;
    startOperation(localizedCount("Exporting %lld item", "Exporting %lld items", urls.size()),
                   [weak = weak_from_this(), urls, folder](std::shared_ptr<OperationProgress> progress,
                                                           std::stop_token stop) -> QCoro::Task<void> {
                       if (const auto browser = weak.lock())
                           return browser->performTransfer(urls, folder, TransferMode::copy,
                                                           FileService::Direction::exporting, std::move(progress), stop);
                       return cancelled();
                   });
}

// The work captures a copy of the service rather than the browser, so it needs nothing from the
// browser while it runs.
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

// Adds an untitled entry without a task, so the operations list shows the work while it runs. When
// the browser is closed this throws, which makes the create, rename and delete callers fail before
// they change anything.
std::shared_ptr<FileOperation> FileBrowserManager::addStandIn()
{
    if (m_isClosed)
        throw VaultError(VaultError::Code::operationInProgress);
    auto operation = std::make_shared<FileOperation>(QUuid::createUuid(), QString(), OperationProgress::create(1));
    m_operations.append(operation);
    emit operationsChanged();
    return operation;
}

// Finds a name that is free in the parent, then creates the folder under it. The entry is removed
// on both success and failure, and the error is rethrown to the caller.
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

// Returns the renamed item's URL. The entry is removed whichever way the rename ends, and errors
// are rethrown.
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

// On success the entry is removed after the try block; on failure it is removed before rethrowing.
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

// The parent is read before awaiting, so the folder is created where the user was even if they
// navigate away meanwhile. Errors are reported, not thrown. Selection and renaming start only
// after the reload, once the new folder is in the listing.
QCoro::Task<> FileBrowserManager::createFolder()
{
    const auto self = shared_from_this();
    const QUrl parent = m_currentDirectory;
    QUrl folder;
    try {
        folder = co_await runCreateFolder(localized("untitled folder"), parent);
    } catch (...) {
        report(std::current_exception());
        co_return;
    }
    co_await reload();
    setSelection({folder});
    setRenamingID(folder);
}

// Surrounding spaces are dropped, and an empty or unchanged name does nothing: " Notes " on an
// item named "Notes" renames nothing. On success the renamed item is selected after the reload.
QCoro::Task<> FileBrowserManager::runRenameTask(std::shared_ptr<FileBrowserManager> browser, FileItem item,
                                                QString text)
{
    browser->setRenamingID(std::nullopt);
    const QString name = text.trimmed();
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
    // Clearing the renaming id below means a second commit for the same item, such as one arriving
    // after the first, returns here and starts no second rename.
    if (!m_renamingID || *m_renamingID != item.url)
        return;
    setRenamingID(std::nullopt);
    startTask([self = shared_from_this(), item, text] { startDetached(runRenameTask(self, item, text), browserLog(), "rename"); });
}

// An empty list does nothing. An item being previewed is closed before deletion. On failure the
// error is reported and the selection is kept. On success the selection is cleared, then the
// folder is reloaded.
QCoro::Task<> FileBrowserManager::deleteItems(QList<FileItem> items)
{
    const auto self = shared_from_this();
    if (items.isEmpty())
        co_return;
    QList<QUrl> urls;
    for (const FileItem &item : std::as_const(items))
        urls.append(item.url);
    if (m_previewURL && urls.contains(*m_previewURL))
        setPreviewURL(std::nullopt);
    try {
        co_await runDelete(urls);
    } catch (...) {
        report(std::current_exception());
        co_return;
    }
    clearSelectionInPlace();
    co_await reload();
}
