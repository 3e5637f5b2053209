/*
 * Lays out the capacity sheet and keeps it in step with its form. Widgets write into the form on
 * each edit. refresh redraws everything from the form whenever the form signals a change and
 * whenever the vault's record changes. Pressing Return in the password field and clicking the
 * primary button both call the form's submit, which checks canSubmit itself. A finished resize
 * accepts the dialog.
 */
#include "IncreaseCapacitySheet.h"

#include "GigabyteField.h"
#include "PasswordField.h"

#include "design/ByteCountFormat.h"
#include "design/FieldBox.h"
#include "design/LabeledField.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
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

IncreaseCapacitySheet::IncreaseCapacitySheet(VaultManager &manager, IncreaseCapacityForm::Vault vault,
                                             SheetActions actions, QWidget *parent)
    : SheetDialog(QSize(440, 420), parent)
    , m_form(new IncreaseCapacityForm(manager, std::move(vault), std::move(actions), this))
{
    setWindowTitle(localized("Increase Capacity"));
    m_header = new SheetHeader(localized("Increase Capacity"), QString(),
                               new SymbolTile(QStringLiteral("arrow.up.left.and.arrow.down.right"), Palette::info,
                                              Palette::infoSoft, 44));
    scaffold()->setHeader(m_header);

    auto *card = new SectionCard(QString(), localized("The disk image only uses more space on disk as you add files."));
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(14);
    auto *sizeRow = new QWidget;
    auto *row = new QHBoxLayout(sizeRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    m_size = new GigabyteField(localized("New size"));
    // Boxed at 120 by 38, the same height as the password field below it.
    row->addWidget(m_size->boxed(120, 38));
    row->addWidget(new StyledLabel(localized("GB"), TextStyles::font(TextStyle::body), Palette::inkSecondary));
    row->addStretch(1);
    layout->addWidget(new LabeledField(localized("New maximum size"), sizeRow));
    m_password = new PasswordField(localized("Password"), PasswordField::Look::boxed, 38);
    layout->addWidget(new LabeledField(localized("Password"), m_password));
    card->addRow(content);
    scaffold()->addContent(card);
    addErrorCallout();
    buildFooter(localized("Increase"), localized("Resizing…"));
    // Whether the sheet may close is decided by the form, which refuses while the resize runs.
    setCanDismiss([this] { return m_form->canDismiss(); });

    connect(m_size, &GigabyteField::typed, m_form, &IncreaseCapacityForm::setGigabytes);
    connect(m_password, &PasswordField::edited, m_form, &IncreaseCapacityForm::setPassword);
    connect(m_password, &PasswordField::submitted, m_form, &IncreaseCapacityForm::submit);
    connect(primaryButton(), &QPushButton::clicked, m_form, &IncreaseCapacityForm::submit);
    connect(m_form, &VaultSheetForm::changed, this, &IncreaseCapacitySheet::refresh);
    connect(m_form, &VaultSheetForm::finished, this, &QDialog::accept);
    // The record is watched as well, because the subtitle shows its capacity and canSubmit
    // compares against it.
    connect(m_form->vault().get(), &VaultController::recordChanged, this, &IncreaseCapacitySheet::refresh);
    refresh();
}

void IncreaseCapacitySheet::done(int result)
{
    // The form is told about every close, whatever led to it, before the dialog's own handling
    // runs.
    m_form->dismiss();
    SheetDialog::done(result);
}

void IncreaseCapacitySheet::showEvent(QShowEvent *event)
{
    SheetDialog::showEvent(event);
    // The size is what the user came to change; the password follows it.
    m_size->setFocus(Qt::OtherFocusReason);
    // Selected, so that typing replaces the offered size instead of adding to it.
    m_size->selectAll();
}

void IncreaseCapacitySheet::refresh()
{
    m_header->subtitle()->setText(localized("Currently %1 maximum").arg(formatByteCount(m_form->currentBytes())));
    // showValue leaves the field alone when it already matches, so redrawing during typing does
    // not disturb the text.
    m_size->showValue(m_form->gigabytes());
    m_password->showText(m_form->password());
    showError(m_form->error());
    setWorking(m_form->isWorking());
    // Cancel is disabled as well, which matches the form refusing to close while it works.
    cancelButton()->setEnabled(!m_form->isWorking());
    primaryButton()->setEnabled(m_form->canSubmit());
}
