/*
 * Turns on fingerprint unlock by handing the typed password to the vault manager as a secret.
 */
#include "EnableFingerprintForm.h"

#include "vaults/VaultManager.h"

EnableFingerprintForm::EnableFingerprintForm(VaultManager &manager, Vault vault, SheetActions actions, QObject *parent)
    : VaultSheetForm(manager, std::move(vault), std::move(actions), parent)
{
}

void EnableFingerprintForm::submit()
{
    if (!canSubmit())
        return;
    // The typed text is cleared at once, so from here on only the secret holds the password.
    const SecretPtr secret = SecretBytes::make(m_password);
    m_password.clear();
    // The manager wipes it on every path.
    start([secret](VaultManager &manager, Vault vault) { return manager.setTouchID(std::move(vault), true, secret); },
          "turning on fingerprint unlock");
}
