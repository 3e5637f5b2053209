#pragma once

#include "SheetDialog.h"

#include "CreateVaultForm.h"

class ChipPicker;
class Fader;
class FolderChooser;
class FolderPickerRow;
class GigabyteField;
class MessageLine;
class PasswordField;
class PasswordStrengthMeter;
class QCheckBox;
class QLineEdit;
class SettingRow;
class StyledLabel;
class VaultAppearancePicker;
class VaultIcon;
class Callout;

// The "New Vault" sheet, 540 by 580, over a CreateVaultForm it owns. It
// cannot be left while the vault is being created.
class CreateVaultSheet : public SheetDialog
{
    Q_OBJECT

public:
    CreateVaultSheet(VaultManager &manager, CreateVaultForm::Environment environment, FolderChooser &chooser,
                     QWidget *parent = nullptr);

    CreateVaultForm *form() const { return m_form; }
    QLineEdit *nameField() const { return m_name; }
    VaultAppearancePicker *appearancePicker() const { return m_appearance; }
    PasswordField *passwordField() const { return m_password; }
    PasswordField *confirmationField() const { return m_confirmation; }
    PasswordStrengthMeter *strengthMeter() const { return m_strength; }
    QWidget *strengthRow() const { return m_strengthRow; }
    VaultIcon *icon() const { return m_icon; }
    MessageLine *passwordMessage() const { return m_message; }
    ChipPicker *capacityPicker() const { return m_presets; }
    QWidget *customSizeRow() const { return m_customRow; }
    GigabyteField *customSizeField() const { return m_customSize; }
    StyledLabel *sizeWarning() const { return m_sizeWarning; }
    FolderPickerRow *locationRow() const { return m_location; }
    Callout *cloudCallout() const { return m_cloud; }
    SettingRow *fingerprintRow() const { return m_fingerprintRow; }
    QCheckBox *fingerprintSwitch() const { return m_fingerprintSwitch; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *vaultCard();
    QWidget *passwordCard();
    QWidget *storageCard(FolderChooser &chooser);
    QWidget *fingerprintCard();
    void refresh();

    CreateVaultForm *m_form;
    VaultIcon *m_icon = nullptr;
    QLineEdit *m_name = nullptr;
    VaultAppearancePicker *m_appearance = nullptr;
    PasswordField *m_password = nullptr;
    PasswordField *m_confirmation = nullptr;
    QWidget *m_strengthRow = nullptr;
    Fader *m_strengthFade = nullptr;
    PasswordStrengthMeter *m_strength = nullptr;
    MessageLine *m_message = nullptr;
    ChipPicker *m_presets = nullptr;
    QWidget *m_customRow = nullptr;
    GigabyteField *m_customSize = nullptr;
    StyledLabel *m_sizeWarning = nullptr;
    FolderPickerRow *m_location = nullptr;
    Callout *m_cloud = nullptr;
    SettingRow *m_fingerprintRow = nullptr;
    QCheckBox *m_fingerprintSwitch = nullptr;
    QWidget *m_fingerprintHolder = nullptr;
    bool m_shownFingerprint = false;
};
