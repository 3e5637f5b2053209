#pragma once

#include "StorageInfo.h"

#include "browser/FileBrowserManager.h"
#include "model/AppSettings.h"
#include "model/VaultError.h"
#include "model/VaultRecord.h"
#include "model/VaultState.h"
#include "services/MountedImage.h"

#include <QObject>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

// One registered vault as the views see it: its record, state, attached
// image, last error, storage figures and, while its volume is mounted, the
// browser of its files. Confined to the main thread; always owned through a
// shared pointer, so that an operation can hold it while the vault is removed.
//
// `generation` lets a reconciliation notice that an operation touched the
// vault while it listed the attached images: every state change an operation
// makes goes through moveTo(), which counts it.
class VaultController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(VaultRecord record READ record NOTIFY recordChanged)
    Q_PROPERTY(VaultState state READ state NOTIFY stateChanged)
    Q_PROPERTY(std::optional<MountedImage> mounted READ mounted NOTIFY mountedChanged)
    Q_PROPERTY(std::optional<VaultError> lastError READ lastError WRITE setLastError NOTIFY lastErrorChanged)
    Q_PROPERTY(std::optional<StorageInfo> storage READ storage NOTIFY storageChanged)
    Q_PROPERTY(std::shared_ptr<FileBrowserManager> browser READ browser NOTIFY browserChanged)

public:
    // Locked, with nothing mounted, no error, no figures and no browser. The
    // browsers it makes get `browserEnvironment`.
    explicit VaultController(const VaultRecord &record,
                             FileBrowserManager::Environment browserEnvironment = FileBrowserManager::Environment());
    ~VaultController() override;

    QUuid id() const { return m_id; }
    const VaultRecord &record() const { return m_record; }
    VaultState state() const { return m_state; }
    const std::optional<MountedImage> &mounted() const { return m_mounted; }
    const std::optional<VaultError> &lastError() const { return m_lastError; }
    const std::optional<StorageInfo> &storage() const { return m_storage; }
    const std::shared_ptr<FileBrowserManager> &browser() const { return m_browser; }
    qint64 generation() const { return m_generation; }

    // Sets the state and counts the change in `generation` in one step, also
    // when the state stays the same; observers hear of it after both.
    void moveTo(VaultState state);

    // Observers hear of a record that differs.
    void setRecord(const VaultRecord &record);
    // A change in place: observers always hear of it.
    void updateRecord(const std::function<void(VaultRecord &)> &change);
    void setLastError(const std::optional<VaultError> &error);
    void setStorage(const std::optional<StorageInfo> &storage);
    // Observers always hear of it, also of the same browser again.
    void setBrowser(std::shared_ptr<FileBrowserManager> browser);

    // Stores the attached image and keeps the browser in step: none without a
    // mount point, the same one while the mount point stays, a new one (from
    // the settings' view mode and previews) when it moved. A browser that goes
    // is ended at once.
    void setMounted(const std::optional<MountedImage> &image, const AppSettings &settings);

signals:
    void recordChanged();
    void stateChanged();
    void mountedChanged();
    void lastErrorChanged();
    void storageChanged();
    void browserChanged();

private:
    const QUuid m_id;
    VaultRecord m_record;
    VaultState m_state = VaultState::locked;
    std::optional<MountedImage> m_mounted;
    std::optional<VaultError> m_lastError;
    std::optional<StorageInfo> m_storage;
    std::shared_ptr<FileBrowserManager> m_browser;
    qint64 m_generation = 0;
    const FileBrowserManager::Environment m_browserEnvironment;
};
