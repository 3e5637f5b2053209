/*
 * Builds the widgets of the "Change Password" sheet and keeps them in step with a
 * ChangePasswordForm. Typing flows from the three fields into the form's setters. Each change the
 * form reports, and each change to the vault's record, calls refresh(), which redraws every widget
 * from the form. Return in the confirmation field and the primary button both call submit(), and
 * the form's finished signal accepts the dialog. Every way of closing goes through done(), which
 * dismisses the form first.
 */
#include "ChangePasswordSheet.h"

#include "MessageLine.h"
#include "PasswordCard.h"
#include "PasswordField.h"
#include "PasswordStrengthMeter.h"

#include "design/Callout.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SheetHeader.h"
#include "design/ShownVaultName.h"
#include "design/SheetScaffold.h"
#include "design/StyledLabel.h"
#include "design/SymbolTile.h"
#include "model/Localized.h"
#include "vaults/VaultController.h"

// The form is created in the initializer list, before the body runs, so the connections and the
// first refresh() below can read from it at once.
ChangePasswordSheet::ChangePasswordSheet(VaultManager &manager, ChangePasswordForm::Vault vault, SheetActions actions,
                                         QWidget *parent)
    : SheetDialog(QSize(460, 480), parent)
    , m_form(new ChangePasswordForm(manager, std::move(vault), std::move(actions), this))
{
    setWindowTitle(localized("Change Password"));
    m_header = new SheetHeader(localized("Change Password"), QString(),
                               new SymbolTile(QStringLiteral("key.fill"), Palette::accent, Palette::accentSoft, 44));
    scaffold()->setHeader(m_header);

    auto *card = new PasswordCard(QString(), {localized("Current password"), localized("New password"),
                                              localized("Confirm new password")});
    // The indexes follow the order of the labels given to the card: 0 is the current password, 1
    // is the new one, 2 is the confirmation.
    m_current = card->field(0);
    m_new = card->field(1);
    m_confirm = card->field(2);
    m_strengthRow = card->strengthRow();
    m_strength = card->strengthMeter();
    m_message = card->messageLine();
    scaffold()->addContent(card);
    scaffold()->addContent(new Callout(QStringLiteral("info.circle.fill"),
                                       localized("The new password is needed on every computer. Copies or backups of "
                                                 "this disk image made earlier still use the old password."),
                                       Palette::info, Palette::infoSoft));
    addErrorCallout();
    buildFooter(localized("Change Password"), QString());

    connect(m_current, &PasswordField::edited, m_form, &ChangePasswordForm::setCurrent);
    connect(m_new, &PasswordField::edited, m_form, &ChangePasswordForm::setNewPassword);
    connect(m_confirm, &PasswordField::edited, m_form, &ChangePasswordForm::setConfirmation);
    // Return in the last field submits, just like the button does; submit() checks canSubmit()
    // itself, so a disabled button is not the only guard.
    connect(m_confirm, &PasswordField::submitted, m_form, &ChangePasswordForm::submit);
    // Below the fields, at the sheet's size out of view until brought in.
    scaffold()->revealWhenShown(m_strengthRow);
    scaffold()->revealWhenShown(m_message);
    connect(primaryButton(), &QPushButton::clicked, m_form, &ChangePasswordForm::submit);
    // Every form change redraws the whole sheet, so no widget keeps state of its own that could
    // drift from the form.
    connect(m_form, &VaultSheetForm::changed, this, &ChangePasswordSheet::refresh);
    connect(m_form, &VaultSheetForm::finished, this, &QDialog::accept);
    // When the vault's record changes, for example through a rename, the quoted name in the
    // subtitle is updated while the sheet is open.
    connect(m_form->vault().get(), &VaultController::recordChanged, this, &ChangePasswordSheet::refresh);
    // Fills the widgets once before any signal arrives, so the subtitle, the hidden strength row
    // and the disabled button are right from the start.
    refresh();
}

// QDialog's accept() and reject() both end up in done(), so the form is told of every close,
// whether it came from a finished change or from the user.
void ChangePasswordSheet::done(int result)
{
    m_form->dismiss();
    SheetDialog::done(result);
}

void ChangePasswordSheet::showEvent(QShowEvent *event)
{
    SheetDialog::showEvent(event);
    // Focus is set after the base handler has run, so it lands in the current-password field once
    // the sheet is shown.
    m_current->setFocus(Qt::OtherFocusReason);
}

void ChangePasswordSheet::refresh()
{
    m_header->setNameSubtitle(QStringLiteral("“%1”"), shownVaultName(m_form->vault()->record().name));
    // The fields are filled back in from the form, which keeps the form the only source of the
    // typed text.
    m_current->showText(m_form->current());
    m_new->showText(m_form->newPassword());
    m_confirm->showText(m_form->confirmation());
    // The strength row shows only when the new password has at least one character; an empty new
    // password hides it.
    m_strengthRow->setVisible(!m_form->newPassword().isEmpty());
    m_strength->setPassword(m_form->newPassword());
    m_message->setMessage(m_form->message());
    showError(m_form->error());
    setWorking(m_form->isWorking());
    // The button follows canSubmit(), so it greys out while the change is running and when the
    // form's rules are not met.
    primaryButton()->setEnabled(m_form->canSubmit());
}
