/*
 * Converts browser view modes to and from their stored text; an unknown text reads as nothing, an
 * out-of-range mode writes as empty text.
 */
#include "BrowserViewMode.h"

namespace BrowserViewModes {

QString rawValue(BrowserViewMode mode)
{
    switch (mode) {
    case BrowserViewMode::list: return QStringLiteral("list");
    case BrowserViewMode::grid: return QStringLiteral("grid");
    }
    return {};
}

std::optional<BrowserViewMode> fromRawValue(const QString &raw)
{
    for (BrowserViewMode mode : allCases)
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

} // namespace BrowserViewModes
