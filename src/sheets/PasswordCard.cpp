/*
 * Builds the password card's content in one inner widget and hands it to the card as a single row:
 * a boxed field per title, the strength row, then the message line. addBelow appends to the same
 * layout, so anything added later comes after the message line.
 */
#include "PasswordCard.h"

#include "MessageLine.h"
#include "PasswordField.h"
#include "PasswordStrengthMeter.h"

#include "design/LabeledField.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/TextStyle.h"
#include "model/Localized.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

PasswordCard::PasswordCard(const QString &title, const QStringList &fieldTitles, QWidget *parent)
    : SectionCard(title, QString(), parent)
{
    auto *content = new QWidget;
    m_layout = new QVBoxLayout(content);
    m_layout->setContentsMargins(16, 16, 16, 16);
    m_layout->setSpacing(14);
    for (const QString &fieldTitle : fieldTitles) {
        // Fields are made in fieldTitles order, so field(i) belongs to the i-th title. An empty
        // list gives a card with only the strength row and the message line.
        auto *field = new PasswordField(fieldTitle, PasswordField::Look::boxed, 38);
        m_fields.append(field);
        m_layout->addWidget(new LabeledField(fieldTitle, field));
    }

    m_strengthRow = new QWidget;
    auto *row = new QHBoxLayout(m_strengthRow);
    row->setContentsMargins(0, 0, 0, 0);
    // The label takes the slack, so the meter sits at the trailing end.
    row->addWidget(new StyledLabel(localized("Strength"), TextStyles::font(TextStyle::callout), Palette::inkSecondary), 1);
    m_strength = new PasswordStrengthMeter;
    row->addWidget(m_strength);
    m_layout->addWidget(m_strengthRow);
    m_message = new MessageLine;
    m_layout->addWidget(m_message);
    addRow(content);
}

void PasswordCard::addBelow(QWidget *widget)
{
    m_layout->addWidget(widget);
}
