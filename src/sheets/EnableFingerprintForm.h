#pragma once

#include "VaultSheetForm.h"

// The "Unlock with Fingerprint" sheet without widgets: the vault's password,
// which the vault manager checks and keeps in the keyring.
class EnableFingerprintForm : public VaultSheetForm
{
    Q_OBJECT

public:
    EnableFingerprintForm(VaultManager &manager, Vault vault, SheetActions actions, QObject *parent = nullptr);

    QString password() const { return m_password; }
    void setPassword(const QString &text) { assignTyped(m_password, text); }

    bool canSubmit() const { return !m_password.isEmpty() && !isWorking(); }
    // Starts turning fingerprint unlock on when canSubmit(); returns at once.
    void submit();

private:
    QString m_password;
};
