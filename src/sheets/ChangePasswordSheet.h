#pragma once

#include "SheetDialog.h"

#include "ChangePasswordForm.h"

class MessageLine;
class PasswordField;
class PasswordStrengthMeter;
class SheetHeader;

// The "Change Password" sheet, 460 by 480, over a ChangePasswordForm it
// owns. It can be left while the change runs; the change then completes in
// the background and a failure goes to the application alert.
class ChangePasswordSheet : public SheetDialog
{
    Q_OBJECT

public:
    ChangePasswordSheet(VaultManager &manager, ChangePasswordForm::Vault vault, SheetActions actions,
                        QWidget *parent = nullptr);

    ChangePasswordForm *form() const { return m_form; }
    PasswordField *currentField() const { return m_current; }
    PasswordField *newField() const { return m_new; }
    PasswordField *confirmationField() const { return m_confirm; }
    QWidget *strengthRow() const { return m_strengthRow; }
    MessageLine *messageLine() const { return m_message; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    ChangePasswordForm *m_form;
    SheetHeader *m_header;
    PasswordField *m_current;
    PasswordField *m_new;
    PasswordField *m_confirm;
    QWidget *m_strengthRow;
    PasswordStrengthMeter *m_strength;
    MessageLine *m_message;
};
