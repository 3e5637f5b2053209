#pragma once

#include <QString>

#include <array>
#include <optional>

// The user's answer to a name conflict of a transfer.
enum class ConflictResolution { replace, keepBoth, skip, cancel };

namespace ConflictResolutions {
inline constexpr std::array<ConflictResolution, 4> allCases = {
    ConflictResolution::replace, ConflictResolution::keepBoth, ConflictResolution::skip, ConflictResolution::cancel,
};

QString rawValue(ConflictResolution resolution);
std::optional<ConflictResolution> fromRawValue(const QString &raw);
} // namespace ConflictResolutions
