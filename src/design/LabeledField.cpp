/*
 * Stacks a medium-weight callout label over the given field, with no margins and 6 points between
 * them, and makes the field the label's buddy.
 */
#include "LabeledField.h"

#include "Palette.h"
#include "StyledLabel.h"

#include <QVBoxLayout>

LabeledField::LabeledField(const QString &label, QWidget *field, QWidget *parent)
    : QWidget(parent)
    , m_label(new StyledLabel(label, TextStyles::font(TextStyle::callout, QFont::Medium), Palette::ink))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(m_label);
    layout->addWidget(field);
    m_label->setBuddy(field);
}
