#pragma once

#include <QWidget>

class StyledLabel;

// A label above a field, 6 points apart.
class LabeledField : public QWidget
{
    Q_OBJECT

public:
    LabeledField(const QString &label, QWidget *field, QWidget *parent = nullptr);

    StyledLabel *label() const { return m_label; }

private:
    StyledLabel *m_label;
};
