#pragma once

#include "CreateVaultRequest.h"
#include "StorageProbe.h"
#include "VaultController.h"

#include "browser/FileBrowserManager.h"
#include "model/AppSettings.h"
#include "platform/ApplicationActivity.h"
#include "platform/Biometry.h"
#include "platform/Bookmarks.h"
#include "platform/Clock.h"
#include "services/DiskImages.h"
#include "services/DiskMonitor.h"
#include "services/KeychainService.h"
#include "services/SecretBytes.h"
#include "services/VaultRepository.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QThreadPool>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

// The one owner of the registered vaults, the settings and the loaded flag;
// every vault operation is one of its methods. Confined to the main thread,
// which it never blocks: the operations give the thread up while they await a
// service or a file-system call on a worker, and between those awaits other operations and reconciliations may run. They stay
// out of each other's way through the busy states and each vault's generation.
//
// Operations hold the vaults they work on (shared pointers) and the manager
// weakly: after every await they stop when the manager has gone.
class VaultManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<std::shared_ptr<VaultController>> vaults READ vaults NOTIFY vaultsChanged)
    Q_PROPERTY(AppSettings settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(bool isLoaded READ isLoaded NOTIFY isLoadedChanged)
    Q_PROPERTY(QString saveError READ saveError NOTIFY saveErrorChanged)
    Q_PROPERTY(bool touchIDAvailable READ touchIDAvailable NOTIFY touchIDAvailableChanged)
    Q_PROPERTY(bool idleLockingAvailable READ idleLockingAvailable NOTIFY idleLockingAvailableChanged)

public:
    using Vault = std::shared_ptr<VaultController>;

    // What touches the system besides the repository and the disk images.
    // Much of it is called on worker threads, and may still be after the
    // manager has gone: it must be safe there and outlive those calls.
    struct Environment {
        // None: a keychain service on the session's keychain and fingerprint reader.
        std::optional<KeychainService> keychain;
        // Asked whether Touch ID can be used, always off the main thread.
        // None: the system's reader.
        Biometry *biometry = nullptr;
        // When to read the Touch ID availability again. None: the
        // application's own state.
        std::shared_ptr<ApplicationActivity> activation;
        Bookmarks *bookmarks = &Bookmarks::system();
        // Counts through sleep: the reconciliation delay and the wait of lock all.
        Clock *clock = &Clock::system();
        // Every browser a vault opens gets this; its clock runs the grace of a lock.
        FileBrowserManager::Environment browser;
        // None: the mount table. Called on worker threads.
        std::function<bool(const QString &path)> isMountPoint;
        StorageProbe storage;
        // Tests: called off the main thread with each written copy of an
        // image, before it is checked against the original.
        std::function<void(const QString &copy)> imageCopyWritten;
        // Tests: called off the main thread with the old image of a move just
        // before it is removed.
        std::function<void(const QString &source)> imageSourceRemoving;
    };

    static constexpr std::chrono::milliseconds reconcileDelay{150};
    // What a lock gives the browser's running file operations.
    static constexpr std::chrono::seconds lockGrace{3};
    // How long lock all waits for vaults that are unlocking or locking to settle.
    static constexpr std::chrono::seconds lockAllSettleLimit{30};
    static constexpr std::chrono::milliseconds lockAllPollInterval{100};

    // What a new image's file name keeps of the vault's name: user-perceived
    // characters, and UTF-8 bytes so that the name with its ".asif", and a
    // backup's " N" (a space and up to nine digits) before it, fit in a file
    // name. Temporary names of images hold a UUID, never the vault's name.
    static constexpr int imageNameCharacterLimit = 200;
    static constexpr int imageBackupSuffixBytes = 10;
    static constexpr int imageNameByteLimit = 255 - imageBackupSuffixBytes - 5;
    static constexpr int volumeNameCharacterLimit = 60;

    static constexpr QLatin1String mountsFolderName{"Mounts"};
    static constexpr QLatin1String markerFileName{".metadata_never_index"};

    // Start nothing and touch nothing on disk. The first works on the system.
    VaultManager(VaultRepository repository, std::shared_ptr<DiskImages> disk, QObject *parent = nullptr);
    VaultManager(VaultRepository repository, std::shared_ptr<DiskImages> disk, Environment environment,
                 QObject *parent = nullptr);
    ~VaultManager() override;

    // Observable state.
    QList<Vault> vaults() const { return m_vaults; }
    const AppSettings &settings() const { return m_settings; }
    // Observers hear of settings that differ, and only then are they saved.
    void setSettings(const AppSettings &settings);
    // A change of fields in place: observers always hear of it; the file is
    // written when a field really changed.
    void updateSettings(const std::function<void(AppSettings &)> &change);
    bool isLoaded() const { return m_isLoaded; }
    // Why the registry or, when the registry was saved, the settings could
    // not be written at the last attempt; empty once each was written again.
    // What is in memory then differs from what the next start will read.
    QString saveError() const;
    // Whether Touch ID can be offered, as last read: screens ask it on every
    // redraw, so it never asks the reader (false until a first reading).
    bool touchIDAvailable() const { return m_touchIDAvailable; }
    // Starts a reading off the main thread; a request while one runs gets
    // one more reading after it, not one each. Loading reads once and again
    // whenever the application becomes active.
    void refreshTouchIDAvailability();

    // Whether the session's idle time can be read, so that vaults lock on
    // idle time; as the automatic locking last found (true until then).
    bool idleLockingAvailable() const { return m_idleLockingAvailable; }
    void setIdleLockingAvailable(bool available);

    const VaultRepository &repository() const { return m_repository; }
    const std::shared_ptr<DiskImages> &disk() const { return m_disk; }
    const KeychainService &keychain() const { return m_keychain; }
    DiskMonitor *diskMonitor() const { return m_diskMonitor.get(); }
    void setDiskMonitor(std::unique_ptr<DiskMonitor> monitor);

    // Where loading moved files it could not read, so that they are never
    // written over; the user can restore them.
    QStringList setAsideFiles() const { return m_setAsideFiles; }

    // Unlocked, unlocking or locking: a volume is or may be mounted. A vault
    // whose image is being moved or backed up shows locking, yet nothing of
    // it is mounted: it counts as locked.
    bool hasUnlockedVaults() const;
    Vault vault(const std::optional<QUuid> &id) const;
    // Changes the vault's record in place and saves the registry.
    void updateRecord(const Vault &vault, const std::function<void(VaultRecord &)> &change);
    // Every vault with this id leaves the list, in one change.
    void removeVault(const QUuid &id);
    // Both write nothing before loading and throw nothing; a write that fails
    // becomes saveError until the file is written again. The registry never
    // holds a vault still being created.
    void saveRegistry();
    void saveSettings();
    // Blocks until every save asked for is written and its outcome is in
    // saveError: at exit, and for tests that read the files.
    void waitForSaves();

    // Loading: the settings, the registry (records' bookmarks resolved), the
    // registry written back, and a first reconciliation. Runs once.
    QCoro::Task<> load();
    // Looks at the file system: not for the main thread (loading resolves on a worker).
    VaultRecord resolveBookmark(VaultRecord record) const;

    // Reconciliation with the attached images.
    QCoro::Task<> reconcile();
    // A reconciliation reconcileDelay from now, in place of one still waiting.
    void scheduleReconcile();
    // For the disk monitor: may be called on any thread; holds the manager weakly.
    DiskMonitor::Handler diskChangeHandler();
    static bool imageMatches(const MountedImage &image, const QString &imagePath);
    // Removes the vault's mount folder unless a volume is mounted there.
    QCoro::Task<> cleanupMountPoint(QUuid id);
    QCoro::Task<> prepareVolume(Vault vault);
    QCoro::Task<> refreshStorage(Vault vault);

    // Unlocking; neither throws: the outcome is the vault's state and lastError.
    // The password is wiped on every way out.
    QCoro::Task<> unlock(Vault vault, SecretPtr password);
    QCoro::Task<> unlockWithTouchID(Vault vault);
    QCoro::Task<bool> verifyImageIdentity(Vault vault);
    // The vault's mount folder, made or reused when empty. Throws.
    QCoro::Task<QString> prepareMountPoint(QUuid id);
    QString mountFolder(const QUuid &id) const;

    // Locking. lock() answers whether the vault is locked at the end; lockAll()
    // the vaults that stayed unlocked (or never settled), in list order. A
    // vault whose image is being moved or backed up is locked for both.
    QCoro::Task<bool> lock(Vault vault);
    QCoro::Task<QList<Vault>> lockAll();

    // Creating and adding vaults. Both throw their failure.
    struct Creation {
        Vault vault;
        // Why the password could not be kept for Touch ID. Also the vault's
        // lastError, which the unlock that follows a creation clears: the
        // create sheet shows it from here.
        std::optional<VaultError> touchIDError;
    };
    // The caller keeps the password (and wipes it).
    QCoro::Task<Creation> create(CreateVaultRequest request, SecretPtr password);
    QCoro::Task<Vault> addExisting(QString imagePath);
    // Points a vault at its image again (a vault whose image was moved),
    // with the checks of adding one: a vault image that is encrypted and not
    // another vault's. The new path, the image's encryption UUID and a new
    // bookmark are saved, then the vault is reconciled. The change is made
    // only while the vault is unavailable or locked with no operation under
    // way, at the end as at the start: one that a reconciliation unlocked
    // meanwhile keeps the image it has mounted. Throws its failure.
    enum class RelinkOutcome { relinked, differentVault };
    QCoro::Task<RelinkOutcome> relink(Vault vault, QString imagePath);
    static QString imageFileName(const QString &vaultName);
    // Whether `name`, trimmed, can name a vault: not empty, and free of line
    // and paragraph separators and other control characters, which would
    // break the one line that shows it.
    static bool isUsableName(const QString &name);
    static QString volumeName(const QString &trimmedName);

    // Secrets and size. Each throws its failure and wipes every password it
    // is given on every way out. While their tools run the vault counts as
    // having an operation in progress (below).
    QCoro::Task<> changePassword(Vault vault, SecretPtr current, SecretPtr replacement);
    // Turning off throws only when the keyring kept the password; the record
    // then still says on. Removing and deleting a vault whose record says on
    // likewise fail, and the vault stays, when the keyring kept it. A password
    // change whose fallback cannot delete the old password from the keyring
    // succeeds, with Touch ID still on and the failure as the vault's lastError.
    QCoro::Task<> setTouchID(Vault vault, bool enabled, SecretPtr password);
    QCoro::Task<> increaseCapacity(Vault vault, qint64 newCapacity, SecretPtr password);

    // The image as a file: only while the vault is locked.
    QCoro::Task<> moveImage(Vault vault, QString destinationFolder);
    // The path of the backup.
    QCoro::Task<QString> copyImage(Vault vault, QString destinationFolder);
    // Off the main thread; uses no vault state.
    QCoro::Task<> transferImage(QString source, QString destination, bool move);
    // A vault in the error state has its image detached first: once out of
    // the list, nothing would ever detach it. When that fails, the vault
    // stays, back in the error state with the failure as its lastError, and
    // the failure is thrown.
    QCoro::Task<> remove(Vault vault);
    // The image to the Trash, then remove().
    QCoro::Task<> deleteVault(Vault vault);

    // An operation that runs tools on the vault's image without changing its
    // state (a password change, turning Touch ID on, a capacity increase) or
    // that takes it out of the list (remove, delete) is under way: unlocking,
    // moving, backing up and a second such operation keep off the image.
    bool isOperationInProgress(const Vault &vault) const { return m_operations.contains(vault.get()); }
    // Its image is being moved or backed up (its state shows locking).
    bool isTransferringImage(const Vault &vault) const { return m_transfers.contains(vault.get()); }

signals:
    void vaultsChanged();
    void settingsChanged();
    void isLoadedChanged();
    void saveErrorChanged();
    void touchIDAvailableChanged();
    void idleLockingAvailableChanged();
    // An unlock found the vault's volume not closed properly (its server
    // ended before it could close it) and the attach repaired it, once for
    // each such unlock. `recoveredItems`: the repair put items it could not
    // place into the folder "lost+found" at the vault's root.
    void volumeRepaired(Vault vault, bool recoveredItems);

private:
    // Puts a vault into one of the manager's sets while it lives.
    class OperationMark
    {
    public:
        OperationMark(QPointer<VaultManager> manager, Vault vault,
                      QSet<const VaultController *> VaultManager::*set = &VaultManager::m_operations);
        ~OperationMark();
        OperationMark(const OperationMark &) = delete;
        OperationMark &operator=(const OperationMark &) = delete;

    private:
        QPointer<VaultManager> m_manager;
        Vault m_vault;
        QSet<const VaultController *> VaultManager::*m_set;
    };
    // Throws operationInProgress when the vault is marked already.
    std::unique_ptr<OperationMark> markOperation(const Vault &vault);
    // `except`: the vault the image is being checked for, which may hold it already.
    QCoro::Task<> requireNotRegistered(QString canonicalPath, std::optional<QString> encryptionUUID,
                                       const VaultController *except = nullptr);
    // Where folders that may hold temporary images are noted (TemporaryImages).
    QString temporaryNotesFolder() const;
    // The registry's records as saveRegistry() writes them.
    VaultRepository::RegistryFile registrySnapshot() const;
    // Writes the registry behind the saves under way and answers whether it
    // reached the disk (a save also follows as usual).
    QCoro::Task<bool> writeRegistryNow();
    // Throws unless the manager lives and the vault may take a new image now.
    static void requireRelinkable(const QPointer<VaultManager> &manager, const Vault &vault);
    QCoro::Task<> removeMarked(Vault vault);
    // Detaches the image of a vault in the error state: locked afterwards, or
    // back in the error state with the failure as lastError, and throws it.
    QCoro::Task<> detachUnmounted(Vault vault);
    // Counts the vault as locked while its image is moved or copied.
    std::unique_ptr<OperationMark> markTransfer(const Vault &vault);
    Biometry &biometry() const;
    QCoro::Task<> readTouchIDAvailability();
    void setTouchIDAvailable(bool available);

    void setIsLoaded(bool loaded);
    bool mountedAt(const QString &path) const;
    // Records the outcome of a save of one file (none: written).
    void setSaveFailure(std::optional<QString> &failure, std::optional<QString> value);
    QCoro::Task<> reconcileVault(Vault vault, QList<MountedImage> images);
    void failUnlock(const Vault &vault, std::exception_ptr failure);
    // The record takes the capacity the image has now.
    QCoro::Task<> readCapacity(Vault vault);

    VaultRepository m_repository;
    std::shared_ptr<DiskImages> m_disk;
    KeychainService m_keychain;
    Environment m_environment;

    QList<Vault> m_vaults;
    AppSettings m_settings;
    bool m_isLoaded = false;
    bool m_loadStarted = false;
    // Why saves leave a file alone: the unreadable file could not be moved aside.
    std::optional<QString> m_registryHeldBack;
    std::optional<QString> m_settingsHeldBack;
    std::optional<QString> m_registrySaveFailure;
    std::optional<QString> m_settingsSaveFailure;
    // The save being written on a worker, and the latest snapshots waiting.
    enum class SaveTarget { registry, settings };
    std::optional<SaveTarget> m_saveInFlight;
    QFuture<std::exception_ptr> m_saveWriting;
    QThreadPool m_saveThread;
    quint64 m_saveSerial = 0;
    std::optional<VaultRepository::RegistryFile> m_registryToWrite;
    std::optional<AppSettings> m_settingsToWrite;
    void writeNextSave();
    void finishSave();
    QStringList m_setAsideFiles;

    std::unique_ptr<DiskMonitor> m_diskMonitor;
    // Stops the reconciliation request still waiting.
    std::optional<std::stop_source> m_reconcileRequest;
    QSet<const VaultController *> m_operations;
    QSet<const VaultController *> m_transfers;
    // The latest storage reading started for each vault.
    QHash<const VaultController *, quint64> m_storageReadings;
    // The storage readings of each vault's volume under way: a lock waits
    // for them (a reading holds the volume while it asks).
    QHash<const VaultController *, QList<QFuture<void>>> m_volumeReadings;
    bool m_touchIDAvailable = false;
    bool m_idleLockingAvailable = true;
    bool m_touchIDReading = false;
    bool m_touchIDReadWanted = false;
};
