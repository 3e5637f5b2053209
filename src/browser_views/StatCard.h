#pragma once

#include "model/AppearanceColor.h"

#include <QWidget>

class Card;
class StyledLabel;

// One figure of the overview strip: a label with an optional tag, a large
// value with its unit, and a footer line (a text or a widget).
class StatCard : public QWidget
{
    Q_OBJECT

public:
    StatCard(const QString &label, QWidget *parent = nullptr);

    void setValue(const QString &value, const QString &unit);
    void setTag(const QString &tag, const AppearanceColor &tint);
    void setFooter(QWidget *footer, int spaceAbove = 0);

    StyledLabel *value() const { return m_value; }
    StyledLabel *unit() const { return m_unit; }
    StyledLabel *tag() const { return m_tag; }

private:
    Card *m_card;
    StyledLabel *m_value;
    StyledLabel *m_unit;
    StyledLabel *m_tag;
};
