/*
 * Puts an optional icon beside a column holding the title, a wrapping subtitle and a hidden
 * one-line name subtitle. setNameSubtitle swaps which subtitle shows, and nothing here swaps back.
 */
#include "SheetHeader.h"

#include "ElidedLabel.h"
#include "Palette.h"
#include "StyledLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

SheetHeader::SheetHeader(const QString &title, const QString &subtitle, QWidget *icon, QWidget *parent)
    : QWidget(parent)
    , m_title(new ElidedLabel(title, TextStyles::systemFont(22, QFont::Bold, -0.4), Palette::ink))
    , m_subtitle(new StyledLabel(subtitle, TextStyles::font(TextStyle::callout), Palette::inkSecondary))
    , m_nameSubtitle(new ElidedLabel(QString(), TextStyles::font(TextStyle::callout), Palette::inkSecondary))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // The bold 22 px title face uses slightly negative tracking (-0.4 px).
    row->setSpacing(14);
    if (icon)
        row->addWidget(icon, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_subtitle->setWraps(true);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    texts->addWidget(m_nameSubtitle);
    // It stays in the layout but hidden until setNameSubtitle; while hidden it takes no space.
    m_nameSubtitle->hide();
    row->addLayout(texts, 1);
}

void SheetHeader::setNameSubtitle(const QString &sentence, const QString &name)
{
    m_nameSubtitle->setSentence(sentence, name);
    m_subtitle->hide();
    m_nameSubtitle->show();
}
