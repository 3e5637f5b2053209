// The manager's construction, its state and properties, its records and their
// saving, the marks of operations in progress, and the helpers all parts share.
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

namespace VaultManagerInternals {

// The manager's blocking calls (files, the fingerprint reader) run on
// workers: a stalled volume or daemon must never freeze the window. Debug
// builds, and so the tests, stop at one made on the main thread.
void requireWorker()
{
    const QCoreApplication *application = QCoreApplication::instance();
    Q_ASSERT_X(!application || QThread::currentThread() != application->thread(), "VaultManager",
               "a blocking call on the main thread");
    Q_UNUSED(application);
}

bool fileExists(const QString &path)
{
    requireWorker();
    return FileUtilities::fileExists(path);
}

bool entryExists(const QString &path)
{
    requireWorker();
    return FileUtilities::entryExists(path);
}

QString canonicalText(const QString &path)
{
    requireWorker();
    return FileUtilities::realPath(path);
}

bool hasError(const VaultController &vault, VaultError::Code code)
{
    return vault.lastError() && vault.lastError()->code() == code;
}

std::optional<VaultError> vaultErrorOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const VaultError &error) {
        return error;
    } catch (...) {
        return std::nullopt;
    }
}

// How a failure that is not one of ours reads to the user.
QString descriptionOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const SystemError &error) {
        return error.description();
    } catch (const std::exception &error) {
        return describeError(error);
    } catch (...) {
        logDroppedError(vaultsLog(), "describing an error of unknown type");
        return localized("An unknown error occurred.");
    }
}

} // namespace VaultManagerInternals

VaultManager::VaultManager(VaultRepository repository, std::shared_ptr<DiskImages> disk, QObject *parent)
    : VaultManager(std::move(repository), std::move(disk), Environment(), parent)
{
}

VaultManager::VaultManager(VaultRepository repository, std::shared_ptr<DiskImages> disk, Environment environment,
                           QObject *parent)
    : QObject(parent)
    , m_repository(std::move(repository))
    , m_disk(std::move(disk))
    , m_keychain(environment.keychain ? *environment.keychain : KeychainService())
    , m_environment(std::move(environment))
{
    if (!m_environment.isMountPoint)
        m_environment.isMountPoint = [](const QString &path) { return ::isMountPoint(path); };
    if (!m_environment.activation)
        m_environment.activation = std::make_shared<GuiApplicationActivity>();
    // The registry and settings are written one at a time, in order.
    m_saveThread.setMaxThreadCount(1);
}

VaultManager::~VaultManager()
{
    // What was changed just before quitting is on disk before the manager goes.
    waitForSaves();
    // A disk change it still reports finds the manager going and does nothing.
    m_diskMonitor.reset();
    if (m_reconcileRequest)
        m_reconcileRequest->request_stop();
}

// MARK: properties

void VaultManager::setSettings(const AppSettings &settings)
{
    const bool changed = m_settings != settings;
    m_settings = settings;
    if (!changed)
        return;
    emit settingsChanged();
    saveSettings();
}

void VaultManager::updateSettings(const std::function<void(AppSettings &)> &change)
{
    const AppSettings before = m_settings;
    change(m_settings);
    emit settingsChanged();
    if (m_settings != before)
        saveSettings();
}

void VaultManager::setIsLoaded(bool loaded)
{
    if (m_isLoaded == loaded)
        return;
    m_isLoaded = loaded;
    emit isLoadedChanged();
}

void VaultManager::setDiskMonitor(std::unique_ptr<DiskMonitor> monitor)
{
    m_diskMonitor = std::move(monitor);
}

bool VaultManager::hasUnlockedVaults() const
{
    return std::any_of(m_vaults.cbegin(), m_vaults.cend(), [this](const Vault &vault) {
        const VaultState state = vault->state();
        if (state == VaultState::locking && isTransferringImage(vault))
            return false;
        return state == VaultState::unlocked || state == VaultState::unlocking || state == VaultState::locking;
    });
}

VaultManager::Vault VaultManager::vault(const std::optional<QUuid> &id) const
{
    if (!id)
        return nullptr;
    for (const Vault &candidate : m_vaults)
        if (candidate->id() == *id)
            return candidate;
    return nullptr;
}

void VaultManager::updateRecord(const Vault &vault, const std::function<void(VaultRecord &)> &change)
{
    vault->updateRecord(change);
    saveRegistry();
}

void VaultManager::removeVault(const QUuid &id)
{
    if (m_vaults.removeIf([&id](const Vault &vault) { return vault->id() == id; }) > 0)
        emit vaultsChanged();
}

// MARK: saving

QString VaultManager::saveError() const
{
    return m_registrySaveFailure.value_or(m_settingsSaveFailure.value_or(QString()));
}

void VaultManager::setSaveFailure(std::optional<QString> &failure, std::optional<QString> value)
{
    const QString before = saveError();
    failure = std::move(value);
    if (saveError() != before)
        emit saveErrorChanged();
}

void VaultManager::saveRegistry()
{
    if (!m_isLoaded)
        return;
    if (m_registryHeldBack) {
        setSaveFailure(m_registrySaveFailure, localized("The list of vaults couldn’t be saved. ") + *m_registryHeldBack);
        return;
    }
    m_registryToWrite = registrySnapshot();
    writeNextSave();
}

VaultRepository::RegistryFile VaultManager::registrySnapshot() const
{
    VaultRepository::RegistryFile registry;
    registry.version = 1;
    // A vault still being created has no image yet: stored now, it would
    // outlive a creation that fails.
    for (const Vault &vault : std::as_const(m_vaults))
        if (vault->state() != VaultState::creating)
            registry.vaults.append(vault->record());
    return registry;
}

void VaultManager::saveSettings()
{
    if (!m_isLoaded)
        return;
    if (m_settingsHeldBack) {
        setSaveFailure(m_settingsSaveFailure, localized("The settings couldn’t be saved. ") + *m_settingsHeldBack);
        return;
    }
    m_settingsToWrite = m_settings;
    writeNextSave();
}

namespace {

// One write of the registry or the settings, on a worker: what failed, if
// anything. The writes fsync, which must not hold up the window.
std::exception_ptr writeOnWorker(VaultRepository repository, std::optional<VaultRepository::RegistryFile> registry,
                                 std::optional<AppSettings> settings)
{
    try {
        if (registry)
            repository.write(*registry, repository.registryPath());
        else if (settings)
            repository.write(*settings, repository.settingsPath());
    } catch (...) {
        logDroppedError(vaultsLog(), registry ? "saving the registry" : "saving the settings");
        return std::current_exception();
    }
    return nullptr;
}

} // namespace

QCoro::Task<bool> VaultManager::writeRegistryNow()
{
    saveRegistry();
    if (!m_isLoaded || m_registryHeldBack)
        co_return false;
    // On the saves' own thread, after the older snapshots already given to
    // it; the save just asked for writes the same records again afterwards.
    QFuture<std::exception_ptr> writing = QtConcurrent::run(&m_saveThread, writeOnWorker, m_repository,
                                                            registrySnapshot(), std::optional<AppSettings>());
    const std::exception_ptr failure = co_await writing;
    co_return !failure;
}

void VaultManager::writeNextSave()
{
    // One write at a time, each of the latest snapshot: a later save never
    // overtakes an earlier one, and a burst of saves writes once.
    if (m_saveInFlight || (!m_registryToWrite && !m_settingsToWrite))
        return;
    const bool registry = m_registryToWrite.has_value();
    std::optional<VaultRepository::RegistryFile> registryFile = std::exchange(m_registryToWrite, std::nullopt);
    std::optional<AppSettings> settings;
    if (!registry)
        settings = std::exchange(m_settingsToWrite, std::nullopt);
    m_saveInFlight = registry ? SaveTarget::registry : SaveTarget::settings;
    m_saveWriting = QtConcurrent::run(&m_saveThread, writeOnWorker, m_repository, std::move(registryFile),
                                      std::move(settings));
    const quint64 serial = ++m_saveSerial;
    auto *watcher = new QFutureWatcher<std::exception_ptr>(this);
    connect(watcher, &QFutureWatcher<std::exception_ptr>::finished, this, [this, watcher, serial] {
        watcher->deleteLater();
        if (serial == m_saveSerial && m_saveInFlight)
            finishSave();
        writeNextSave();
    });
    watcher->setFuture(m_saveWriting);
}

void VaultManager::finishSave()
{
    const SaveTarget target = *std::exchange(m_saveInFlight, std::nullopt);
    const std::exception_ptr failure = m_saveWriting.result();
    if (target == SaveTarget::registry) {
        // The records in memory stay, and the next save tries again.
        setSaveFailure(m_registrySaveFailure,
                       failure ? std::optional(localized("The list of vaults couldn’t be saved. ") + descriptionOf(failure))
                               : std::nullopt);
    } else {
        setSaveFailure(m_settingsSaveFailure,
                       failure ? std::optional(localized("The settings couldn’t be saved. ") + descriptionOf(failure))
                               : std::nullopt);
    }
}

void VaultManager::waitForSaves()
{
    for (;;) {
        if (m_saveInFlight) {
            // Not waitForFinished(): it may run a write that has not started
            // yet right here, on the main thread. The writer's own thread is
            // never taken by other work, so the write does come.
            while (!m_saveWriting.isFinished())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            finishSave();
        }
        if (!m_registryToWrite && !m_settingsToWrite)
            return;
        writeNextSave();
    }
}

// MARK: operations in progress

VaultManager::OperationMark::OperationMark(QPointer<VaultManager> manager, Vault vault,
                                           QSet<const VaultController *> VaultManager::*set)
    : m_manager(std::move(manager))
    , m_vault(std::move(vault))
    , m_set(set)
{
    ((*m_manager).*m_set).insert(m_vault.get());
}

VaultManager::OperationMark::~OperationMark()
{
    if (m_manager)
        ((*m_manager).*m_set).remove(m_vault.get());
}

std::unique_ptr<VaultManager::OperationMark> VaultManager::markOperation(const Vault &vault)
{
    if (isOperationInProgress(vault))
        throw VaultError(VaultError::Code::operationInProgress);
    return std::make_unique<OperationMark>(QPointer<VaultManager>(this), vault);
}

std::unique_ptr<VaultManager::OperationMark> VaultManager::markTransfer(const Vault &vault)
{
    return std::make_unique<OperationMark>(QPointer<VaultManager>(this), vault, &VaultManager::m_transfers);
}

Biometry &VaultManager::biometry() const
{
    return m_environment.biometry ? *m_environment.biometry : Biometry::system();
}

// MARK: idle locking availability

void VaultManager::setIdleLockingAvailable(bool available)
{
    if (available == m_idleLockingAvailable)
        return;
    m_idleLockingAvailable = available;
    emit idleLockingAvailableChanged();
}
