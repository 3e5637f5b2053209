/*
 * Runs one vault operation for a sheet and routes its outcome: start marks the form working and
 * detaches run, which sees the form only through a QPointer, then reports success through
 * finished, a failure into the form's error, or once dismissed to the application alert.
 */
#include "VaultSheetForm.h"

#include "FailureText.h"
#include "SheetsLogging.h"

#include "vaults/VaultManager.h"

VaultSheetForm::VaultSheetForm(VaultManager &manager, Vault vault, SheetActions actions, QObject *parent)
    : QObject(parent)
    , m_manager(&manager)
    , m_vault(std::move(vault))
    , m_actions(std::move(actions))
{
}

void VaultSheetForm::dismiss()
{
    m_dismissed = true;
}

void VaultSheetForm::start(Operation operation, const char *context)
{
    m_working = true;
    emit changed();
    // run is static and takes its own copies of the vault and actions, so the coroutine can
    // outlive the form.
    startDetached(run(QPointer<VaultSheetForm>(this), m_manager, m_vault, std::move(operation), m_actions),
                  sheetsLog(), context);
}

QCoro::Task<> VaultSheetForm::run(QPointer<VaultSheetForm> self, QPointer<VaultManager> manager, Vault vault,
                                  Operation operation, SheetActions actions)
{
    if (!manager)
        co_return;
    std::exception_ptr failure;
    try {
        co_await operation(*manager, vault);
    } catch (...) {
        failure = std::current_exception();
    }
    // Read only after the await, since the sheet may have been dismissed or destroyed meanwhile.
    const bool shown = self && !self->m_dismissed;
    if (failure && !shown) {
        actions.showAlert(failureText(failure));
        co_return;
    }
    if (!shown)
        co_return;
    if (!failure)
        emit self->finished();
    // The sheet may have gone with its dismissal.
    if (self)
        self->end(failure ? std::optional<QString>(failureText(failure)) : std::nullopt);
}

void VaultSheetForm::end(std::optional<QString> failure)
{
    m_working = false;
    if (failure)
        m_error = std::move(failure);
    emit changed();
}
