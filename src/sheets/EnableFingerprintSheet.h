#pragma once

#include "SheetDialog.h"

#include "EnableFingerprintForm.h"

class PasswordField;
class SheetHeader;

// The "Unlock with Fingerprint" sheet, 440 by 330, over an
// EnableFingerprintForm it owns. It can be left while the request runs; the
// request then completes in the background and a failure goes to the
// application alert.
class EnableFingerprintSheet : public SheetDialog
{
    Q_OBJECT

public:
    EnableFingerprintSheet(VaultManager &manager, EnableFingerprintForm::Vault vault, SheetActions actions,
                           QWidget *parent = nullptr);

    EnableFingerprintForm *form() const { return m_form; }
    PasswordField *passwordField() const { return m_password; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    EnableFingerprintForm *m_form;
    SheetHeader *m_header;
    PasswordField *m_password;
};
