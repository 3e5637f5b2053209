/*
 * Builds a vertical stack with no outer margins and 8 px between items: an upper-case title, the
 * card, then a wrapping footnote. addRow appends each row to the card's content layout in the
 * order of the calls.
 */
#include "SectionCard.h"

#include "Card.h"
#include "Palette.h"
#include "StyledLabel.h"

#include <QVBoxLayout>

SectionCard::SectionCard(const QString &title, const QString &footer, QWidget *parent)
    : QWidget(parent)
    , m_card(new Card(0, 14))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // An empty title or footer creates no label, so the matching accessor stays null.
    if (!title.isEmpty()) {
        m_title = new StyledLabel(title, TextStyles::systemFont(11, QFont::DemiBold, 0.8), Palette::inkSecondary);
        m_title->setUppercase(true);
        m_title->setContentsMargins(4, 0, 0, 0);
        layout->addWidget(m_title);
    }
    layout->addWidget(m_card);
    if (!footer.isEmpty()) {
        m_footer = new StyledLabel(footer, TextStyles::font(TextStyle::caption), Palette::inkSecondary);
        m_footer->setWraps(true);
        m_footer->setContentsMargins(4, 0, 4, 0);
        layout->addWidget(m_footer);
    }
}

void SectionCard::addRow(QWidget *row)
{
    m_card->contentLayout()->addWidget(row);
}
