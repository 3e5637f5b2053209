/*
 * Builds the "Unlock with Fingerprint" sheet: one password field over an EnableFingerprintForm.
 * Typing goes to setPassword. Return and the "Turn On" button both call submit(). Each form change
 * and each change to the vault's record redraws the sheet through refresh(). finished accepts the
 * dialog, and done() dismisses the form on every close.
 */
#include "EnableFingerprintSheet.h"

#include "PasswordField.h"

#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SheetHeader.h"
#include "design/ShownVaultName.h"
#include "design/SheetScaffold.h"
#include "design/StyledLabel.h"
#include "design/SymbolTile.h"
#include "design/TextStyle.h"
#include "model/Localized.h"
#include "vaults/VaultController.h"

// The form is made in the initializer list, so the connections and the first refresh() in the body
// can rely on it.
EnableFingerprintSheet::EnableFingerprintSheet(VaultManager &manager, EnableFingerprintForm::Vault vault,
                                               SheetActions actions, QWidget *parent)
    : SheetDialog(QSize(440, 330), parent)
    , m_form(new EnableFingerprintForm(manager, std::move(vault), std::move(actions), this))
{
    setWindowTitle(localized("Unlock with Fingerprint"));
    m_header = new SheetHeader(localized("Unlock with Fingerprint"), QString(),
                               new SymbolTile(QStringLiteral("touchid"), Palette::accent, Palette::accentSoft, 44));
    scaffold()->setHeader(m_header);
    auto *explanation = new StyledLabel(
        localized("Enter the vault’s password. It’s saved in your keyring, and Ostrim Vault asks for your fingerprint "
                  "before using it. Apps running as you can read it while your keyring is unlocked. On other "
                  "computers you’ll still need the password."),
        TextStyles::font(TextStyle::callout), Palette::inkSecondary);
    explanation->setWraps(true);
    scaffold()->addContent(explanation);
    m_password = new PasswordField(localized("Password"), PasswordField::Look::themed);
    scaffold()->addContent(m_password);
    addErrorCallout();
    buildFooter(localized("Turn On"), QString());

    connect(m_password, &PasswordField::edited, m_form, &EnableFingerprintForm::setPassword);
    // Return submits with the same canSubmit() check as the button.
    connect(m_password, &PasswordField::submitted, m_form, &EnableFingerprintForm::submit);
    connect(primaryButton(), &QPushButton::clicked, m_form, &EnableFingerprintForm::submit);
    connect(m_form, &VaultSheetForm::changed, this, &EnableFingerprintSheet::refresh);
    connect(m_form, &VaultSheetForm::finished, this, &QDialog::accept);
    // A change to the vault's record, such as a rename, updates the quoted name in the subtitle.
    connect(m_form->vault().get(), &VaultController::recordChanged, this, &EnableFingerprintSheet::refresh);
    refresh();
}

// accept() and reject() both pass through done(), so the form is dismissed however the sheet
// closes.
void EnableFingerprintSheet::done(int result)
{
    m_form->dismiss();
    SheetDialog::done(result);
}

void EnableFingerprintSheet::showEvent(QShowEvent *event)
{
    SheetDialog::showEvent(event);
    // Focus goes to the password field once the base handler has shown the sheet.
    m_password->setFocus(Qt::OtherFocusReason);
}

void EnableFingerprintSheet::refresh()
{
    m_header->setNameSubtitle(QStringLiteral("“%1”"), shownVaultName(m_form->vault()->record().name));
    // The field is filled back in from the form, which cleared its copy of the password in
    // submit().
    m_password->showText(m_form->password());
    showError(m_form->error());
    setWorking(m_form->isWorking());
    // The button is off while the password is empty or the form is working.
    primaryButton()->setEnabled(m_form->canSubmit());
}
