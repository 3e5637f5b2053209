#pragma once

#include <QString>

#include <array>
#include <optional>

// What a transfer does with its sources. Only a move inside the vault renames;
// every other transfer copies, and no source is ever removed.
enum class TransferMode { copy, move };

namespace TransferModes {
inline constexpr std::array<TransferMode, 2> allCases = {TransferMode::copy, TransferMode::move};

QString rawValue(TransferMode mode);
std::optional<TransferMode> fromRawValue(const QString &raw);
} // namespace TransferModes
