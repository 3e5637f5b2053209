#pragma once

#include <QWidget>

class Card;
class StyledLabel;

// A titled card of setting rows: an optional small upper-case title above
// the card and an optional footnote below it. Rows are added with addRow
// and touch each other; each row draws its own divider.
class SectionCard : public QWidget
{
    Q_OBJECT

public:
    SectionCard(const QString &title, const QString &footer, QWidget *parent = nullptr);

    void addRow(QWidget *row);
    Card *card() const { return m_card; }
    StyledLabel *titleLabel() const { return m_title; }
    StyledLabel *footerLabel() const { return m_footer; }

private:
    StyledLabel *m_title = nullptr;
    Card *m_card;
    StyledLabel *m_footer = nullptr;
};
