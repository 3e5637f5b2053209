/*
 * Replaces each control, separator and direction control in a copy of the name with U+FFFD; the
 * isolated form wraps that copy for sentences.
 */
#include "browser_views/ShownFileName.h"

#include "model/UserText.h"

namespace {
constexpr char16_t replacement = 0xFFFD;

bool isDirectionControl(char16_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
} // namespace

QString shownFileName(const QString &name)
{
    QString shown = name;
    // Each UTF-16 unit is checked alone; no listed value is a surrogate, so surrogate pairs pass
    // through unchanged.
    for (QChar &character : shown) {
        const char16_t c = character.unicode();
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || isDirectionControl(c))
            character = QChar(replacement);
    }
    return shown;
}

QString isolatedFileName(const QString &name)
{
    return isolatedUserText(shownFileName(name));
}
