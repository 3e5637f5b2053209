/*
 * Holds the state of one vault's settings sheet and carries out its actions through VaultManager.
 * Name, symbol and colour are kept in the form and written to the record by commit. Everything
 * else is read from the vault or the manager when asked, and their changes re-emit changed. Long
 * operations go through runWork, which sets m_working, starts a detached coroutine and ends in
 * endWork with an optional message and possibly finished. While m_working is set, controls() turns
 * off appearance, auto-lock, fingerprint and Done, and new work is refused.
 */
#include "VaultSettingsForm.h"

#include "FailureText.h"
#include "SheetsLogging.h"

#include "design/FolderChooser.h"
#include "model/IdleTimeout.h"
#include "model/Localized.h"
#include "model/UserText.h"
#include "platform/Workspace.h"
#include "vaults/VaultManager.h"

#include <QFileInfo>
#include <QUrl>

VaultSettingsForm::VaultSettingsForm(VaultManager &manager, Vault vault, Environment environment, QObject *parent)
    : QObject(parent)
    , m_manager(&manager)
    , m_vault(std::move(vault))
    , m_environment(std::move(environment))
{
    // The form starts from the record's current name, symbol and colour. Later record changes only
    // emit changed and do not reset these fields.
    const VaultRecord &record = m_vault->record();
    m_name = record.name;
    m_symbol = record.symbol;
    m_color = record.color;

    // Whatever changes the vault, the settings or the reader, the sheet shows it.
    VaultController *observed = m_vault.get();
    connect(observed, &VaultController::recordChanged, this, &VaultSettingsForm::changed);
    connect(observed, &VaultController::stateChanged, this, &VaultSettingsForm::changed);
    connect(observed, &VaultController::storageChanged, this, &VaultSettingsForm::changed);
    // defaultAutoLockTitle reads the settings and hasFingerprintSwitch reads touch ID
    // availability, so changes to either also emit changed.
    connect(&manager, &VaultManager::settingsChanged, this, &VaultSettingsForm::changed);
    connect(&manager, &VaultManager::touchIDAvailableChanged, this, &VaultSettingsForm::changed);
    // Connected just before, so any result of this refresh that arrives through
    // touchIDAvailableChanged reaches the sheet.
    manager.refreshTouchIDAvailability();
}

// Unlike symbol and colour, the name is only stored here; it reaches the record on the next
// commit.
void VaultSettingsForm::setName(const QString &name) { assign(m_name, name); }

void VaultSettingsForm::setSymbol(const QString &symbol)
{
    // Setting the same symbol again writes nothing and emits nothing; setColor behaves the same
    // way.
    if (m_symbol == symbol)
        return;
    m_symbol = symbol;
    commit();
    emit changed();
}

void VaultSettingsForm::setColor(VaultColor color)
{
    if (m_color == color)
        return;
    m_color = color;
    commit();
    emit changed();
}

void VaultSettingsForm::commit()
{
    if (!m_manager)
        return;
    // The field keeps what was typed; the record gets it without the white
    // space around it, and keeps its name when what is left cannot name it.
    const QString trimmed = m_name.trimmed();
    // A name typed as "  Work  " is saved as "Work". If isUsableName rejects the trimmed text,
    // only the symbol and colour are written.
    const bool usable = VaultManager::isUsableName(trimmed);
    const QString symbol = m_symbol;
    const VaultColor color = m_color;
    m_manager->updateRecord(m_vault, [&](VaultRecord &record) {
        if (usable)
            record.name = trimmed;
        record.symbol = symbol;
        record.color = color;
    });
}

AutoLockPreference VaultSettingsForm::autoLock() const
{
    return m_vault->record().autoLock;
}

void VaultSettingsForm::setAutoLock(AutoLockPreference preference)
{
    if (m_manager)
        m_manager->updateRecord(m_vault, [preference](VaultRecord &record) { record.autoLock = preference; });
}

QString VaultSettingsForm::defaultAutoLockTitle() const
{
    // Without a manager, the title names the default timeout of a fresh AppSettings.
    const IdleTimeout timeout = m_manager ? m_manager->settings().idleTimeout : AppSettings().idleTimeout;
    return localized("Default (%1)").arg(IdleTimeouts::displayName(timeout));
}

bool VaultSettingsForm::hasFingerprintSwitch() const
{
    // A switch that is already on stays shown even when touch ID is unavailable, so it can still
    // be turned off.
    return (m_manager && m_manager->touchIDAvailable()) || isFingerprintOn();
}

bool VaultSettingsForm::isFingerprintOn() const
{
    return m_vault->record().touchIDEnabled;
}

void VaultSettingsForm::setFingerprintOn(bool on)
{
    // Refused while work runs, and a request for the state already in the record does nothing.
    if (m_working || on == isFingerprintOn())
        return;
    if (on) {
        // The switch follows the record: it turns on when the sheet succeeds.
        openSubSheet(SubSheet::enableFingerprint);
        return;
    }
    // Turning it off runs as work, so the sheet shows the progress text and the other controls are
    // locked until it ends.
    runWork(localized("Turning off fingerprint unlock…"),
            [](VaultManager &manager, Vault vault) -> QCoro::Task<Outcome> {
                co_await manager.setTouchID(std::move(vault), false, nullptr);
                co_return Outcome{};
            },
            "turning off fingerprint unlock");
}

void VaultSettingsForm::openSubSheet(SubSheet sheet)
{
    if (m_working)
        return;
    // Only one sub-sheet is active at a time; opening another replaces the one recorded.
    assign(m_activeSheet, std::optional<SubSheet>(sheet));
}

void VaultSettingsForm::subSheetClosed()
{
    assign(m_activeSheet, std::optional<SubSheet>());
}

VaultSettingsForm::Controls VaultSettingsForm::controls() const
{
    // A Controls made in this branch sets only these four fields.
    if (m_working) {
        Controls none;
        none.appearance = none.autoLock = none.fingerprint = none.done = false;
        return none;
    }
    const VaultState state = m_vault->state();
    const bool locked = state == VaultState::locked;
    const bool busy = VaultStates::isBusy(state);
    Controls controls;
    // A locked vault can be grown, moved, backed up and deleted. An unlocked one can do none of
    // these and cannot be removed either. An unavailable vault can be deleted but not shown in the
    // file manager.
    controls.changePassword = !busy;
    controls.increaseCapacity = locked;
    controls.move = locked;
    controls.backUp = locked;
    // While it is created the image does not have its name yet.
    controls.showInFileManager = state != VaultState::unavailable && state != VaultState::creating;
    controls.remove = state != VaultState::unlocked && !busy;
    controls.deleteVault = locked || state == VaultState::unavailable;
    return controls;
}

QString VaultSettingsForm::storageFooter() const
{
    // The image does not give space back (nothing punches holes for the
    // blocks a volume frees), so the text promises no shrinking at all.
    if (m_vault->state() == VaultState::locked)
        return localized("Image size on disk is the space the encrypted file actually takes. It doesn’t shrink "
                         "when you delete files.");
    return localized("Lock the vault to increase its capacity, move it, or back it up.");
}

StorageFigures VaultSettingsForm::storageFigures() const
{
    return StorageFigures::of(m_vault->record(), m_vault->storage());
}

void VaultSettingsForm::showInFileManager()
{
    // The action checks controls() again, so a press while work runs, or in the wrong state, does
    // nothing.
    if (!controls().showInFileManager)
        return;
    // An injected workspace is used when there is one, else the system's.
    Workspace &workspace = m_environment.workspace ? *m_environment.workspace : Workspace::system();
    workspace.activateFileViewerSelectingURLs({QUrl::fromLocalFile(m_vault->record().imagePath)});
}

void VaultSettingsForm::move()
{
    // false picks the move branch of transferImage; backUp passes true.
    if (controls().move)
        startDetached(chooseThenWork(localized("Move Here"), false), sheetsLog(), "moving a disk image");
}

void VaultSettingsForm::backUp()
{
    if (controls().backUp)
        startDetached(chooseThenWork(localized("Back Up Here"), true), sheetsLog(), "backing up a disk image");
}

QCoro::Task<> VaultSettingsForm::chooseThenWork(QString prompt, bool backUp)
{
    // The form may be deleted while the folder dialog is open. self then turns null and the work
    // is skipped.
    const QPointer<VaultSettingsForm> self(this);
    if (!m_environment.chooser)
        co_return;
    // 1. The folder; none chosen, nothing happens.
    const std::optional<QUrl> chosen = co_await m_environment.chooser->chooseFolder(std::nullopt, prompt);
    if (!self || !chosen)
        co_return;

    // 2. The work.
    self->transferImage(chosen->toLocalFile(), backUp);
}

// Not in the coroutine above: g++ 12 may destroy the captures of a lambda
// made inside a coroutine body twice.
void VaultSettingsForm::transferImage(const QString &folder, bool backUp)
{
    if (backUp) {
        runWork(localized("Backing up…"),
                [folder](VaultManager &manager, Vault vault) -> QCoro::Task<Outcome> {
                    const QString copy = co_await manager.copyImage(std::move(vault), folder);
                    // The message names the copy's file name as copyImage returns it. The second
                    // field, false, leaves the sheet open, unlike remove and delete.
                    co_return Outcome{localized("Backed up as “%1”.").arg(isolatedUserText(QFileInfo(copy).fileName())), false};
                },
                "backing up a disk image");
    } else {
        runWork(localized("Moving disk image…"),
                [folder](VaultManager &manager, Vault vault) -> QCoro::Task<Outcome> {
                    co_await manager.moveImage(std::move(vault), folder);
                    co_return Outcome{localized("Disk image moved."), false};
                },
                "moving a disk image");
    }
}

// Confirmed in a dialog: the vault may have changed meanwhile, and the
// manager's refusal then reaches the alert.
void VaultSettingsForm::remove()
{
    runWork(localized("Removing…"),
            [](VaultManager &manager, Vault vault) -> QCoro::Task<Outcome> {
                co_await manager.remove(std::move(vault));
                co_return Outcome{std::nullopt, true};
            },
            "removing a vault");
}

void VaultSettingsForm::deleteVault()
{
    // Like remove, this skips the controls() check. Its outcome has no message and closes the
    // sheet, so endWork emits finished.
    runWork(localized("Deleting…"),
            [](VaultManager &manager, Vault vault) -> QCoro::Task<Outcome> {
                co_await manager.deleteVault(std::move(vault));
                co_return Outcome{std::nullopt, true};
            },
            "deleting a vault");
}

void VaultSettingsForm::runWork(const QString &progress, Operation operation, const char *context)
{
    // One operation at a time: a request made while working, or with no manager, is dropped.
    if (m_working || !m_manager)
        return;
    // m_working holds the progress text, so whether it is set is the busy flag and its value is
    // what the sheet shows.
    m_working = progress;
    // The previous outcome's message is cleared when the new work starts.
    m_message.reset();
    emit changed();
    // The form is passed as a QPointer, so the coroutine can tell whether the form was deleted
    // while it waited.
    startDetached(work(QPointer<VaultSettingsForm>(this), m_manager, m_vault, std::move(operation),
                       m_environment.actions),
                  sheetsLog(), context);
}

QCoro::Task<> VaultSettingsForm::work(QPointer<VaultSettingsForm> self, QPointer<VaultManager> manager, Vault vault,
                                      Operation operation, SheetActions actions)
{
    // Stays empty on failure, so endWork leaves m_message cleared and never emits finished.
    std::optional<Outcome> outcome;
    try {
        outcome = co_await operation(*manager, vault);
    } catch (...) {
        // The alert, whether or not the sheet is still there.
        actions.showAlert(failureText(std::current_exception()));
    }
    // Only a form that still exists is told; the alert above went out either way.
    if (self)
        self->endWork(outcome);
}

void VaultSettingsForm::endWork(const std::optional<Outcome> &outcome)
{
    // The busy state is cleared before changed, so the sheet redraws with its controls enabled
    // again.
    m_working.reset();
    if (outcome)
        m_message = outcome->message;
    emit changed();
    // finished comes after changed, so the final state is signalled before the sheet closes.
    if (outcome && outcome->closes)
        emit finished();
}
