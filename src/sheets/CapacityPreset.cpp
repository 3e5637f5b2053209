/*
 * Gives each capacity preset its label and its size in bytes, both derived from a single gigabyte
 * count per preset. The custom preset has no count, so it has no bytes and the label "Custom".
 */
#include "CapacityPreset.h"

#include "Gigabytes.h"

#include "model/Localized.h"

namespace CapacityPresets {

namespace {
std::optional<int> gigabytes(CapacityPreset preset)
{
    switch (preset) {
    case CapacityPreset::gb1: return 1;
    case CapacityPreset::gb5: return 5;
    case CapacityPreset::gb10: return 10;
    case CapacityPreset::gb50: return 50;
    case CapacityPreset::gb100: return 100;
    case CapacityPreset::gb500: return 500;
    case CapacityPreset::custom: break;
    }
    return std::nullopt;
}
} // namespace

QString displayName(CapacityPreset preset)
{
    if (const auto size = gigabytes(preset))
        return localized("%1 GB").arg(*size);
    return localized("Custom");
}

std::optional<qint64> bytes(CapacityPreset preset)
{
    // Widened to qint64 before multiplying, so the product is computed in 64 bits; gb5 gives 5 ×
    // Gigabytes::bytesPerGigabyte.
    if (const auto size = gigabytes(preset))
        return qint64(*size) * Gigabytes::bytesPerGigabyte;
    return std::nullopt;
}

} // namespace CapacityPresets
