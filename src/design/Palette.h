#pragma once

#include "model/AppearanceColor.h"
#include "model/VaultColor.h"

#include <QColor>

// The thirteen colours every screen draws with, each a light and a dark value
// resolved when drawn (see Appearance).
namespace Palette {
inline constexpr AppearanceColor canvas{0xF6F4EF, 0x15171B};
inline constexpr AppearanceColor surface{0xFFFFFF, 0x1E2126};
inline constexpr AppearanceColor fieldFill{0xFBFAF7, 0x23262C};
inline constexpr AppearanceColor ink{0x1F2430, 0xEDEBE6};
inline constexpr AppearanceColor inkSecondary{0x636B78, 0x9BA2AD};
inline constexpr AppearanceColor hairline{0xE6E2DA, 0x2F333A};
inline constexpr AppearanceColor pressedFill{0xEFEBE3, 0x292D34};
inline constexpr AppearanceColor accent{0x4E7A5B, 0x6FA07D};
inline constexpr AppearanceColor accentSoft{0xE3ECE5, 0x24322A};
inline constexpr AppearanceColor info{0x7BA3C9, 0x86AED3};
inline constexpr AppearanceColor infoSoft{0xE6EEF6, 0x222C37};
inline constexpr AppearanceColor alert{0xB4553A, 0xD27459};
inline constexpr AppearanceColor alertSoft{0xF6E5DF, 0x3A2620};

// Texts drawn in a tint: the tint made a little deeper in light (and, for
// accent and alert, a little paler in dark) so that it reads at 4.5:1 on
// the canvas, on the surface and, for accent and alert, on their soft tint.
// Fills, icons and strokes keep the tint itself.
inline constexpr AppearanceColor accentText{0x497255, 0x70A17E};
inline constexpr AppearanceColor alertText{0xA74F36, 0xD68067};
inline constexpr AppearanceColor infoText{0x4273A2, 0x86AED3};

// White and black look the same in both appearances.
inline constexpr AppearanceColor white{0xFFFFFF, 0xFFFFFF};
inline constexpr AppearanceColor black{0x000000, 0x000000};

// Behind selected rows and text, under white text: the accent's light value
// in both appearances, as white on the dark accent reads at only 3.0:1.
inline constexpr AppearanceColor selection{0x4E7A5B, 0x4E7A5B};

// The password strength colours: a level of 1 to 4; anything else is alert.
inline constexpr AppearanceColor fair{0xC0803A, 0xD89A57};
inline constexpr AppearanceColor fairText{0x98652E, 0xD89A57};
AppearanceColor strengthColor(int level);

// The colour of a text drawn in `tint`: its text variant above, or the tint
// itself when it has none.
AppearanceColor textColor(const AppearanceColor &tint);

// The drawable colour of a vault colour.
inline AppearanceColor vaultColor(VaultColor color) { return VaultColors::color(color); }
} // namespace Palette
