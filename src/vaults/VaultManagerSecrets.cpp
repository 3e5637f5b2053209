// A vault's password, its fingerprint unlock and the reader's availability,
// and increasing its capacity.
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

namespace {

// The refusal of a capacity beyond what the image's disk allows, naming that
// limit in gigabytes of one decimal as the capacity sheet takes them,
// rounded down so that the figure named is itself accepted.
QString capacityLimitText(qint64 maximum)
{
    const qint64 tenths = std::max<qint64>(0, maximum / 100'000'000);
    const QString figure = tenths % 10 == 0 ? QLocale().toString(tenths / 10) : QLocale().toString(double(tenths) / 10, 'f', 1);
    return localized("Choose a capacity of at most %1 GB.").arg(figure);
}

// What the fingerprint reader says; blocks for seconds at worst (fprintd on
// the system bus), so only ever on a worker.
struct TouchIDReading {
    bool available = false;
    QString reason;
};

TouchIDReading readTouchID(const Biometry *biometry)
{
    requireWorker();
    if (isTouchIDAvailable(*biometry))
        return {true, QString()};
    return {false, touchIDUnavailableReason(*biometry)};
}

} // namespace

// MARK: Touch ID availability

void VaultManager::setTouchIDAvailable(bool available)
{
    if (m_touchIDAvailable == available)
        return;
    m_touchIDAvailable = available;
    emit touchIDAvailableChanged();
}

void VaultManager::refreshTouchIDAvailability()
{
    m_touchIDReadWanted = true;
    if (m_touchIDReading)
        return;
    m_touchIDReading = true;
    readTouchIDAvailability();
}

QCoro::Task<> VaultManager::readTouchIDAvailability()
{
    const QPointer<VaultManager> self(this);
    const Biometry *const reader = &biometry();
    while (m_touchIDReadWanted) {
        m_touchIDReadWanted = false;
        QFuture<TouchIDReading> reading = QtConcurrent::run(readTouchID, reader);
        const TouchIDReading answer = co_await reading;
        if (!self)
            co_return;
        setTouchIDAvailable(answer.available);
    }
    m_touchIDReading = false;
}

// MARK: password, Touch ID and capacity

namespace VaultManagerInternals {

// A delete that left the vault's item in the keyring, as reported; none when
// no item is left (deleted, or there was none).
std::optional<VaultError> keyringDeleteFailure(std::int32_t status)
{
    if (status == KeychainStatus::success || status == KeychainStatus::itemNotFound)
        return std::nullopt;
    qCWarning(vaultsLog) << "the keyring did not delete a vault's password, status" << status;
    return VaultError::keychain(localized("The vault’s saved password couldn’t be removed from your keyring."));
}

} // namespace VaultManagerInternals

QCoro::Task<> VaultManager::changePassword(Vault vault, SecretPtr current, SecretPtr replacement)
{
    const SecretWipeGuard wipe{current, replacement};
    if (VaultStates::isBusy(vault->state()))
        throw VaultError(VaultError::Code::operationInProgress);
    const auto mark = markOperation(vault);

    const QPointer<VaultManager> self(this);
    const std::shared_ptr<DiskImages> disk = m_disk;
    KeychainService keychain = m_keychain;
    co_await disk->changePassphrase(vault->record().imagePath, current, replacement);
    if (!self || !vault->record().touchIDEnabled)
        co_return;

    bool saved = true;
    try {
        co_await keychain.save(replacement, vault->id());
    } catch (...) {
        logDroppedError(vaultsLog(), "saving the new password in the keyring");
        saved = false;
    }
    if (!self || saved)
        co_return;
    // The keychain holds the old password or none: Touch ID could no longer
    // unlock the vault.
    const std::int32_t deleted = co_await keychain.deletePassword(vault->id());
    if (!self)
        co_return;
    if (const std::optional<VaultError> failure = keyringDeleteFailure(deleted)) {
        // The new password stands; the old one is still in the keyring, and
        // the record says so. The vault shows why.
        vault->setLastError(*failure);
        co_return;
    }
    updateRecord(vault, [](VaultRecord &record) { record.touchIDEnabled = false; });
}

QCoro::Task<> VaultManager::setTouchID(Vault vault, bool enabled, SecretPtr password)
{
    const SecretWipeGuard wipe(password);
    const QPointer<VaultManager> self(this);
    KeychainService keychain = m_keychain;
    if (!enabled) {
        const std::int32_t deleted = co_await keychain.deletePassword(vault->id());
        // A password still in the keyring keeps the record saying so.
        if (const std::optional<VaultError> failure = keyringDeleteFailure(deleted))
            throw *failure;
        if (self)
            updateRecord(vault, [](VaultRecord &record) { record.touchIDEnabled = false; });
        co_return;
    }

    if (!password)
        throw VaultError(VaultError::Code::incorrectPassword);
    // A fresh answer, not the one screens show.
    QFuture<TouchIDReading> reading = QtConcurrent::run(readTouchID, &biometry());
    const TouchIDReading touchID = co_await reading;
    if (!self)
        co_return;
    setTouchIDAvailable(touchID.available);
    if (!touchID.available)
        throw VaultError::touchIDUnavailable(touchID.reason);
    const auto mark = markOperation(vault);

    const std::shared_ptr<DiskImages> disk = m_disk;
    // Only whether the image takes the password matters here.
    co_await disk->resizeLimits(vault->record().imagePath, password);
    if (!self)
        co_return;
    co_await keychain.save(password, vault->id());
    if (!self)
        co_return;
    updateRecord(vault, [](VaultRecord &record) { record.touchIDEnabled = true; });
}

QCoro::Task<> VaultManager::increaseCapacity(Vault vault, qint64 newCapacity, SecretPtr password)
{
    const SecretWipeGuard wipe(password);
    if (vault->state() != VaultState::locked)
        throw VaultError(VaultError::Code::requiresLocked);
    const auto mark = markOperation(vault);

    const QPointer<VaultManager> self(this);
    const std::shared_ptr<DiskImages> disk = m_disk;
    const DiskImages::ResizeLimits limits = co_await disk->resizeLimits(vault->record().imagePath, password);
    if (!self)
        co_return;
    if (!(limits.current < newCapacity))
        throw VaultError::commandFailed(localized("Choose a capacity larger than the current one."));
    if (newCapacity > limits.maximum)
        throw VaultError::commandFailed(capacityLimitText(limits.maximum));

    co_await disk->resize(vault->record().imagePath, newCapacity, password);
    if (!self)
        co_return;
    std::optional<qint64> total;
    try {
        total = co_await disk->totalBytes(vault->record().imagePath, password);
    } catch (...) {
        logDroppedError(vaultsLog(), "reading the capacity after a resize");
    }
    if (!self)
        co_return;
    const qint64 capacity = total.value_or(newCapacity);
    updateRecord(vault, [capacity](VaultRecord &record) { record.capacityBytes = capacity; });
    co_await refreshStorage(vault);
}
