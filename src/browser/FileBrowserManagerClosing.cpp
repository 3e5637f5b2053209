// The name-conflict questions that transfers ask, one at a time, and the
// closing of the browser before its vault locks.
#include "browser/FileBrowserManager.h"
#include "FileBrowserManagerInternals.h"
#include "BrowserLogging.h"

#include "platform/ClockWait.h"

#include <QCoro/QCoroFuture>

using namespace FileBrowserManagerInternals;

namespace {

// A task that already holds its decision, for the answers given without showing a question.
QCoro::Task<ConflictDecision> decided(ConflictDecision decision)
{
    co_return decision;
}

// Suspends the transfer until resolveConflict or cancelConflicts resumes the prompt this future
// belongs to.
QCoro::Task<ConflictDecision> awaitAnswer(QFuture<ConflictDecision> answer)
{
    co_return co_await answer;
}

} // namespace

// Name conflicts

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

QCoro::Task<ConflictDecision> FileBrowserManager::presentConflict(const QString &name)
{
    // A closed browser answers cancel-for-all at once, so no question appears after close has
    // cancelled the rest.
    if (m_isClosed)
        return decided(cancelForAll);
    const ConflictPrompt prompt = ConflictPrompt::asking(name);
    QFuture<ConflictDecision> answer = prompt.continuation.future();
    // One question at a time: a second transfer's question waits its turn
    // instead of replacing the one shown.
    if (m_conflict) {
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
    // Copied before m_conflict moves on, so the decision goes to the question that was shown. With
    // two waiting, answering shows the first of them and leaves one waiting.
    const ConflictPrompt answered = *m_conflict;
    if (m_waitingConflicts.isEmpty())
        m_conflict.reset();
    else
        m_conflict = m_waitingConflicts.takeFirst();
    emit conflictChanged();
    // Resumed only after the next question is shown and announced, so a question the resumed
    // transfer asks joins the line behind it.
    answered.resume(decision);
}

void FileBrowserManager::cancelConflicts()
{
    // Every question is gathered and the shown one cleared and announced before any transfer is
    // resumed.
    QList<ConflictPrompt> prompts;
    if (m_conflict)
        prompts.append(*m_conflict);
    prompts.append(m_waitingConflicts);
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
    // Keeps the browser alive across the waits below.
    const auto self = shared_from_this();
    setIsClosed(true);
    setPreviewURL(std::nullopt);
    cancelSearch();
    cancelConflicts();
    stopWatching();
    stopCoalescedReloads();

    // Whatever reads the vault (the listing the import's end started, say)
    // would keep the eject from unmounting it.
    const Clock::Duration deadline = m_clock->now() + grace;
    // Checks every closePause until no operation remains and nothing holds useVault, or until the
    // grace has passed. For example, a grace of one second allows about ten checks.
    while ((!m_operations.isEmpty() || isVaultInUse()) && m_clock->now() < deadline)
        co_await waitOnClock(m_clock, closePause);

    // Once the grace has passed, each remaining operation's progress and task are cancelled.
    if (!m_operations.isEmpty()) {
        const auto running = m_operations;
        for (const auto &operation : running) {
            operation->progress()->cancel();
            if (operation->task())
                operation->task()->cancel();
        }
    }
    const auto remaining = m_operations;
    // Then waits for each cancelled task to finish, with no deadline.
    for (const auto &operation : remaining) {
        if (operation->task() && !operation->task()->isFinished())
            co_await operation->task()->finished();
    }
}

std::shared_ptr<void> FileBrowserManager::useVault()
{
    ++*m_vaultUses;
    // The deleter holds its own reference to the counter, so a release on a worker stays valid
    // after the browser is gone.
    return std::shared_ptr<void>(nullptr, [uses = m_vaultUses](void *) { --*uses; });
}

void FileBrowserManager::reopen()
{
    setIsClosed(false);
    // Listed from the event loop once reopen has returned.
    startTask([self = shared_from_this()] { startDetached(self->reload(), browserLog(), "reload"); });
}

void FileBrowserManager::closeNow()
{
    // The same teardown as close, but nothing is waited for.
    setIsClosed(true);
    setPreviewURL(std::nullopt);
    cancelSearch();
    cancelConflicts();
    stopWatching();
    stopCoalescedReloads();

    setDirectoryItems(RankedItems());
    // Cleared so that the next listing does not reuse the old items as its previous ones.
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

    // Tasks are cancelled but not awaited before the list is emptied.
    for (const auto &operation : std::as_const(m_operations)) {
        operation->progress()->cancel();
        if (operation->task())
            operation->task()->cancel();
    }
    m_operations.clear();
    emit operationsChanged();
}
