#pragma once

#include "TextStyle.h"
#include "model/AppearanceColor.h"

#include <QLabel>

// A text in one of the text styles and a palette colour. A text of fixed
// vertical size (`wraps`) takes as many lines as it needs at the width it is
// given; its layout asks it for its height at that width, so it is never cut.
class StyledLabel : public QLabel
{
    Q_OBJECT

public:
    StyledLabel(const QString &text, const QFont &font, const AppearanceColor &color, QWidget *parent = nullptr);

    void setColor(const AppearanceColor &color, qreal opacity = 1.0);
    AppearanceColor color() const { return m_color; }
    // Shows the text in upper case (the text kept is the one given).
    void setUppercase(bool uppercase);
    void setWraps(bool wraps);
    void setText(const QString &text);
    QString sourceText() const { return m_text; }

private:
    void applyColor();

    QString m_text;
    AppearanceColor m_color;
    qreal m_opacity = 1.0;
    bool m_uppercase = false;
};
