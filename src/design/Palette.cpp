#include "Palette.h"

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
} // namespace Palette
