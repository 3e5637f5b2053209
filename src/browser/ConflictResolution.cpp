/*
 * Maps each resolution to a fixed string, and a string back by trying every case in allCases.
 */
#include "ConflictResolution.h"

namespace ConflictResolutions {

QString rawValue(ConflictResolution resolution)
{
    switch (resolution) {
    case ConflictResolution::replace: return QStringLiteral("replace");
    case ConflictResolution::keepBoth: return QStringLiteral("keepBoth");
    case ConflictResolution::skip: return QStringLiteral("skip");
    case ConflictResolution::cancel: return QStringLiteral("cancel");
    }
    // Reached only for a value outside the four enumerators, giving an empty string.
    return {};
}

std::optional<ConflictResolution> fromRawValue(const QString &raw)
{
    for (ConflictResolution resolution : allCases)
        if (rawValue(resolution) == raw)
            return resolution;
    // For example "Replace" gives nullopt, since QString equality is case-sensitive.
    return std::nullopt;
}

} // namespace ConflictResolutions
