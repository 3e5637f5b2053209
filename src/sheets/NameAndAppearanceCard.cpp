#include "CreateVaultSheet.h"

#include "design/FieldBox.h"
#include "design/LabeledField.h"
#include "design/SectionCard.h"
#include "design/TextStyle.h"
#include "design/VaultAppearancePicker.h"
#include "model/Localized.h"

#include <QLineEdit>
#include <QVBoxLayout>

namespace {
// A padded column inside a card.
QWidget *stack(int spacing, QVBoxLayout **layout)
{
    auto *box = new QWidget;
    *layout = new QVBoxLayout(box);
    (*layout)->setContentsMargins(16, 16, 16, 16);
    (*layout)->setSpacing(spacing);
    return box;
}
} // namespace

QWidget *CreateVaultSheet::vaultCard()
{
    auto *card = new SectionCard(localized("Vault"), QString());
    QVBoxLayout *layout;
    QWidget *content = stack(16, &layout);
    m_name = new QLineEdit;
    m_name->setPlaceholderText(localized("Private Files"));
    m_name->setAccessibleName(localized("Name"));
    m_name->setFont(TextStyles::font(TextStyle::body));
    layout->addWidget(new LabeledField(localized("Name"), new FieldBox(m_name, 38)));
    m_appearance = new VaultAppearancePicker(m_form->symbol(), m_form->color());
    layout->addWidget(m_appearance);
    card->addRow(content);

    connect(m_name, &QLineEdit::textEdited, m_form, &CreateVaultForm::setName);
    connect(m_appearance, &VaultAppearancePicker::symbolChanged, m_form, &CreateVaultForm::setSymbol);
    connect(m_appearance, &VaultAppearancePicker::colorChanged, m_form, &CreateVaultForm::setColor);
    return card;
}
