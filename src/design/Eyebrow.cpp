/*
 * A bold 12-point upper-case label in the alert text colour; its accessible name is the text as
 * given, not upper-cased.
 */
#include "Eyebrow.h"

#include "Palette.h"

Eyebrow::Eyebrow(const QString &text, QWidget *parent)
    : StyledLabel(text, TextStyles::systemFont(12, QFont::Bold, 1.6), Palette::alertText, parent)
{
    setUppercase(true);
    setAccessibleName(text);
}
