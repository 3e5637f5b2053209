// Loading the registry and the settings at start, with the bookmarks of the
// images resolved against the file system.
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
