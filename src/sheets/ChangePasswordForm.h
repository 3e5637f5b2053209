#pragma once

#include "VaultSheetForm.h"

// The "Change Password" sheet without widgets: the current password and the
// new one twice; the vault manager re-keys the image.
class ChangePasswordForm : public VaultSheetForm
{
    Q_OBJECT

public:
    ChangePasswordForm(VaultManager &manager, Vault vault, SheetActions actions, QObject *parent = nullptr);

    QString current() const { return m_current; }
    void setCurrent(const QString &text) { assignTyped(m_current, text); }
    QString newPassword() const { return m_new; }
    void setNewPassword(const QString &text) { assignTyped(m_new, text); }
    QString confirmation() const { return m_confirm; }
    void setConfirmation(const QString &text) { assignTyped(m_confirm, text); }

    // The one message under the fields: the new password's problem first,
    // then a confirmation that differs (also while the new one is empty).
    std::optional<QString> message() const;
    bool canSubmit() const;
    // Starts the change when canSubmit(); returns at once.
    void submit();

private:
    QString m_current;
    QString m_new;
    QString m_confirm;
};
