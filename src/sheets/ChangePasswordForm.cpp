/*
 * Holds the state of the form for changing a vault's password: the current, new and confirmation
 * fields, a message for the first problem found, and a submit that hands both passwords to the
 * manager as SecretBytes.
 */
#include "ChangePasswordForm.h"

#include "model/Localized.h"
#include "model/PasswordRules.h"
#include "vaults/VaultManager.h"

ChangePasswordForm::ChangePasswordForm(VaultManager &manager, Vault vault, SheetActions actions, QObject *parent)
    : VaultSheetForm(manager, std::move(vault), std::move(actions), parent)
{
}

std::optional<QString> ChangePasswordForm::message() const
{
    // Empty fields produce no message, so nothing is flagged before the user types.
    if (!m_new.isEmpty())
        if (auto problem = validatePassword(m_new))
            return problem;
    if (!m_confirm.isEmpty() && m_confirm != m_new)
        return localized("The passwords don’t match.");
    return std::nullopt;
}

bool ChangePasswordForm::canSubmit() const
{
    // Requires a current password, a valid new one, a matching confirmation, and no operation
    // already running.
    return !m_current.isEmpty() && !validatePassword(m_new) && m_new == m_confirm && !isWorking();
}

void ChangePasswordForm::submit()
{
    if (!canSubmit())
        return;
    // Copied into SecretBytes before the text fields are cleared; the task captures only these
    // shared holders, never the text.
    const SecretPtr current = SecretBytes::make(m_current);
    const SecretPtr replacement = SecretBytes::make(m_new);
    m_current.clear();
    m_new.clear();
    m_confirm.clear();
    // The manager wipes both on every path.
    start([current, replacement](VaultManager &manager, Vault vault) {
        return manager.changePassword(std::move(vault), current, replacement);
    }, "changing a vault's password");
}
