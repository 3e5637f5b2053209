#pragma once

#include "model/AppearanceColor.h"

#include <QWidget>

class StyledLabel;

// One fact of the About page on a card: a tinted symbol tile beside a title
// and a text that wraps over as many lines as it needs.
class AboutCard : public QWidget
{
    Q_OBJECT

public:
    AboutCard(const QString &symbol, const AppearanceColor &tint, const AppearanceColor &tileBackground,
              const QString &title, const QString &text, QWidget *parent = nullptr);

    StyledLabel *titleLabel() const { return m_title; }
    StyledLabel *textLabel() const { return m_text; }

private:
    StyledLabel *m_title;
    StyledLabel *m_text;
};
