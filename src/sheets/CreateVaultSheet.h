/*
 * Declares the "New Vault" sheet, which exposes its inner widgets through getters so that tests
 * and callers can reach them. Most getters forward to the name or password card, so they are valid
 * only after the constructor has built those cards. The fields point at widgets owned by the
 * sheet's widget tree. The fingerprint row and switch are rebuilt by refresh(), so pointers to
 * them from fingerprintRow() and fingerprintSwitch() can become stale after availability changes.
 */
#pragma once

#include "SheetDialog.h"

#include "CreateVaultForm.h"
#include "NameAndAppearanceCard.h"
#include "PasswordCard.h"

class ChipPicker;
class Fader;
class FolderChooser;
class FolderPickerRow;
class GigabyteField;
class MessageLine;
class PasswordField;
class PasswordStrengthMeter;
class QLineEdit;
class SettingRow;
class StyledLabel;
class ToggleSwitch;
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
    QLineEdit *nameField() const { return m_nameCard->nameField(); }
    VaultAppearancePicker *appearancePicker() const { return m_nameCard->appearancePicker(); }
    // Index 0 is the password field and index 1 the confirmation, following the order of the
    // labels given to the password card.
    PasswordField *passwordField() const { return m_passwordCard->field(0); }
    PasswordField *confirmationField() const { return m_passwordCard->field(1); }
    PasswordStrengthMeter *strengthMeter() const { return m_passwordCard->strengthMeter(); }
    QWidget *strengthRow() const { return m_passwordCard->strengthRow(); }
    VaultIcon *icon() const { return m_icon; }
    MessageLine *passwordMessage() const { return m_passwordCard->messageLine(); }
    ChipPicker *capacityPicker() const { return m_presets; }
    QWidget *customSizeRow() const { return m_customRow; }
    GigabyteField *customSizeField() const { return m_customSize; }
    StyledLabel *sizeWarning() const { return m_sizeWarning; }
    FolderPickerRow *locationRow() const { return m_location; }
    // refresh() shows or hides this callout's parent widget, not the callout itself.
    Callout *cloudCallout() const { return m_cloud; }
    SettingRow *fingerprintRow() const { return m_fingerprintRow; }
    // Null when fingerprint unlock is unavailable or before the first refresh().
    ToggleSwitch *fingerprintSwitch() const { return m_fingerprintSwitch; }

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
    NameAndAppearanceCard *m_nameCard = nullptr;
    PasswordCard *m_passwordCard = nullptr;
    // Shows and hides the strength row; refresh() sets it from whether the password is empty.
    Fader *m_strengthFade = nullptr;
    ChipPicker *m_presets = nullptr;
    QWidget *m_customRow = nullptr;
    GigabyteField *m_customSize = nullptr;
    StyledLabel *m_sizeWarning = nullptr;
    FolderPickerRow *m_location = nullptr;
    Callout *m_cloud = nullptr;
    // Null until the first refresh(); replaced whenever the availability shown differs from the
    // form's.
    SettingRow *m_fingerprintRow = nullptr;
    ToggleSwitch *m_fingerprintSwitch = nullptr;
    QWidget *m_fingerprintHolder = nullptr;
    // The availability the current row was built for; refresh() compares it with the form's to
    // decide whether to rebuild the row.
    bool m_shownFingerprint = false;
};
