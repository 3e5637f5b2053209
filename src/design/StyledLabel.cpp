/*
 * Keeps the given text apart from what the label shows, so upper case can be turned off again. It
 * applies its colour to the palette again at every appearance change.
 */
#include "StyledLabel.h"

#include "Appearance.h"

#include <QLocale>

StyledLabel::StyledLabel(const QString &text, const QFont &font, const AppearanceColor &color, QWidget *parent)
    : QLabel(parent)
    , m_text(text)
    , m_color(color)
{
    setFont(font);
    // Plain text, so markup characters in the text show as typed.
    setTextFormat(Qt::PlainText);
    QLabel::setText(text);
    applyColor();
    // The connection ends with the label, since the label is its receiver.
    connect(&Appearance::shared(), &Appearance::changed, this, &StyledLabel::applyColor);
}

void StyledLabel::setColor(const AppearanceColor &color, qreal opacity)
{
    m_color = color;
    m_opacity = opacity;
    applyColor();
}

void StyledLabel::setUppercase(bool uppercase)
{
    m_uppercase = uppercase;
    setText(m_text);
}

void StyledLabel::setWraps(bool wraps)
{
    setWordWrap(wraps);
    // Its height follows its width, and it never gets less than that.
    QSizePolicy policy(QSizePolicy::Preferred, wraps ? QSizePolicy::Minimum : QSizePolicy::Preferred);
    policy.setHeightForWidth(wraps);
    setSizePolicy(policy);
}

void StyledLabel::setText(const QString &text)
{
    m_text = text;
    // Upper case follows the label's own locale.
    QLabel::setText(m_uppercase ? locale().toUpper(text) : text);
}

void StyledLabel::applyColor()
{
    QPalette p = palette();
    p.setColor(QPalette::WindowText, resolved(m_color, m_opacity));
    p.setColor(QPalette::Text, resolved(m_color, m_opacity));
    setPalette(p);
}
