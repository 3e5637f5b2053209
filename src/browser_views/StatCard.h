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
    // The value and its unit shrink to no less than this share of their size
    // before they are cut.
    static constexpr qreal minimumScale = 0.7;

    StatCard(const QString &label, QWidget *parent = nullptr);

    void setValue(const QString &value, const QString &unit);
    void setTag(const QString &tag, const AppearanceColor &tint);
    void setFooter(QWidget *footer, int spaceAbove = 0);
    // Read as one: the label, the tag, the value with its unit, the footer.
    void updateAccessibleName();

    StyledLabel *value() const { return m_value; }
    StyledLabel *unit() const { return m_unit; }
    StyledLabel *tag() const { return m_tag; }
    qreal figureScale() const { return m_scale; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void fitFigure();

    Card *m_card;
    StyledLabel *m_label;
    StyledLabel *m_value;
    StyledLabel *m_unit;
    StyledLabel *m_tag;
    QWidget *m_footer = nullptr;
    qreal m_scale = 1.0;
};
