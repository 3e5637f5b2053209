#pragma once

#include "model/FileItem.h"

#include <QHashFunctions>

// One key of the browser's sort order with its direction. Names and kinds
// compare in natural order (case ignored, runs of digits by their value), so
// "Report 2" comes before "Report 10"; sizes by `FileItem::sortSize`, dates in
// time order.
struct FileItemComparator {
    enum class Key { name, sortSize, kindDescription, modified };
    enum class Order { forward, reverse };

    Key key = Key::name;
    Order order = Order::forward;

    // Negative, zero or positive as a sorts before, with or after b.
    int compare(const FileItem &a, const FileItem &b) const;

    bool operator==(const FileItemComparator &) const = default;
};

inline size_t qHash(const FileItemComparator &value, size_t seed = 0) noexcept
{
    return qHashMulti(seed, qToUnderlying(value.key), qToUnderlying(value.order));
}
