// Reconciling the registered vaults with the images the system has attached:
// mount folders, volume preparation and storage figures.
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

namespace {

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

} // namespace

namespace VaultManagerInternals {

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
        // A listing that fails counts as empty. What lies there was written
        // below a lost mount: the user must find it.
        const QStringList entries =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        if (!entries.isEmpty()) {
            // Below a lost mount the folder is left read-only, so only root's
            // programs wrote there; it is the user's own folder, and made
            // writable again so that the user can do what the text says.
            if (info.st_uid == ::geteuid() && !(info.st_mode & S_IWUSR))
                ::chmod(native.constData(), (info.st_mode & 07777) | S_IRWXU);
            const QString shown = isolatedUserText(FileUtilities::displayText(folder));
            if (::access(native.constData(), W_OK | X_OK) != 0)
                throw VaultError::commandFailed(
                    localized("The vault’s mount location “%1” isn’t empty, and your account can’t change it. Ask an "
                              "administrator to move the items in it elsewhere, then try again.")
                        .arg(shown));
            throw VaultError::commandFailed(
                localized("The vault’s mount location “%1” isn’t empty. Move the items in it elsewhere, then try again.")
                    .arg(shown));
        }
        return folder;
    }
    if (::mkdir(native.constData(), 0700) != 0)
        throw SystemError(errno);
    return folder;
}

} // namespace VaultManagerInternals

namespace {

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
    if (mountPoint) {
        QList<QFuture<void>> &readings = m_volumeReadings[vault.get()];
        readings.removeIf([](const QFuture<void> &each) { return each.isFinished(); });
        readings.append(QFuture<void>(reading));
    }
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
