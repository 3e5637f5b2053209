// Moving and backing up a vault's image, removing a vault from the list and
// deleting it.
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

// MARK: moving, backing up, removing and deleting

namespace {

using FileUtilities::childPath;

ImageTransfer makeTransfer(const VaultManager::Environment &manager)
{
    ImageTransfer::Environment environment;
    environment.availableSpace = [probe = manager.storage](const QString &folder) -> std::optional<qint64> {
        if (const auto space = probe.volumeSpace(folder))
            return space->available;
        return std::nullopt;
    };
    environment.allocatedSize = manager.storage.allocatedSize;
    environment.copyWritten = manager.imageCopyWritten;
    environment.sourceRemoving = manager.imageSourceRemoving;
    return ImageTransfer(std::move(environment));
}

// While it runs, the destination's folder is noted: a copy a kill
// interrupts is found and removed at the next start.
template <typename Work>
auto withNotedFolder(const QString &notesFolder, const QString &destination, Work work)
{
    struct Forget {
        QString note;
        ~Forget() { TemporaryImages::forget(note); }
    } forget{noteFolder(notesFolder, QFileInfo(destination).absolutePath())};
    return work();
}

// Built outside the coroutine, and awaited as a named future: g++ 12 destroys
// temporaries with captures inside a co_await expression twice.
QFuture<void> startTransfer(const VaultManager::Environment &manager, const QString &notesFolder,
                            const QString &source, const QString &destination, bool move)
{
    return QtConcurrent::run([transfer = makeTransfer(manager), notesFolder, source, destination, move] {
        withNotedFolder(notesFolder, destination, [&] { transfer.run(source, destination, move); });
    });
}

QFuture<bool> startPlacing(const VaultManager::Environment &manager, const QString &notesFolder,
                           const QString &source, const QString &destination)
{
    return QtConcurrent::run([transfer = makeTransfer(manager), notesFolder, source, destination] {
        return withNotedFolder(notesFolder, destination, [&] { return transfer.place(source, destination); });
    });
}

QFuture<void> startRemovingSource(const VaultManager::Environment &manager, const QString &source)
{
    return QtConcurrent::run([transfer = makeTransfer(manager), source] { transfer.removeSource(source); });
}

} // namespace

QCoro::Task<> VaultManager::transferImage(QString source, QString destination, bool move)
{
    QFuture<void> running = startTransfer(m_environment, temporaryNotesFolder(), source, destination, move);
    co_await running;
}

QCoro::Task<> VaultManager::moveImage(Vault vault, QString destinationFolder)
{
    if (vault->state() != VaultState::locked)
        throw VaultError(VaultError::Code::requiresLocked);
    if (isOperationInProgress(vault))
        throw VaultError(VaultError::Code::operationInProgress);
    const QString source = vault->record().imagePath;
    const QString destination = childPath(destinationFolder, QFileInfo(source).fileName());
    const QPointer<VaultManager> self(this);
    QFuture<bool> checking = QtConcurrent::run(entryExists, destination);
    const bool taken = co_await checking;
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    if (taken)
        throw VaultError(VaultError::Code::imageAlreadyExists);
    if (vault->state() != VaultState::locked || vault->record().imagePath != source)
        throw VaultError(VaultError::Code::requiresLocked);
    if (isOperationInProgress(vault))
        throw VaultError(VaultError::Code::operationInProgress);

    // Before the state changes: whoever hears of it must find the mark.
    const auto transferring = markTransfer(vault);
    vault->moveTo(VaultState::locking);
    const std::shared_ptr<DiskImages> disk = m_disk;
    const VaultRecord before = vault->record();
    LocatedImage located;
    bool sourceLeft = false;
    std::exception_ptr failure;
    try {
        // Locked is not proof that nothing has the image open: one attached
        // outside the application, or left attached by a failed unlock, must
        // not be copied while in use and then removed.
        const std::optional<MountedImage> attached = co_await disk->attachedImage(source);
        if (!self)
            throw VaultError(VaultError::Code::cancelled);
        if (attached)
            throw VaultError(VaultError::Code::requiresLocked);
        QFuture<bool> placing = startPlacing(m_environment, temporaryNotesFolder(), source, destination);
        sourceLeft = co_await placing;
        if (!self)
            throw VaultError(VaultError::Code::cancelled);
        QFuture<LocatedImage> locating = QtConcurrent::run(locateImage, destination, m_environment.bookmarks);
        located = co_await locating;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && !failure) {
        updateRecord(vault, [&](VaultRecord &record) {
            record.imagePath = located.canonicalPath;
            record.bookmark = located.bookmark;
        });
    }
    // The new place is on disk before the old image goes: a crash in between
    // leaves the image where the registry says, maybe at both places.
    if (self && !failure && sourceLeft) {
        const bool recorded = co_await writeRegistryNow();
        if (!self) {
            failure = std::make_exception_ptr(VaultError(VaultError::Code::cancelled));
        } else if (!recorded) {
            qCWarning(vaultsLog).noquote() << "the image stays at" << source
                                           << "too: the registry naming its new place could not be written";
        } else {
            try {
                QFuture<void> removing = startRemovingSource(m_environment, source);
                co_await removing;
            } catch (...) {
                failure = std::current_exception();
            }
            // The image is at both places; the vault keeps the one it had.
            if (failure && self) {
                updateRecord(vault, [&](VaultRecord &record) {
                    record.imagePath = before.imagePath;
                    record.bookmark = before.bookmark;
                });
            }
        }
    }
    vault->moveTo(VaultState::locked);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<QString> VaultManager::copyImage(Vault vault, QString destinationFolder)
{
    if (vault->state() != VaultState::locked)
        throw VaultError(VaultError::Code::requiresLocked);
    if (isOperationInProgress(vault))
        throw VaultError(VaultError::Code::operationInProgress);
    const QString source = vault->record().imagePath;
    const QPointer<VaultManager> self(this);
    QFuture<QString> naming = QtConcurrent::run(freeName, QFileInfo(source).fileName(), destinationFolder);
    const QString name = co_await naming;
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    if (vault->state() != VaultState::locked)
        throw VaultError(VaultError::Code::requiresLocked);
    if (isOperationInProgress(vault))
        throw VaultError(VaultError::Code::operationInProgress);
    const QString destination = childPath(destinationFolder, name);

    const auto transferring = markTransfer(vault);
    vault->moveTo(VaultState::locking);
    std::exception_ptr failure;
    try {
        co_await transferImage(source, destination, false);
    } catch (...) {
        failure = std::current_exception();
    }
    vault->moveTo(VaultState::locked);
    if (failure)
        std::rethrow_exception(failure);
    co_return destination;
}

namespace {

bool removable(VaultState state)
{
    return state != VaultState::unlocked && !VaultStates::isBusy(state);
}

// As far as the manager knows, nothing of the image is attached.
bool imageDetached(VaultState state)
{
    return state == VaultState::locked || state == VaultState::unavailable;
}

void moveToTrash(const QString &path)
{
    requireWorker();
    // Without the data folder Qt writes the Trash into the current folder
    // and reports success.
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty() || !QDir().mkpath(dataHome))
        throw VaultError::commandFailed(localized("The image couldn’t be moved to the Trash."));
    QFile file(path);
    if (!file.moveToTrash()) {
        const QString reason = file.errorString();
        throw VaultError::commandFailed(reason.isEmpty() ? localized("The image couldn’t be moved to the Trash.")
                                                         : reason);
    }
    if (entryExists(path))
        throw VaultError::commandFailed(localized("The image couldn’t be moved to the Trash."));
}

} // namespace

QCoro::Task<> VaultManager::remove(Vault vault)
{
    if (!removable(vault->state()))
        throw VaultError(VaultError::Code::requiresLocked);
    const auto mark = markOperation(vault);
    co_await removeMarked(vault);
}

QCoro::Task<> VaultManager::removeMarked(Vault vault)
{
    const QPointer<VaultManager> self(this);
    // Its image is attached without a volume: nothing detaches the image of
    // a vault that left the list.
    if (vault->state() == VaultState::error)
        co_await detachUnmounted(vault);

    KeychainService keychain = m_keychain;
    const std::int32_t deleted = co_await keychain.deletePassword(vault->id());
    if (!self)
        co_return;
    // A vault whose password stays in the keyring stays listed, so that
    // nothing is left there unaccounted for; one whose record says there is
    // none goes (the delete only made sure).
    if (const std::optional<VaultError> failure = keyringDeleteFailure(deleted);
        failure && vault->record().touchIDEnabled)
        throw *failure;
    // A reconciliation may have found the image mounted, or attached without
    // a volume, meanwhile: a vault that left the list could never be locked
    // (detached) again.
    if (!imageDetached(vault->state())) {
        if (vault->record().touchIDEnabled)
            updateRecord(vault, [](VaultRecord &record) { record.touchIDEnabled = false; });
        throw VaultError(VaultError::Code::requiresLocked);
    }
    removeVault(vault->id());
    saveRegistry();
}

QCoro::Task<> VaultManager::deleteVault(Vault vault)
{
    if (!imageDetached(vault->state()))
        throw VaultError(VaultError::Code::requiresLocked);
    const auto mark = markOperation(vault);

    const QString imagePath = vault->record().imagePath;
    const QPointer<VaultManager> self(this);
    QFuture<bool> checking = QtConcurrent::run(entryExists, imagePath);
    const bool present = co_await checking;
    if (!self)
        co_return;
    if (present) {
        const std::shared_ptr<DiskImages> disk = m_disk;
        const std::optional<MountedImage> attached = co_await disk->attachedImage(imagePath);
        if (!self)
            co_return;
        if (attached || !imageDetached(vault->state()))
            throw VaultError(VaultError::Code::requiresLocked);
        QFuture<void> trashing = QtConcurrent::run(moveToTrash, imagePath);
        co_await trashing;
        if (!self)
            co_return;
    }
    co_await removeMarked(vault);
}
