/*
 * Maps a strength level and a tint to their colours; the tint lookup compares by value against
 * four tints.
 */
#include "Palette.h"

#include <utility>

namespace Palette {
AppearanceColor strengthColor(int level)
{
    switch (level) {
    case 2: return fair;
    case 3: return info;
    case 4: return accent;
    default: return alert;
    }
}

AppearanceColor textColor(const AppearanceColor &tint)
{
    for (const auto &[colour, text] : {std::pair{accent, accentText}, std::pair{alert, alertText},
                                       std::pair{info, infoText}, std::pair{fair, fairText}})
        if (tint == colour)
            return text;
    // A tint with no text variant, such as accentSoft, comes back unchanged.
    return tint;
}
} // namespace Palette
