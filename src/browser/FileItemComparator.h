#pragma once

#include "model/FileItem.h"

#include <QHashFunctions>
#include <QStringView>

// One key of the browser's sort order with its direction. Names compare in
// natural order (case ignored, runs of digits by their value), so "Report 2"
// comes before "Report 10"; kinds by Unicode code point, so "Zip" comes before
// "alias"; sizes by `FileItem::sortSize`, dates in time order.
struct FileItemComparator {
    enum class Key { name, sortSize, kindDescription, modified };
    enum class Order { forward, reverse };

    Key key = Key::name;
    Order order = Order::forward;

    // Negative, zero or positive as a sorts before, with or after b.
    int compare(const FileItem &a, const FileItem &b) const;

    bool operator==(const FileItemComparator &) const = default;

    // Negative, zero or positive by code point: UTF-16 order differs from it
    // for characters beyond U+FFFF against U+E000 to U+FFFF.
    static int compareCodePoints(QStringView a, QStringView b);
};

inline size_t qHash(const FileItemComparator &value, size_t seed = 0) noexcept
{
    return qHashMulti(seed, qToUnderlying(value.key), qToUnderlying(value.order));
}
