#pragma once

#include "model/AppearanceColor.h"

#include <QWidget>

class StyledLabel;

// A tinted message box: a symbol level with the first line of a text that
// wraps, spanning the full width offered.
class Callout : public QWidget
{
    Q_OBJECT

public:
    Callout(const QString &symbol, const QString &text, const AppearanceColor &tint, const AppearanceColor &background,
            QWidget *parent = nullptr);

    StyledLabel *label() const { return m_label; }
    void setText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    StyledLabel *m_label;
    AppearanceColor m_background;
};
