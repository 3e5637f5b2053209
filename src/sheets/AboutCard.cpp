/*
 * Builds one About card: a tinted tile beside a column with a title and a wrapping text, all
 * inside a Card. The whole widget takes the title as its accessible name and the text as its
 * accessible description.
 */
#include "AboutCard.h"

#include "design/Card.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/SymbolTile.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

AboutCard::AboutCard(const QString &symbol, const AppearanceColor &tint, const QString &title, const QString &text,
                     QWidget *parent)
    : QWidget(parent)
    , m_tile(new SymbolTile(symbol, tint, tint, 32))
    , m_title(new StyledLabel(title, TextStyles::font(TextStyle::headline), Palette::ink))
    , m_text(new StyledLabel(text, TextStyles::font(TextStyle::callout), Palette::inkSecondary))
{
    auto *outer = new QVBoxLayout(this);
    // With no outer margins, the card's own padding alone sets the inset.
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new Card(16, 14);
    outer->addWidget(card);

    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    // The tile's background is its tint at 12% opacity, a faint wash behind the symbol.
    m_tile->setBackgroundOpacity(0.12);
    row->addWidget(m_tile, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_title->setWraps(true);
    m_text->setWraps(true);
    texts->addWidget(m_title);
    texts->addWidget(m_text);
    // Stretch 1 gives the text column all the spare width, so the tile keeps its size at the top.
    row->addLayout(texts, 1);
    card->contentLayout()->addLayout(row);
    setAccessibleName(title);
    setAccessibleDescription(text);
}
