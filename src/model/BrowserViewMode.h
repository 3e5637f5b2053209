/*
 * Declares the browser view mode, its hash by underlying integer, and the list of cases that
 * reading from text searches.
 */
#pragma once

#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>

// How a vault's file browser shows its items.
enum class BrowserViewMode { list, grid };

inline size_t qHash(BrowserViewMode value, size_t seed = 0) noexcept
{
    return qHash(qToUnderlying(value), seed);
}

namespace BrowserViewModes {
// Every enumerator must appear here, or its stored text could not be read back.
inline constexpr std::array<BrowserViewMode, 2> allCases = {BrowserViewMode::list, BrowserViewMode::grid};

QString rawValue(BrowserViewMode mode);
std::optional<BrowserViewMode> fromRawValue(const QString &raw);
} // namespace BrowserViewModes
