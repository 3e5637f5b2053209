// Locking one vault or all of them, and detaching an image whose volume is
// already gone.
#include "VaultManager.h"
#include "VaultManagerInternals.h"
#include "VaultsLogging.h"

#include "ImageTransfer.h"
#include "TemporaryImages.h"

#include "browser/FileService.h"
#include "model/FileUtilities.h"
#include "model/Localized.h"
#include "model/PasswordRules.h"
#include "model/SystemError.h"
#include "platform/ClockWait.h"
#include "platform/GuiApplicationActivity.h"
#include "platform/MountPoint.h"
#include "services/DiskImageService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHash>
#include <QLocale>
#include <QPointer>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace VaultManagerInternals;

// MARK: locking

QCoro::Task<> VaultManager::detachUnmounted(Vault vault)
{
    const QPointer<VaultManager> self(this);
    const std::shared_ptr<DiskImages> disk = m_disk;
    std::exception_ptr failure;
    vault->moveTo(VaultState::locking);
    try {
        co_await disk->detach(vault->record().imagePath);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    if (!failure) {
        vault->setLastError(std::nullopt);
        vault->moveTo(VaultState::locked);
        co_return;
    }
    const std::optional<VaultError> error = vaultErrorOf(failure);
    vault->setLastError(error);
    vault->moveTo(VaultState::error);
    // Without an error to show, the vault could not be locked again until
    // something else reconciled it: let the state follow the image.
    if (!error)
        scheduleReconcile();
    std::rethrow_exception(failure);
}

QCoro::Task<bool> VaultManager::lock(Vault vault)
{
    const QPointer<VaultManager> self(this);
    const std::shared_ptr<DiskImages> disk = m_disk;
    std::exception_ptr failure;

    if (vault->state() == VaultState::error && hasError(*vault, VaultError::Code::attachedButNotMounted)) {
        bool detached = true;
        try {
            co_await detachUnmounted(vault);
        } catch (...) {
            detached = false;
        }
        co_return detached;
    }

    if (vault->state() != VaultState::unlocked)
        co_return vault->state() == VaultState::locked;

    vault->moveTo(VaultState::locking);
    vault->setLastError(std::nullopt);
    // Nothing of the application's may hold the volume as it is ejected:
    // the browser's listings, previews and operations, and a reading of
    // the volume's space. A volume that stalls them holds the lock back
    // for the grace, no longer.
    Clock *clock = m_environment.clock;
    const Clock::Duration deadline = clock->now() + lockGrace;
    if (const std::shared_ptr<FileBrowserManager> browser = vault->browser())
        co_await browser->close(lockGrace);
    if (!self)
        co_return false;
    QList<QFuture<void>> readings = m_volumeReadings.value(vault.get());
    readings.removeIf([](const QFuture<void> &each) { return each.isFinished(); });
    if (!readings.isEmpty() && clock->now() < deadline) {
        std::stop_source ended;
        QtFuture::whenAll(readings.begin(), readings.end())
            .then(this, [ended](const QList<QFuture<void>> &) mutable { ended.request_stop(); });
        co_await waitOnClock(clock, deadline - clock->now(), ended.get_token());
        if (!self)
            co_return false;
    }

    try {
        co_await disk->detach(vault->record().imagePath);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return false;

    if (failure) {
        vault->setLastError(vaultErrorOf(failure).value_or(VaultError::commandFailed(descriptionOf(failure))));
        if (const auto browser = vault->browser())
            browser->reopen();
        vault->moveTo(VaultState::unlocked);
        co_return false;
    }

    const std::optional<QString> mountPoint = vault->mounted() ? vault->mounted()->mountPoint : std::nullopt;
    bool stillMounted = false;
    if (mountPoint) {
        QFuture<bool> checking = QtConcurrent::run(m_environment.isMountPoint, *mountPoint);
        stillMounted = co_await checking;
        if (!self)
            co_return false;
    }
    if (stillMounted) {
        vault->setLastError(VaultError(VaultError::Code::stillAttached));
        if (const auto browser = vault->browser())
            browser->reopen();
        vault->moveTo(VaultState::unlocked);
        co_return false;
    }

    vault->setMounted(std::nullopt, m_settings);
    co_await cleanupMountPoint(vault->id());
    if (!self)
        co_return false;
    vault->moveTo(VaultState::locked);
    co_await refreshStorage(vault);
    co_return true;
}

QCoro::Task<QList<VaultManager::Vault>> VaultManager::lockAll()
{
    const QPointer<VaultManager> self(this);
    Clock *const clock = m_environment.clock;
    const Clock::Duration deadline = clock->now() + lockAllSettleLimit;
    const QList<Vault> vaults = m_vaults;
    QSet<const VaultController *> failed;
    // In list order.
    const auto stayedUnlocked = [&vaults, &failed] {
        QList<Vault> result;
        for (const Vault &vault : vaults)
            if (failed.contains(vault.get()))
                result.append(vault);
        return result;
    };

    // Unlocking, or locking for a reason other than a move or backup of the
    // image (whose volume is not mounted).
    const auto settling = [this](const Vault &vault) {
        const VaultState state = vault->state();
        return state == VaultState::unlocking || (state == VaultState::locking && !isTransferringImage(vault));
    };

    // The vaults open now go first: waiting for a busy one must not keep them
    // open (a sleep waits only a few seconds for us).
    QList<Vault> unsettled;
    for (const Vault &vault : vaults) {
        const VaultState state = vault->state();
        if (settling(vault)) {
            unsettled.append(vault);
        } else if (state == VaultState::unlocked) {
            const bool locked = co_await lock(vault);
            if (!self)
                co_return stayedUnlocked();
            if (!locked)
                failed.insert(vault.get());
        }
    }

    for (const Vault &vault : std::as_const(unsettled)) {
        // A vault that finishes unlocking a moment from now must not be left
        // open by a screen lock, sleep or quit: wait, within a bound, for
        // unlocking and locking to settle.
        while (settling(vault) && clock->now() < deadline) {
            co_await waitOnClock(clock, lockAllPollInterval);
            if (!self)
                co_return stayedUnlocked();
        }
        const VaultState state = vault->state();
        if (state == VaultState::unlocked) {
            const bool locked = co_await lock(vault);
            if (!self)
                co_return stayedUnlocked();
            if (!locked)
                failed.insert(vault.get());
        } else if (settling(vault)) {
            failed.insert(vault.get());
        }
    }
    co_return stayedUnlocked();
}
