// Unlocking a vault with its password or a fingerprint: the mount point, the
// image's identity and the failures an unlock reports.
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
#include "model/UserText.h"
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

// MARK: unlocking

namespace {

// Whether the repair of a volume put items into its "lost+found", which it
// leaves only then (blocking).
bool holdsRecoveredItems(QString root)
{
    requireWorker();
    return !QDir(root + QStringLiteral("/lost+found"))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                .isEmpty();
}

} // namespace

QCoro::Task<QString> VaultManager::prepareMountPoint(QUuid id)
{
    const QString mounts = m_repository.directory() + QLatin1Char('/') + mountsFolderName;
    QFuture<QString> making =
        QtConcurrent::run(makeMountFolder, m_repository, mounts, mountFolder(id), m_environment.isMountPoint);
    co_return co_await making;
}

QCoro::Task<bool> VaultManager::verifyImageIdentity(Vault vault)
{
    const std::optional<QString> expected = vault->record().encryptionUUID;
    if (!expected)
        co_return true;
    const std::shared_ptr<DiskImages> disk = m_disk;
    const DiskImages::EncryptionInfo info = co_await disk->encryptionInfo(vault->record().imagePath);
    if (!info.encrypted)
        throw VaultError(VaultError::Code::notEncrypted);
    if (!info.uuid)
        co_return true;
    co_return *info.uuid == *expected;
}

void VaultManager::failUnlock(const Vault &vault, std::exception_ptr failure)
{
    vault->moveTo(VaultState::locked);
    vault->setLastError(vaultErrorOf(failure).value_or(VaultError::commandFailed(descriptionOf(failure))));
    if (hasError(*vault, VaultError::Code::imageMissing))
        vault->moveTo(VaultState::unavailable);
    // Left locked while its image is attached without a volume, the vault
    // could not be locked (detached) at all: a reconciliation puts it into
    // the error state, from which locking detaches.
    if (hasError(*vault, VaultError::Code::attachedButNotMounted))
        scheduleReconcile();
}

QCoro::Task<> VaultManager::unlock(Vault vault, SecretPtr password)
{
    const SecretWipeGuard wipe(password);
    const VaultState state = vault->state();
    if (state != VaultState::locked && state != VaultState::error && state != VaultState::unavailable)
        co_return;
    // Removed meanwhile (a Touch ID prompt can outlast a removal): mounted, it
    // could never be locked again.
    if (!m_vaults.contains(vault))
        co_return;
    // A password change or resize is working on the image right now.
    if (isOperationInProgress(vault)) {
        vault->setLastError(VaultError(VaultError::Code::operationInProgress));
        co_return;
    }

    vault->setLastError(std::nullopt);
    const QPointer<VaultManager> self(this);
    const QString imagePath = vault->record().imagePath;
    QFuture<bool> checking = QtConcurrent::run(fileExists, imagePath);
    const bool imageExists = co_await checking;
    if (!self)
        co_return;
    // Whatever started on the vault meanwhile (a second unlock) keeps it.
    const VaultState now = vault->state();
    if ((now != VaultState::locked && now != VaultState::error && now != VaultState::unavailable)
        || !m_vaults.contains(vault) || isOperationInProgress(vault))
        co_return;
    if (!imageExists) {
        vault->moveTo(VaultState::unavailable);
        vault->setLastError(VaultError(VaultError::Code::imageMissing));
        co_return;
    }
    vault->moveTo(VaultState::unlocking);

    const std::shared_ptr<DiskImages> disk = m_disk;
    std::optional<MountedImage> mounted;
    std::exception_ptr failure;
    try {
        const bool sameImage = co_await verifyImageIdentity(vault);
        if (!self)
            co_return;
        if (!sameImage)
            throw VaultError::unsupportedImage(
                localized("The file at this location is a different disk image than the one originally added."));

        const std::optional<MountedImage> attached = co_await disk->attachedImage(imagePath);
        if (!self)
            co_return;
        if (attached && !attached->mountPoint)
            throw VaultError(VaultError::Code::attachedButNotMounted);
        if (attached) {
            // Mounted before, by an earlier run or outside the application:
            // taken over wherever it is, without the password.
            mounted = attached;
        } else {
            const QString mountPoint = co_await prepareMountPoint(vault->id());
            if (!self)
                co_return;
            std::exception_ptr attachFailure;
            try {
                mounted = co_await disk->attach(imagePath, mountPoint, password);
            } catch (...) {
                attachFailure = std::current_exception();
            }
            if (!self)
                co_return;
            if (attachFailure) {
                co_await cleanupMountPoint(vault->id());
                if (!self)
                    co_return;
                std::rethrow_exception(attachFailure);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        failUnlock(vault, failure);
        co_return;
    }
    vault->setMounted(mounted, m_settings);
    vault->moveTo(VaultState::unlocked);
    co_await prepareVolume(vault);
    if (!self)
        co_return;
    // A grow the application did not see to its end (killed once the tool
    // had grown the image) left the record with the capacity before it.
    co_await readCapacity(vault);
    if (!self)
        co_return;
    co_await refreshStorage(vault);
    if (!self || !mounted->repaired || !mounted->mountPoint)
        co_return;
    QFuture<bool> looking = QtConcurrent::run(holdsRecoveredItems, *mounted->mountPoint);
    const bool recovered = co_await looking;
    if (self)
        emit volumeRepaired(vault, recovered);
}

QCoro::Task<> VaultManager::readCapacity(Vault vault)
{
    const QPointer<VaultManager> self(this);
    const std::shared_ptr<DiskImages> disk = m_disk;
    std::optional<qint64> total;
    try {
        // Read without the password, as for an added image.
        total = co_await disk->totalBytes(vault->record().imagePath, std::make_shared<SecretBytes>());
    } catch (...) {
        logDroppedError(vaultsLog(), "reading the capacity at an unlock");
    }
    if (!self || !total || *total <= 0 || *total == vault->record().capacityBytes)
        co_return;
    updateRecord(vault, [capacity = *total](VaultRecord &record) { record.capacityBytes = capacity; });
}

QCoro::Task<> VaultManager::unlockWithTouchID(Vault vault)
{
    if (!vault->record().touchIDEnabled)
        co_return;
    if (vault->state() != VaultState::locked && vault->state() != VaultState::error)
        co_return;
    if (isOperationInProgress(vault)) {
        vault->setLastError(VaultError(VaultError::Code::operationInProgress));
        co_return;
    }

    const QPointer<VaultManager> self(this);
    const QString reason = localized("unlock “%1”").arg(isolatedUserText(vault->record().name));
    KeychainService keychain = m_keychain;
    SecretPtr password;
    std::exception_ptr failure;
    try {
        password = co_await keychain.password(vault->id(), reason);
    } catch (...) {
        failure = std::current_exception();
    }
    const SecretWipeGuard wipe(password);
    if (!self)
        co_return;
    if (failure) {
        const std::optional<VaultError> error = vaultErrorOf(failure);
        if (error && error->code() == VaultError::Code::cancelled)
            co_return;
        vault->setLastError(error.value_or(VaultError::keychain(descriptionOf(failure))));
        co_return;
    }

    co_await unlock(vault, password);
    if (!self)
        co_return;
    if (hasError(*vault, VaultError::Code::incorrectPassword)) {
        vault->setLastError(VaultError::touchIDUnavailable(
            localized("The password saved for fingerprint unlock no longer works. Enter your password to unlock.")));
    }
}
