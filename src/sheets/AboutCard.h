#pragma once

#include "model/AppearanceColor.h"

#include <QWidget>

class StyledLabel;
class SymbolTile;

// One fact of the About page on a card: a tinted symbol tile beside a title
// and a text that wraps over as many lines as it needs. The tile is the tint
// on a faint wash of itself.
class AboutCard : public QWidget
{
    Q_OBJECT

public:
    AboutCard(const QString &symbol, const AppearanceColor &tint, const QString &title, const QString &text,
              QWidget *parent = nullptr);

    SymbolTile *tile() const { return m_tile; }
    StyledLabel *titleLabel() const { return m_title; }
    StyledLabel *textLabel() const { return m_text; }

private:
    SymbolTile *m_tile;
    StyledLabel *m_title;
    StyledLabel *m_text;
};
