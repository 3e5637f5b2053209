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
    // The text's colour: `ink` at 0.85 unless set.
    void setTextColor(const AppearanceColor &color, qreal opacity = 1.0);
    // The inner space on every edge (12 unless set) and the corner radius (10).
    void setInset(int inset);
    int inset() const;
    void setRadius(qreal radius);
    qreal radius() const { return m_radius; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    StyledLabel *m_label;
    AppearanceColor m_background;
    qreal m_radius = 10;
};
