#include "VaultManager.h"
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

namespace {

using FileUtilities::childPath;

// The refusal of a capacity beyond what the image's disk allows, naming that
// limit in gigabytes of one decimal as the capacity sheet takes them,
// rounded down so that the figure named is itself accepted.
QString capacityLimitText(qint64 maximum)
{
    const qint64 tenths = std::max<qint64>(0, maximum / 100'000'000);
    const QString figure = tenths % 10 == 0 ? QLocale().toString(tenths / 10) : QLocale().toString(double(tenths) / 10, 'f', 1);
    return localized("Choose a capacity of at most %1 GB.").arg(figure);
}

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

// Outside the class: it must not touch the manager before checking that it
// still exists.
QCoro::Task<> runReconcileRequest(QPointer<VaultManager> manager, Clock *clock, std::stop_token stop)
{
    co_await waitOnClock(clock, VaultManager::reconcileDelay, stop);
    if (stop.stop_requested() || !manager)
        co_return;
    co_await manager->reconcile();
}

} // namespace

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

// MARK: loading

namespace {

// A bookmark resolved against the file system; blocks on the image's disk.
VaultRecord resolvedRecord(VaultRecord record, const Bookmarks *bookmarks)
{
    if (!record.bookmark)
        return record;
    const auto resolved = bookmarks->resolve(*record.bookmark);
    if (!resolved)
        return record;
    if (resolved->path != record.imagePath && fileExists(resolved->path))
        record.imagePath = canonicalText(resolved->path);
    if (resolved->stale)
        record.bookmark = bookmarks->create(resolved->path);
    return record;
}

// What loading finds on disk, read on a worker.
struct StoredState {
    AppSettings settings;
    QList<VaultRecord> records;
    QStringList setAside;
    std::optional<QString> settingsHeldBack;
    std::optional<QString> registryHeldBack;
};

// Moves an unreadable file aside; when that fails, `heldBack` keeps every
// later save from writing over it.
void setAside(const VaultRepository &repository, const QString &path, StoredState &state,
              std::optional<QString> &heldBack)
{
    try {
        state.setAside.append(repository.setAside(path));
    } catch (...) {
        logDroppedError(vaultsLog(), "setting aside an unreadable file");
        heldBack = descriptionOf(std::current_exception());
    }
}

StoredState readStoredState(VaultRepository repository, const Bookmarks *bookmarks)
{
    requireWorker();
    StoredState state;
    // Nothing writes them yet: any left are from writes that never finished.
    repository.removeStaleTemporaries();
    try {
        if (const auto stored = repository.readSettings())
            state.settings = *stored;
    } catch (...) {
        logDroppedError(vaultsLog(), "reading the settings");
        setAside(repository, repository.settingsPath(), state, state.settingsHeldBack);
    }

    QList<VaultRecord> records;
    try {
        if (const auto registry = repository.readRegistry())
            records = registry->vaults;
    } catch (...) {
        logDroppedError(vaultsLog(), "reading the registry");
        // The user's list must not be replaced by an empty one.
        setAside(repository, repository.registryPath(), state, state.registryHeldBack);
    }
    for (const VaultRecord &record : std::as_const(records))
        state.records.append(resolvedRecord(record, bookmarks));
    return state;
}

} // namespace

QCoro::Task<> VaultManager::load()
{
    if (m_loadStarted)
        co_return;
    m_loadStarted = true;
    const QPointer<VaultManager> weak(this);
    m_environment.activation->onBecameActive([weak] {
        if (weak)
            weak->refreshTouchIDAvailability();
    });
    m_environment.activation->start();
    refreshTouchIDAvailability();

    const QPointer<VaultManager> self(this);
    QFuture<StoredState> reading = QtConcurrent::run(readStoredState, m_repository, m_environment.bookmarks);
    const StoredState stored = co_await reading;
    if (!self)
        co_return;
    m_setAsideFiles.append(stored.setAside);
    if (!m_settingsHeldBack)
        m_settingsHeldBack = stored.settingsHeldBack;
    if (!m_registryHeldBack)
        m_registryHeldBack = stored.registryHeldBack;
    setSettings(stored.settings);
    const QList<VaultRecord> &records = stored.records;

    QList<Vault> vaults;
    vaults.reserve(records.size());
    for (const VaultRecord &record : std::as_const(records))
        vaults.append(std::make_shared<VaultController>(record, m_environment.browser));
    m_vaults = vaults;
    emit vaultsChanged();
    setIsLoaded(true);
    saveRegistry();
    // Temporary images that killed creations and copies left behind go,
    // beside the vaults' images and wherever one was noted.
    QStringList folders;
    for (const VaultRecord &record : records)
        folders.append(QFileInfo(record.imagePath).absolutePath());
    QThreadPool::globalInstance()->start(
        [notes = temporaryNotesFolder(), folders] { TemporaryImages::sweep(notes, folders); });
    co_await reconcile();
}

QString VaultManager::temporaryNotesFolder() const
{
    return m_repository.directory() + QStringLiteral("/Temporary images");
}

VaultRecord VaultManager::resolveBookmark(VaultRecord record) const
{
    return resolvedRecord(std::move(record), m_environment.bookmarks);
}

// MARK: reconciliation

bool VaultManager::imageMatches(const MountedImage &image, const QString &imagePath)
{
    return FileUtilities::isSameFile(image.imagePath, imagePath);
}

bool VaultManager::mountedAt(const QString &path) const
{
    return m_environment.isMountPoint(path);
}

QString VaultManager::mountFolder(const QUuid &id) const
{
    return m_repository.directory() + QLatin1Char('/') + mountsFolderName + QLatin1Char('/')
        + id.toString(QUuid::WithoutBraces).toUpper();
}

namespace {

// Blocking file work of the mount folders and the volumes, for a worker: a
// stalled volume must never stall the window.

void removeMountFolder(QString folder, std::function<bool(const QString &)> isMountPoint)
{
    requireWorker();
    if (isMountPoint(folder))
        return;
    // Fails, as it should, on a folder that is not empty or already gone.
    ::rmdir(QFile::encodeName(folder).constData());
}

QString makeMountFolder(VaultRepository repository, QString mounts, QString folder,
                        std::function<bool(const QString &)> isMountPoint)
{
    requireWorker();
    repository.ensureDirectory();
    if (::mkdir(QFile::encodeName(mounts).constData(), 0700) != 0 && errno != EEXIST)
        throw SystemError(errno);

    const QByteArray native = QFile::encodeName(folder);
    struct stat info {};
    if (::lstat(native.constData(), &info) == 0) {
        if (isMountPoint(folder))
            throw VaultError(VaultError::Code::mountPointInUse);
        // A listing that fails counts as empty.
        const QStringList entries =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        if (!entries.isEmpty())
            throw VaultError(VaultError::Code::mountPointInUse);
        return folder;
    }
    if (::mkdir(native.constData(), 0700) != 0)
        throw SystemError(errno);
    return folder;
}

void createMarker(QString marker)
{
    requireWorker();
    if (!QFileInfo::exists(marker)) {
        QFile file(marker);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            file.close();
    }
}

struct ImageLookup {
    std::optional<MountedImage> match;
    bool fileExists = false;
};

ImageLookup lookUpImage(QList<MountedImage> images, QString imagePath)
{
    requireWorker();
    ImageLookup lookup;
    for (const MountedImage &image : std::as_const(images)) {
        if (VaultManager::imageMatches(image, imagePath)) {
            lookup.match = image;
            return lookup;
        }
    }
    lookup.fileExists = fileExists(imagePath);
    return lookup;
}

} // namespace

QCoro::Task<> VaultManager::cleanupMountPoint(QUuid id)
{
    QFuture<void> removing = QtConcurrent::run(removeMountFolder, mountFolder(id), m_environment.isMountPoint);
    co_await removing;
}

QCoro::Task<> VaultManager::reconcile()
{
    const QPointer<VaultManager> self(this);
    const std::shared_ptr<DiskImages> disk = m_disk;

    // By vault, not by id: a registry may hold one id twice, and each vault
    // keeps its own count. The snapshot holds the vaults, so no address is
    // reused while the images are listed.
    const QList<Vault> before = m_vaults;
    QHash<const VaultController *, qint64> snapshot;
    for (const Vault &vault : before)
        snapshot.insert(vault.get(), vault->generation());

    QList<MountedImage> images;
    bool listed = false;
    try {
        images = co_await disk->attachedImages();
        listed = true;
    } catch (...) {
        logDroppedError(vaultsLog(), "listing attached images");
    }
    if (!listed || !self)
        co_return;

    const QList<Vault> current = m_vaults;
    for (const Vault &vault : current) {
        if (!self)
            co_return;
        const auto taken = snapshot.constFind(vault.get());
        if (VaultStates::isBusy(vault->state()) || taken == snapshot.constEnd() || *taken != vault->generation())
            continue;
        co_await reconcileVault(vault, images);
    }
}

QCoro::Task<> VaultManager::reconcileVault(Vault vault, QList<MountedImage> images)
{
    const QPointer<VaultManager> self(this);
    const QString imagePath = vault->record().imagePath;
    const qint64 generation = vault->generation();
    QFuture<ImageLookup> looking = QtConcurrent::run(lookUpImage, images, imagePath);
    const ImageLookup lookup = co_await looking;
    // Left to whatever operation or reconciliation reached the vault meanwhile.
    if (!self || VaultStates::isBusy(vault->state()) || vault->generation() != generation)
        co_return;
    const std::optional<MountedImage> &match = lookup.match;

    if (match && match->mountPoint) {
        const auto &mounted = vault->mounted();
        if (vault->state() == VaultState::unlocked && mounted && mounted->mountPoint
            && *mounted->mountPoint == *match->mountPoint) {
            co_await refreshStorage(vault);
            co_return;
        }
        vault->setMounted(match, m_settings);
        vault->moveTo(VaultState::unlocked);
        co_await prepareVolume(vault);
        if (!self)
            co_return;
        co_await refreshStorage(vault);
        co_return;
    }

    if (match) {
        vault->setMounted(std::nullopt, m_settings);
        if (!hasError(*vault, VaultError::Code::attachedButNotMounted))
            vault->setLastError(VaultError(VaultError::Code::attachedButNotMounted));
        vault->moveTo(VaultState::error);
        co_return;
    }

    if (lookup.fileExists) {
        if (vault->state() == VaultState::unlocked) {
            co_await cleanupMountPoint(vault->id());
            if (!self || VaultStates::isBusy(vault->state()) || vault->generation() != generation)
                co_return;
        }
        vault->setMounted(std::nullopt, m_settings);
        if (hasError(*vault, VaultError::Code::attachedButNotMounted) || hasError(*vault, VaultError::Code::imageMissing))
            vault->setLastError(std::nullopt);
        vault->moveTo(VaultState::locked);
        co_await refreshStorage(vault);
        co_return;
    }

    vault->setMounted(std::nullopt, m_settings);
    vault->moveTo(VaultState::unavailable);
    vault->setStorage(std::nullopt);
}

void VaultManager::scheduleReconcile()
{
    if (m_reconcileRequest)
        m_reconcileRequest->request_stop();
    m_reconcileRequest.emplace();
    startDetached(runReconcileRequest(QPointer<VaultManager>(this), m_environment.clock, m_reconcileRequest->get_token()), vaultsLog(), "reconciliation");
}

DiskMonitor::Handler VaultManager::diskChangeHandler()
{
    const QPointer<VaultManager> weak(this);
    return [weak] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                if (weak)
                    weak->scheduleReconcile();
            },
            Qt::QueuedConnection);
    };
}

QCoro::Task<> VaultManager::prepareVolume(Vault vault)
{
    const std::shared_ptr<FileBrowserManager> browser = vault->browser();
    if (!browser)
        co_return;
    // Until the clean-up has swept the whole volume the browser shows itself
    // loading and holds back the operations asked of it: a copy started
    // meanwhile could lose its partial file to the sweep.
    browser->beginPreparation();
    struct EndPreparation {
        std::shared_ptr<FileBrowserManager> browser;
        ~EndPreparation() { browser->endPreparation(); }
    } endPreparation{browser};
    const QUrl root = browser->root();
    const QString marker = root.toLocalFile() + QLatin1Char('/') + markerFileName;
    QFuture<void> marking = QtConcurrent::run(createMarker, marker);
    co_await marking;
    const FileService service = browser->service();
    try {
        co_await service.removePartialFiles(root);
    } catch (...) {
        logDroppedError(vaultsLog(), "removing partial files");
    }
    // The first listing is under way before the preparation ends, so the
    // browser never shows itself loaded, and empty, in between.
    auto listing = browser->reload();
    browser->endPreparation();
    co_await std::move(listing);
}

namespace {

struct StorageReading {
    std::optional<qint64> physicalBytes;
    std::optional<StorageProbe::VolumeSpace> volume;
};

// On a worker: a volume whose daemon stalls must not stall the window.
StorageReading readStorage(StorageProbe probe, QString imagePath, std::optional<QString> mountPoint)
{
    requireWorker();
    StorageReading reading;
    reading.physicalBytes = probe.allocatedSize(imagePath);
    if (mountPoint)
        reading.volume = probe.volumeSpace(*mountPoint);
    return reading;
}

} // namespace

QCoro::Task<> VaultManager::refreshStorage(Vault vault)
{
    const QPointer<VaultManager> self(this);
    const auto &mounted = vault->mounted();
    std::optional<QString> mountPoint;
    if (vault->state() == VaultState::unlocked && mounted && mounted->mountPoint)
        mountPoint = mounted->mountPoint;
    const qint64 generation = vault->generation();
    const quint64 ticket = ++m_storageReadings[vault.get()];
    QFuture<StorageReading> reading =
        QtConcurrent::run(readStorage, m_environment.storage, vault->record().imagePath, mountPoint);
    const StorageReading figures = co_await reading;
    if (!self)
        co_return;
    // Only the latest reading counts, and only for the vault as it was read:
    // whatever changed it meanwhile refreshes or clears the figures itself.
    if (m_storageReadings.value(vault.get()) != ticket)
        co_return;
    m_storageReadings.remove(vault.get());
    if (vault->generation() != generation)
        co_return;

    const VaultRecord &record = vault->record();
    StorageInfo info;
    info.virtualCapacity = record.capacityBytes;
    info.physicalBytes = figures.physicalBytes;

    if (mountPoint) {
        if (const auto space = figures.volume) {
            qint64 used = 0;
            if (!__builtin_sub_overflow(space->total, space->available, &used)) {
                info.usedBytes = used;
                info.availableBytes = space->available;
                if (record.capacityBytes <= 0)
                    info.virtualCapacity = space->total;
            }
        }
    }
    vault->setStorage(info);
    co_return;
}

// MARK: unlocking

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
    co_await refreshStorage(vault);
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
    const QString reason = localized("unlock “%1”").arg(vault->record().name);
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
    if (const std::shared_ptr<FileBrowserManager> browser = vault->browser())
        co_await browser->close(lockGrace);
    if (!self)
        co_return false;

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

// MARK: creating and adding

namespace {

// Whitespace, newlines and dots.
bool trimmedFromImageName(QChar character)
{
    return character.isSpace() || character == QLatin1Char('.');
}

QString withoutSeparators(QString name)
{
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    name.replace(QLatin1Char(':'), QLatin1Char('-'));
    return name;
}

// The leading user-perceived characters of a text: at most `characters` of
// them, and, when `bytes` is given, no more than fit in that many UTF-8 bytes.
QString leadingCharacters(const QString &text, int characters, std::optional<int> bytes = std::nullopt)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    qsizetype byteCount = 0;
    for (int count = 0; count < characters; ++count) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        const qsizetype clusterBytes = text.mid(end, next - end).toUtf8().size();
        if (bytes && byteCount + clusterBytes > *bytes)
            break;
        byteCount += clusterBytes;
        end = next;
    }
    return text.left(end);
}

// The last extension of a file name; none for a name that only starts with a dot.
QString extensionOf(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot + 1) : QString();
}

QString withoutExtension(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

// Notes a folder that may receive a temporary image; an empty text when the
// note cannot be written (then nothing is cleared up after a kill).
QString noteFolder(QString notesFolder, QString folder)
{
    requireWorker();
    try {
        return TemporaryImages::note(notesFolder, folder);
    } catch (...) {
        logDroppedError(vaultsLog(), "noting the folder of a temporary image");
        return QString();
    }
}

// Where an image really is, and a bookmark of it; blocks on its disk.
struct LocatedImage {
    QString canonicalPath;
    std::optional<QByteArray> bookmark;
};

LocatedImage locateImage(QString path, const Bookmarks *bookmarks)
{
    LocatedImage located;
    located.canonicalPath = canonicalText(path);
    located.bookmark = bookmarks->create(located.canonicalPath);
    return located;
}

// Whether one of the registered images is the file at `canonicalPath`.
bool isAnyOf(QStringList registered, QString canonicalPath)
{
    requireWorker();
    return std::any_of(registered.cbegin(), registered.cend(),
                       [&canonicalPath](const QString &path) { return FileUtilities::isSameFile(path, canonicalPath); });
}

qint64 fileSize(QString path)
{
    requireWorker();
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? qint64(status.st_size) : 0;
}

// A name in `folder` that no entry has yet, `name` itself when free.
QString freeName(QString name, QString folder)
{
    if (!entryExists(childPath(folder, name)))
        return name;
    return FileUtilities::uniqueName(name, folder);
}

QDateTime nowInMilliseconds()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return QDateTime::fromMSecsSinceEpoch(now.toMSecsSinceEpoch(), Qt::UTC);
}

} // namespace

bool VaultManager::isUsableName(const QString &name)
{
    const QString trimmed = name.trimmed();
    return !trimmed.isEmpty() && std::none_of(trimmed.cbegin(), trimmed.cend(), [](QChar c) {
        const QChar::Category category = c.category();
        return category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph;
    });
}

QString VaultManager::imageFileName(const QString &vaultName)
{
    QString name = withoutSeparators(vaultName);
    qsizetype start = 0;
    qsizetype end = name.size();
    while (start < end && trimmedFromImageName(name.at(start)))
        ++start;
    while (end > start && trimmedFromImageName(name.at(end - 1)))
        --end;
    name = name.mid(start, end - start);
    if (!name.isEmpty())
        name = leadingCharacters(name, imageNameCharacterLimit, imageNameByteLimit);
    if (name.isEmpty())
        name = QStringLiteral("Vault");
    return name + QStringLiteral(".asif");
}

QString VaultManager::volumeName(const QString &trimmedName)
{
    return leadingCharacters(withoutSeparators(trimmedName), volumeNameCharacterLimit);
}

QCoro::Task<VaultManager::Creation> VaultManager::create(CreateVaultRequest request, SecretPtr password)
{
    const QString name = request.name.trimmed();
    if (!isUsableName(name))
        throw VaultError(VaultError::Code::invalidName);
    const QString imagePath = childPath(request.directory, imageFileName(name));
    const QPointer<VaultManager> self(this);
    QFuture<bool> checking = QtConcurrent::run(entryExists, imagePath);
    const bool taken = co_await checking;
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    if (taken)
        throw VaultError(VaultError::Code::imageAlreadyExists);

    VaultRecord record;
    record.id = QUuid::createUuid();
    record.name = name;
    record.symbol = request.symbol;
    record.color = request.color;
    record.imagePath = imagePath;
    record.capacityBytes = request.capacityBytes;
    record.createdAt = nowInMilliseconds();
    const Vault vault = std::make_shared<VaultController>(record, m_environment.browser);
    vault->moveTo(VaultState::creating);
    m_vaults.append(vault);
    emit vaultsChanged();

    const std::shared_ptr<DiskImages> disk = m_disk;
    DiskImages::EncryptionInfo info;
    std::exception_ptr failure;
    // While the image is made under a temporary name there, its folder is
    // noted: one that a kill interrupts is found and removed at the next start.
    QFuture<QString> noting = QtConcurrent::run(noteFolder, temporaryNotesFolder(), request.directory);
    const QString note = co_await noting;
    try {
        co_await disk->create(imagePath, request.capacityBytes, volumeName(name), password);
        info = co_await disk->encryptionInfo(imagePath);
        if (!info.encrypted)
            throw VaultError(VaultError::Code::notEncrypted);
    } catch (...) {
        failure = std::current_exception();
    }
    QThreadPool::globalInstance()->start([note] { TemporaryImages::forget(note); });
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    if (failure) {
        removeVault(vault->id());
        std::rethrow_exception(failure);
    }

    QFuture<LocatedImage> locating = QtConcurrent::run(locateImage, imagePath, m_environment.bookmarks);
    const LocatedImage located = co_await locating;
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    VaultRecord completed = vault->record();
    completed.encryptionUUID = info.uuid;
    completed.imagePath = located.canonicalPath;
    completed.bookmark = located.bookmark;
    vault->setRecord(completed);
    vault->moveTo(VaultState::locked);
    saveRegistry();

    Creation creation{vault, std::nullopt};
    if (request.enableTouchID) {
        KeychainService keychain = m_keychain;
        failure = nullptr;
        try {
            co_await keychain.save(password, vault->id());
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            throw VaultError(VaultError::Code::cancelled);
        if (!failure) {
            updateRecord(vault, [](VaultRecord &record) { record.touchIDEnabled = true; });
        } else if (const std::optional<VaultError> error = vaultErrorOf(failure)) {
            vault->setLastError(error);
            creation.touchIDError = error;
        } else {
            std::rethrow_exception(failure);
        }
    }
    co_await refreshStorage(vault);
    co_return creation;
}

QCoro::Task<> VaultManager::requireNotRegistered(QString canonicalPath, std::optional<QString> encryptionUUID,
                                                 const VaultController *except)
{
    const QPointer<VaultManager> self(this);
    // The files are compared on a worker; until the list stayed the same
    // while they were, a vault added meanwhile could be the same image.
    for (;;) {
        const QList<Vault> vaults = m_vaults;
        QStringList paths;
        for (const Vault &vault : vaults) {
            if (vault.get() == except)
                continue;
            if (encryptionUUID && vault->record().encryptionUUID == encryptionUUID)
                throw VaultError(VaultError::Code::alreadyRegistered);
            paths.append(vault->record().imagePath);
        }
        QFuture<bool> comparing = QtConcurrent::run(isAnyOf, paths, canonicalPath);
        const bool registered = co_await comparing;
        if (!self)
            throw VaultError(VaultError::Code::cancelled);
        if (registered)
            throw VaultError(VaultError::Code::alreadyRegistered);
        if (m_vaults == vaults)
            co_return;
    }
}

QCoro::Task<VaultManager::Vault> VaultManager::addExisting(QString imagePath)
{
    const QPointer<VaultManager> self(this);
    QFuture<QString> resolving = QtConcurrent::run(canonicalText, imagePath);
    const QString canonical = co_await resolving;
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    co_await requireNotRegistered(canonical, std::nullopt);
    if (extensionOf(imagePath).toLower() != QLatin1String("asif"))
        throw VaultError::unsupportedImage(localized("Choose a vault image (.asif) file."));

    const std::shared_ptr<DiskImages> disk = m_disk;
    const DiskImages::EncryptionInfo info = co_await disk->encryptionInfo(imagePath);
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    if (!info.encrypted)
        throw VaultError(VaultError::Code::notEncrypted);

    // The capacity the image was made with; reading it needs no password.
    std::optional<qint64> capacity;
    try {
        capacity = co_await disk->totalBytes(imagePath, std::make_shared<SecretBytes>());
    } catch (...) {
        logDroppedError(vaultsLog(), "reading the capacity of an added image");
    }
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    if (!capacity || *capacity <= 0) {
        QFuture<qint64> sizing = QtConcurrent::run(fileSize, canonical);
        capacity = co_await sizing;
        if (!self)
            throw VaultError(VaultError::Code::cancelled);
    }
    QFuture<LocatedImage> locating = QtConcurrent::run(locateImage, canonical, m_environment.bookmarks);
    const LocatedImage located = co_await locating;
    if (!self)
        throw VaultError(VaultError::Code::cancelled);
    // Again, against the list of now: the same image may have been added
    // while the tools ran.
    co_await requireNotRegistered(canonical, info.uuid);

    VaultRecord record;
    record.id = QUuid::createUuid();
    record.name = withoutExtension(imagePath);
    record.symbol = QStringLiteral("lock.shield");
    record.color = VaultColor::blue;
    record.imagePath = canonical;
    record.bookmark = located.bookmark;
    record.capacityBytes = *capacity;
    record.createdAt = nowInMilliseconds();
    record.encryptionUUID = info.uuid;
    const Vault vault = std::make_shared<VaultController>(record, m_environment.browser);
    m_vaults.append(vault);
    emit vaultsChanged();
    saveRegistry();
    co_await reconcile();
    co_return vault;
}

void VaultManager::requireRelinkable(const QPointer<VaultManager> &manager, const Vault &vault)
{
    if (!manager || !manager->m_vaults.contains(vault))
        throw VaultError(VaultError::Code::cancelled);
    if (manager->isOperationInProgress(vault) || manager->isTransferringImage(vault))
        throw VaultError(VaultError::Code::operationInProgress);
    const VaultState state = vault->state();
    if (state != VaultState::unavailable && state != VaultState::locked)
        throw VaultError(VaultError::Code::requiresLocked);
}

QCoro::Task<VaultManager::RelinkOutcome> VaultManager::relink(Vault vault, QString imagePath)
{
    const QPointer<VaultManager> self(this);
    // Whatever ran meanwhile (a reconciliation, an unlock, a removal) is
    // looked at again after every wait.
    requireRelinkable(self, vault);

    // 1. A vault image, not another vault's file.
    if (extensionOf(imagePath).toLower() != QLatin1String("asif"))
        throw VaultError::unsupportedImage(localized("Choose a vault image (.asif) file."));
    QFuture<QString> resolving = QtConcurrent::run(canonicalText, imagePath);
    const QString canonical = co_await resolving;
    requireRelinkable(self, vault);
    co_await requireNotRegistered(canonical, std::nullopt, vault.get());
    requireRelinkable(self, vault);

    // 2. Encrypted, and this vault's own image when both sides know their UUID.
    const std::shared_ptr<DiskImages> disk = m_disk;
    const DiskImages::EncryptionInfo info = co_await disk->encryptionInfo(canonical);
    requireRelinkable(self, vault);
    if (!info.encrypted)
        throw VaultError(VaultError::Code::notEncrypted);
    const std::optional<QString> known = vault->record().encryptionUUID;
    if (known && info.uuid && *known != *info.uuid)
        co_return RelinkOutcome::differentVault;
    co_await requireNotRegistered(canonical, info.uuid, vault.get());
    requireRelinkable(self, vault);

    // 3. Where it is and a bookmark of it.
    QFuture<LocatedImage> locating = QtConcurrent::run(locateImage, canonical, m_environment.bookmarks);
    const LocatedImage located = co_await locating;
    requireRelinkable(self, vault);

    // 4. The new image, saved; a reconciliation already listing the images
    // leaves the vault to the one below (the count moves with moveTo).
    VaultRecord record = vault->record();
    record.imagePath = located.canonicalPath;
    record.bookmark = located.bookmark;
    if (info.uuid)
        record.encryptionUUID = info.uuid;
    vault->setRecord(record);
    saveRegistry();
    vault->moveTo(vault->state());
    co_await reconcile();
    co_return RelinkOutcome::relinked;
}

// MARK: password, Touch ID and capacity

namespace {

// A delete that left the vault's item in the keyring, as reported; none when
// no item is left (deleted, or there was none).
std::optional<VaultError> keyringDeleteFailure(std::int32_t status)
{
    if (status == KeychainStatus::success || status == KeychainStatus::itemNotFound)
        return std::nullopt;
    qCWarning(vaultsLog) << "the keyring did not delete a vault's password, status" << status;
    return VaultError::keychain(localized("The vault’s saved password couldn’t be removed from your keyring."));
}

} // namespace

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

// MARK: moving, backing up, removing and deleting

namespace {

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
