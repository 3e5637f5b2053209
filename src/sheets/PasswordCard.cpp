#include "CreateVaultSheet.h"

#include "MessageLine.h"
#include "PasswordField.h"
#include "PasswordStrengthMeter.h"

#include "design/Callout.h"
#include "design/Fader.h"
#include "design/LabeledField.h"
#include "design/Palette.h"
#include "design/SectionCard.h"
#include "design/StyledLabel.h"
#include "design/TextStyle.h"
#include "model/Localized.h"

#include <QHBoxLayout>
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

QWidget *CreateVaultSheet::passwordCard()
{
    auto *card = new SectionCard(localized("Password"), QString());
    QVBoxLayout *layout;
    QWidget *content = stack(14, &layout);
    m_password = new PasswordField(localized("Password"), PasswordField::Look::boxed, 38);
    m_confirmation = new PasswordField(localized("Confirm password"), PasswordField::Look::boxed, 38);
    layout->addWidget(new LabeledField(localized("Password"), m_password));
    layout->addWidget(new LabeledField(localized("Confirm password"), m_confirmation));

    m_strengthRow = new QWidget;
    auto *row = new QHBoxLayout(m_strengthRow);
    row->setContentsMargins(0, 0, 0, 0);
    // The label takes the slack, so the meter sits at the trailing end.
    row->addWidget(new StyledLabel(localized("Strength"), TextStyles::font(TextStyle::callout), Palette::inkSecondary), 1);
    m_strength = new PasswordStrengthMeter;
    row->addWidget(m_strength);
    layout->addWidget(m_strengthRow);
    m_strengthRow->setVisible(false);
    m_strengthFade = new Fader(m_strengthRow, 150);
    m_message = new MessageLine;
    layout->addWidget(m_message);
    layout->addWidget(new Callout(QStringLiteral("exclamationmark.triangle.fill"),
                                  localized("If you forget this password, the files in this vault can’t be recovered. "
                                            "Not even the makers of Ostrim Vault can unlock it."),
                                  Palette::alert, Palette::alertSoft));
    card->addRow(content);

    connect(m_password, &PasswordField::edited, m_form, &CreateVaultForm::setPassword);
    connect(m_confirmation, &PasswordField::edited, m_form, &CreateVaultForm::setConfirmation);
    connect(m_confirmation, &PasswordField::submitted, m_form, &CreateVaultForm::create);
    return card;
}
