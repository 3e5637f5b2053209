#include "browser_views/StatCard.h"

#include "design/Card.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/TextStyle.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

StatCard::StatCard(const QString &label, QWidget *parent)
    : QWidget(parent)
    , m_card(new Card(16, 16, this))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_card);
    QVBoxLayout *layout = m_card->contentLayout();
    layout->setSpacing(6);

    auto *top = new QHBoxLayout;
    top->addWidget(new StyledLabel(label, TextStyles::font(TextStyle::callout), Palette::inkSecondary, this));
    top->addStretch(1);
    m_tag = new StyledLabel(QString(), TextStyles::font(TextStyle::callout, QFont::DemiBold), Palette::accent, this);
    m_tag->hide();
    top->addWidget(m_tag);
    layout->addLayout(top);

    auto *figure = new QHBoxLayout;
    figure->setSpacing(4);
    const QFont valueFont = TextStyles::systemFont(28, QFont::DemiBold, -0.6);
    m_value = new StyledLabel(QStringLiteral("0"), valueFont, Palette::ink, this);
    m_unit = new StyledLabel(QString(), TextStyles::systemFont(14, QFont::Medium), Palette::inkSecondary, this);
    figure->addWidget(m_value, 0, Qt::AlignBaseline);
    figure->addWidget(m_unit, 0, Qt::AlignBaseline);
    figure->addStretch(1);
    layout->addLayout(figure);
    setAccessibleName(label);
}

void StatCard::setValue(const QString &value, const QString &unit)
{
    m_value->setText(value);
    m_unit->setText(unit);
}

void StatCard::setTag(const QString &tag, const AppearanceColor &tint)
{
    m_tag->setText(tag);
    m_tag->setColor(tint);
    m_tag->setVisible(!tag.isEmpty());
}

void StatCard::setFooter(QWidget *footer, int spaceAbove)
{
    if (spaceAbove > 0)
        m_card->contentLayout()->addSpacing(spaceAbove);
    m_card->contentLayout()->addWidget(footer);
}
