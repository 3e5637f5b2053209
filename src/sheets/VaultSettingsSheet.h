#pragma once

#include "SheetDialog.h"

#include "VaultSettingsForm.h"

#include <QMessageBox>
#include <QPointer>

#include <memory>

class AutoLockPicker;
class DialogFolderChooser;
class NameAndAppearanceCard;
class QLineEdit;

class SecondaryButton;
class SectionCard;
class SettingRow;
class SheetHeader;
class StorageDetails;
class StyledLabel;
class SymbolView;
class ToggleSwitch;
class VaultAppearancePicker;
class VaultIcon;

// A vault's settings, 540 by 580, over a VaultSettingsForm it owns: its
// appearance, automatic locking, fingerprint unlock and password, its storage
// and capacity, its disk image, and removing or deleting it. The password,
// fingerprint and capacity sheets open over it. While work runs the whole
// sheet is disabled and Escape does nothing; otherwise Escape acts as Done.
class VaultSettingsSheet : public SheetDialog
{
    Q_OBJECT

public:
    // Without a chooser in `environment`, folders are asked for over this sheet.
    VaultSettingsSheet(VaultManager &manager, VaultSettingsForm::Vault vault, VaultSettingsForm::Environment environment,
                       QWidget *parent = nullptr);
    ~VaultSettingsSheet() override;

    VaultSettingsForm *form() const { return m_form; }
    SheetHeader *header() const { return m_header; }
    QLineEdit *nameField() const;
    VaultAppearancePicker *appearancePicker() const;
    AutoLockPicker *autoLockPicker() const { return m_autoLock; }
    SettingRow *fingerprintRow() const { return m_fingerprintRow; }
    // None while the row has no switch.
    ToggleSwitch *fingerprintSwitch() const { return m_fingerprintSwitch; }
    SecondaryButton *changePasswordButton() const { return m_changePassword; }
    SectionCard *storageCard() const { return m_storageCard; }
    StorageDetails *storageDetails() const { return m_storage; }
    SecondaryButton *increaseButton() const { return m_increase; }
    StyledLabel *locationLabel() const { return m_location; }
    SecondaryButton *showInFileManagerButton() const { return m_show; }
    SecondaryButton *moveButton() const { return m_move; }
    SecondaryButton *backUpButton() const { return m_backUp; }
    SecondaryButton *removeButton() const { return m_remove; }
    PrimaryButton *deleteButton() const { return m_delete; }
    StyledLabel *statusLabel() const { return m_status; }
    // The sub-sheet or the remove or delete question on show, if any.
    SheetDialog *subSheet() const { return m_subSheet; }
    QMessageBox *confirmation() const { return m_confirmation; }

    // Done: commits, then closes.
    void accept() override;
    // Escape: refused while work runs, else Done.
    void reject() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Closing the window (by the user, or by the main window ending the
    // presentation) always closes; work under way goes on and reports to the
    // alert.
    void closeEvent(QCloseEvent *event) override;

private:
    QWidget *appearanceCard();
    QWidget *securityCard();
    QWidget *storageCardWidget();
    QWidget *diskImageCard();
    QWidget *removeCard();
    void buildStatusFooter();
    void rebuildFingerprintRow();
    void presentSubSheet();
    void confirm(bool deleting);
    void refresh();

    VaultManager &m_manager;
    std::unique_ptr<DialogFolderChooser> m_ownChooser;
    VaultSettingsForm *m_form = nullptr;
    SheetHeader *m_header = nullptr;
    VaultIcon *m_icon = nullptr;
    NameAndAppearanceCard *m_nameCard = nullptr;
    AutoLockPicker *m_autoLock = nullptr;
    QWidget *m_fingerprintHolder = nullptr;
    SettingRow *m_fingerprintRow = nullptr;
    ToggleSwitch *m_fingerprintSwitch = nullptr;
    bool m_shownSwitch = false;
    SecondaryButton *m_changePassword = nullptr;
    SectionCard *m_storageCard = nullptr;
    StorageDetails *m_storage = nullptr;
    SecondaryButton *m_increase = nullptr;
    StyledLabel *m_location = nullptr;
    SecondaryButton *m_show = nullptr;
    SecondaryButton *m_move = nullptr;
    SecondaryButton *m_backUp = nullptr;
    SecondaryButton *m_remove = nullptr;
    PrimaryButton *m_delete = nullptr;
    SymbolView *m_statusSymbol = nullptr;
    StyledLabel *m_status = nullptr;
    PrimaryButton *m_done = nullptr;
    QPointer<SheetDialog> m_subSheet;
    QPointer<QMessageBox> m_confirmation;
};
