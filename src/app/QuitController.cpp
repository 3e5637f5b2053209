/*
 * Decides whether the application may quit. It waits a bounded time for unfinished vault work,
 * locks open vaults when lock-on-exit is set, and asks the user only when some vault stays
 * unlocked or busy. requestQuit() runs one decide() task at a time; a later request during it
 * either rejects or raises the alert. When a shutdown inhibitor is set, it holds off system
 * shutdown while lock-on-exit is on and vaults are unlocked, and its callback enters as a system
 * request. The result is emitted as quitDecided or quitCancelled, and a system request makes any
 * open question give way to quitting.
 */
#include "QuitController.h"

#include "DialogAnswer.h"
#include "ShutdownInhibitor.h"
#include "TaskStarter.h"

#include "design/AlertStyle.h"
#include "model/Localized.h"
#include "design/ShownVaultName.h"
#include "platform/ClockWait.h"

#include <QMessageBox>
#include <QPushButton>


namespace {
using Vault = VaultManager::Vault;

// The states in which a vault has, or may have, a mounted volume; step 3 uses them to find vaults
// still open after locking.
bool holdsVolume(VaultState state)
{
    return state == VaultState::unlocked || state == VaultState::unlocking || state == VaultState::locking;
}
} // namespace

QuitController::QuitController(AppModel &model, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_clock(clock)
{
}

// Releases the hold so it does not outlast the controller.
QuitController::~QuitController()
{
    if (m_inhibitor)
        m_inhibitor->setHolding(false);
}

void QuitController::setShutdownInhibitor(ShutdownInhibitor *inhibitor)
{
    m_inhibitor = inhibitor;
    if (!m_inhibitor)
        return;
    // The QPointer makes a system request arriving after the controller is gone do nothing.
    m_inhibitor->start([self = QPointer<QuitController>(this)] {
        if (self)
            self->requestQuit(Source::system);
    });
    // UniqueConnection keeps a second call from connecting these slots twice.
    connect(&m_model, &AppModel::hasUnlockedVaultsChanged, this, &QuitController::updateInhibitor, Qt::UniqueConnection);
    connect(m_model.vaults().get(), &VaultManager::settingsChanged, this, &QuitController::updateInhibitor,
            Qt::UniqueConnection);
    updateInhibitor();
}

void QuitController::updateInhibitor()
{
    // The hold needs both conditions; with lock-on-exit off, it is never held.
    if (m_inhibitor)
        m_inhibitor->setHolding(m_model.vaults()->settings().lockOnExit && m_model.hasUnlockedVaults());
}

void QuitController::setDeciding(bool deciding)
{
    if (m_deciding == deciding)
        return;
    m_deciding = deciding;
    emit isDecidingChanged();
}

void QuitController::requestQuit(Source source)
{
    // Recorded even while a decision is already running, so the running decide() or ask() ends in
    // quitting.
    if (source == Source::system)
        m_systemAsked = true;
    if (m_deciding) {
        // Nobody will answer the question now: it closes, and the quit goes on.
        if (source == Source::system && m_alert)
            m_alert->reject();
        else if (m_alert)
            m_alert->raise();
        return;
    }
    setDeciding(true);
    TaskStarter::start(decide(source), "Quitting");
}

// Creations, operations in progress and image transfers always count as unsettled. Unlocking and
// locking count only under lock-on-exit; otherwise they are left to run.
bool QuitController::isUnsettled(const VaultManager &vaults, const Vault &vault, bool lockOnExit)
{
    const VaultState state = vault->state();
    // Cut off, these would leave a half-made, half re-keyed or half-copied image.
    if (state == VaultState::creating || vaults.isOperationInProgress(vault) || vaults.isTransferringImage(vault))
        return true;
    return lockOnExit && (state == VaultState::unlocking || state == VaultState::locking);
}

QCoro::Task<> QuitController::decide(Source source)
{
    QPointer<QuitController> self(this);
    const std::shared_ptr<VaultManager> vaults = m_model.vaults();
    // The deadline is fixed once for the whole decision. Both waits stop at it in every round, but
    // locking still runs once after it has passed.
    const Clock::Duration deadline = m_clock.now() + m_settleLimit;
    const auto unsettled = [&vaults](bool lockOnExit) {
        QList<Vault> found;
        for (const Vault &vault : vaults->vaults())
            if (isUnsettled(*vaults, vault, lockOnExit))
                found << vault;
        return found;
    };

    QList<Vault> failed;
    QList<Vault> inUse;
    QList<Vault> busy;
    for (;;) {
        // Read again in each round, since the setting can change while the controller waits.
        const bool lockOnExit = vaults->settings().lockOnExit;

        // 1. Let creations, unlocks, locks and operations on images end.
        while (!unsettled(lockOnExit).isEmpty() && m_clock.now() < deadline) {
            co_await waitOnClock(&m_clock, pollInterval);
            // The controller may be destroyed while suspended; after every await, nothing of it is
            // touched once `self` is null.
            if (!self)
                co_return;
        }

        // 2. Lock what is open, and detach images left attached without a
        // volume (lock all leaves those alone).
        failed.clear();
        if (lockOnExit && vaults->hasUnlockedVaults()) {
            // lockAll() answers the vaults it could not lock.
            failed = co_await vaults->lockAll();
            if (!self)
                co_return;
        }
        if (lockOnExit) {
            for (const Vault &vault : vaults->vaults()) {
                const std::optional<VaultError> error = vault->lastError();
                if (vault->state() != VaultState::error || !error
                    || error->code() != VaultError::Code::attachedButNotMounted)
                    continue;
                co_await vaults->lock(vault);
                if (!self)
                    co_return;
            }
        }

        // 3. Look again: a vault may have been unlocked, or a creation
        // started, while the others locked.
        inUse.clear();
        busy.clear();
        // Example: vault A, which lockAll failed and is still unlocked, goes to `inUse`; vault B,
        // unlocked after lockAll ran, goes to `busy` and causes another round.
        for (const Vault &vault : vaults->vaults()) {
            if (isUnsettled(*vaults, vault, lockOnExit))
                busy << vault;
            else if (lockOnExit && holdsVolume(vault->state()))
                (failed.contains(vault) ? inUse : busy) << vault;
        }
        // Only `busy` brings another round: `inUse` vaults have already failed to lock.
        if (busy.isEmpty() || m_clock.now() >= deadline)
            break;
        co_await waitOnClock(&m_clock, pollInterval);
        if (!self)
            co_return;
    }

    bool quit = inUse.isEmpty() && busy.isEmpty();
    // The system does not wait for an answer.
    if (!quit && (source == Source::system || m_systemAsked))
        quit = true;
    if (!quit) {
        quit = co_await ask(inUse, busy);
        if (!self)
            co_return;
    }
    // Cleared before the signals go out, so the next request starts fresh.
    m_systemAsked = false;
    setDeciding(false);
    if (quit) {
        // The hold is dropped before quitDecided, so it cannot keep a shutdown waiting once the
        // quit is settled.
        if (m_inhibitor)
            m_inhibitor->setHolding(false);
        emit quitDecided();
    } else {
        emit quitCancelled();
    }
}

// The in-use vaults share one sentence, with their names joined by commas; each busy vault gets a
// paragraph of its own, with a blank line between paragraphs.
QString QuitController::alertText(const QList<Vault> &inUse, const QList<Vault> &busy)
{
    QStringList parts;
    if (!inUse.isEmpty()) {
        QStringList names;
        for (const Vault &vault : inUse)
            names << shownVaultName(vault->record().name);
        parts << names.join(QStringLiteral(", "))
                + localized(" is still unlocked because files are in use. If you quit now, the vault stays unlocked until you lock it, log out, or restart.");
    }
    for (const Vault &vault : busy)
        parts << localized("“%1” is still busy.").arg(shownVaultName(vault->record().name));
    return parts.join(QStringLiteral("\n\n"));
}

QCoro::Task<bool> QuitController::ask(QList<Vault> inUse, QList<Vault> busy)
{
    QPointer<QuitController> self(this);
    // The question is about the vaults the window shows: bring it back when it was closed.
    if (m_alertParent && !m_alertParent->isVisible())
        m_alertParent->show();
    auto *alert = new QMessageBox(m_alertParent);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(localized("Ostrim Vault"));
    alert->setText(localized("Some vaults couldn’t be locked"));
    alert->setInformativeText(alertText(inUse, busy));
    QPushButton *cancel = alert->addButton(localized("Cancel"), QMessageBox::RejectRole);
    QPushButton *quitAnyway = alert->addButton(localized("Quit Anyway"), QMessageBox::AcceptRole);
    // Both Enter and Escape choose Cancel and keep the application running.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    alert->setWindowModality(m_alertParent ? Qt::WindowModal : Qt::ApplicationModal);
    // Vault names are the user's text, never markup.
    styleAlert(alert);
    m_alert = alert;
    QPointer<QPushButton> quitButton(quitAnyway);
    bool quit = false;
    // `quit` becomes true only for Quit Anyway; closing without a button leaves it false. The
    // QPointer keeps the comparison valid if the button is gone.
    connect(alert, &QMessageBox::buttonClicked, alert, [&quit, quitButton](QAbstractButton *button) {
        quit = quitButton && button == quitButton;
    });
    alert->open();
    co_await dialogAnswer(alert);
    // Closed by a request of the system: nobody answers, the quit goes on.
    co_return quit || (self && m_systemAsked);
}
