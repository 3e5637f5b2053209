/*
 * Maps transfer modes to and from their stored text; fromRawValue tries each case in turn and
 * gives nullopt for any other text, compared case-sensitively.
 */
#include "TransferMode.h"

namespace TransferModes {

QString rawValue(TransferMode mode)
{
    switch (mode) {
    case TransferMode::copy: return QStringLiteral("copy");
    case TransferMode::move: return QStringLiteral("move");
    }
    return {};
}

std::optional<TransferMode> fromRawValue(const QString &raw)
{
    for (TransferMode mode : allCases)
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

} // namespace TransferModes
