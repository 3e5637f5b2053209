#include "ChangePasswordSheet.h"

#include "MessageLine.h"
#include "PasswordField.h"
#include "PasswordStrengthMeter.h"

#include "design/Callout.h"
#include "design/LabeledField.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SectionCard.h"
#include "design/SheetHeader.h"
#include "design/SheetScaffold.h"
#include "design/StyledLabel.h"
#include "design/SymbolTile.h"
#include "design/TextStyle.h"
#include "model/Localized.h"
#include "vaults/VaultController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

ChangePasswordSheet::ChangePasswordSheet(VaultManager &manager, ChangePasswordForm::Vault vault, SheetActions actions,
                                         QWidget *parent)
    : SheetDialog(QSize(460, 480), parent)
    , m_form(new ChangePasswordForm(manager, std::move(vault), std::move(actions), this))
{
    setWindowTitle(localized("Change Password"));
    m_header = new SheetHeader(localized("Change Password"), QString(),
                               new SymbolTile(QStringLiteral("key.fill"), Palette::accent, Palette::accentSoft, 44));
    scaffold()->setHeader(m_header);

    auto *card = new SectionCard(QString(), QString());
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(14);
    m_current = new PasswordField(localized("Current password"), PasswordField::Look::boxed, 38);
    m_new = new PasswordField(localized("New password"), PasswordField::Look::boxed, 38);
    m_confirm = new PasswordField(localized("Confirm new password"), PasswordField::Look::boxed, 38);
    layout->addWidget(new LabeledField(localized("Current password"), m_current));
    layout->addWidget(new LabeledField(localized("New password"), m_new));
    layout->addWidget(new LabeledField(localized("Confirm new password"), m_confirm));
    m_strengthRow = new QWidget;
    auto *row = new QHBoxLayout(m_strengthRow);
    row->setContentsMargins(0, 0, 0, 0);
    // The label takes the slack, so the meter sits at the trailing end.
    row->addWidget(new StyledLabel(localized("Strength"), TextStyles::font(TextStyle::callout), Palette::inkSecondary), 1);
    m_strength = new PasswordStrengthMeter;
    row->addWidget(m_strength);
    layout->addWidget(m_strengthRow);
    m_message = new MessageLine;
    layout->addWidget(m_message);
    card->addRow(content);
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
    connect(m_confirm, &PasswordField::submitted, m_form, &ChangePasswordForm::submit);
    // Below the fields, at the sheet's size out of view until brought in.
    scaffold()->revealWhenShown(m_strengthRow);
    scaffold()->revealWhenShown(m_message);
    connect(primaryButton(), &QPushButton::clicked, m_form, &ChangePasswordForm::submit);
    connect(m_form, &VaultSheetForm::changed, this, &ChangePasswordSheet::refresh);
    connect(m_form, &VaultSheetForm::finished, this, &QDialog::accept);
    connect(m_form->vault().get(), &VaultController::recordChanged, this, &ChangePasswordSheet::refresh);
    refresh();
}

void ChangePasswordSheet::done(int result)
{
    m_form->dismiss();
    SheetDialog::done(result);
}

void ChangePasswordSheet::showEvent(QShowEvent *event)
{
    SheetDialog::showEvent(event);
    m_current->setFocus(Qt::OtherFocusReason);
}

void ChangePasswordSheet::refresh()
{
    m_header->subtitle()->setText(QStringLiteral("“%1”").arg(m_form->vault()->record().name));
    m_current->showText(m_form->current());
    m_new->showText(m_form->newPassword());
    m_confirm->showText(m_form->confirmation());
    m_strengthRow->setVisible(!m_form->newPassword().isEmpty());
    m_strength->setPassword(m_form->newPassword());
    m_message->setMessage(m_form->message());
    showError(m_form->error());
    setWorking(m_form->isWorking());
    primaryButton()->setEnabled(m_form->canSubmit());
}
