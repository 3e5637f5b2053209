#pragma once

#include "design/SectionCard.h"

#include <QList>
#include <QStringList>

class MessageLine;
class PasswordField;
class PasswordStrengthMeter;
class QVBoxLayout;

// The card where a password is chosen, as the new vault and the change
// password sheets show it: boxed password fields, each under its title, then
// the strength of the new password (a label and the meter at the trailing
// end) and a line for the form's message about the fields.
class PasswordCard : public SectionCard
{
    Q_OBJECT

public:
    // One field per title, top to bottom.
    PasswordCard(const QString &title, const QStringList &fieldTitles, QWidget *parent = nullptr);

    PasswordField *field(int index) const { return m_fields.at(index); }
    QWidget *strengthRow() const { return m_strengthRow; }
    PasswordStrengthMeter *strengthMeter() const { return m_strength; }
    MessageLine *messageLine() const { return m_message; }

    // Adds `widget` below the message line, inside the card.
    void addBelow(QWidget *widget);

private:
    QVBoxLayout *m_layout;
    QList<PasswordField *> m_fields;
    QWidget *m_strengthRow;
    PasswordStrengthMeter *m_strength;
    MessageLine *m_message;
};
