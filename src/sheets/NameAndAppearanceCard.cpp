/*
 * A section card holding a name field and a vault appearance picker. It is filled from the values
 * given at construction and updated later through showValues.
 */
#include "NameAndAppearanceCard.h"

#include "design/FieldBox.h"
#include "design/LabeledField.h"
#include "design/TextStyle.h"
#include "design/VaultAppearancePicker.h"
#include "model/Localized.h"

#include <QLineEdit>
#include <QVBoxLayout>

NameAndAppearanceCard::NameAndAppearanceCard(const QString &title, const QString &name, const QString &symbol,
                                             VaultColor color, QWidget *parent)
    : SectionCard(title, QString(), parent)
{
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);
    m_name = new QLineEdit(name);
    m_name->setAccessibleName(localized("Name"));
    m_name->setFont(TextStyles::font(TextStyle::body));
    // The field box is given a height of 38, the same as the boxed fields on the capacity sheet.
    layout->addWidget(new LabeledField(localized("Name"), new FieldBox(m_name, 38)));
    m_appearance = new VaultAppearancePicker(symbol, color);
    layout->addWidget(m_appearance);
    addRow(content);
}

void NameAndAppearanceCard::showValues(const QString &name, const QString &symbol, VaultColor color)
{
    // The text is set only when it differs, because setText moves the caret to the end and would
    // disturb someone who is typing.
    if (m_name->text() != name)
        m_name->setText(name);
    // The picker gets its symbol and colour on every call, with no check for a change.
    m_appearance->setSymbol(symbol);
    m_appearance->setColor(color);
}
