/*
 * Holds one vault's view state and tells observers of each change through a signal. Most setters
 * stay silent when the new value equals the old one. setMounted() also keeps the file browser in
 * step with the mount point, closing the old browser before it replaces or drops it.
 */
#include "VaultController.h"

#include <QUrl>

VaultController::VaultController(const VaultRecord &record, FileBrowserManager::Environment browserEnvironment)
    : m_id(record.id)
    , m_record(record)
    , m_browserEnvironment(std::move(browserEnvironment))
{
}

VaultController::~VaultController() = default;

void VaultController::moveTo(VaultState state)
{
    const bool changed = m_state != state;
    m_state = state;
    // Counted even when the state is unchanged. For example, a reconciliation that saw generation
    // 3 finds 4 after an operation re-entered the same state.
    ++m_generation;
    if (changed)
        emit stateChanged();
}

void VaultController::setRecord(const VaultRecord &record)
{
    const bool changed = m_record != record;
    m_record = record;
    if (changed)
        emit recordChanged();
}

void VaultController::updateRecord(const std::function<void(VaultRecord &)> &change)
{
    change(m_record);
    emit recordChanged();
}

void VaultController::setLastError(const std::optional<VaultError> &error)
{
    const bool changed = m_lastError != error;
    m_lastError = error;
    if (changed)
        emit lastErrorChanged();
}

void VaultController::setStorage(const std::optional<StorageInfo> &storage)
{
    const bool changed = m_storage != storage;
    m_storage = storage;
    if (changed)
        emit storageChanged();
}

void VaultController::setBrowser(std::shared_ptr<FileBrowserManager> browser)
{
    m_browser = std::move(browser);
    emit browserChanged();
}

void VaultController::setMounted(const std::optional<MountedImage> &image, const AppSettings &settings)
{
    const bool changed = m_mounted != image;
    m_mounted = image;
    if (changed)
        emit mountedChanged();

    // With no image or no mount point, the browser is closed and cleared; setBrowser emits
    // browserChanged even when there was none.
    if (!image || !image->mountPoint) {
        if (m_browser)
            m_browser->closeNow();
        setBrowser(nullptr);
        return;
    }

    const QUrl mountURL = QUrl::fromLocalFile(*image->mountPoint);
    // Only URL paths are compared. A browser already rooted at the mount point is kept as it is,
    // and no browserChanged is emitted.
    if (m_browser && m_browser->root().path() == mountURL.path())
        return;

    if (m_browser)
        m_browser->closeNow();
    setBrowser(FileBrowserManager::create(mountURL, settings.defaultViewMode, settings.previewsEnabled,
                                          m_browserEnvironment));
}
