#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>

// The sizes the create sheet offers, in this order; `custom` takes the typed size.
enum class CapacityPreset { gb1, gb5, gb10, gb50, gb100, gb500, custom };

namespace CapacityPresets {
inline constexpr std::array<CapacityPreset, 7> allCases = {
    CapacityPreset::gb1,   CapacityPreset::gb5,   CapacityPreset::gb10,  CapacityPreset::gb50,
    CapacityPreset::gb100, CapacityPreset::gb500, CapacityPreset::custom,
};
// "1 GB" … "500 GB", "Custom".
QString displayName(CapacityPreset preset);
// The preset's bytes; none for `custom`.
std::optional<qint64> bytes(CapacityPreset preset);
} // namespace CapacityPresets
