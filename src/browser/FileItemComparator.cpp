#include "browser/FileItemComparator.h"

#include "browser/NaturalNameOrder.h"

#include <algorithm>

namespace {
template<typename T>
int threeWay(const T &a, const T &b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareNames(const QString &a, const QString &b)
{
    // One collator per thread: making one per comparison is costly, and a
    // collator must not be shared between threads.
    thread_local const NaturalNameOrder order;
    return order.compare(a, b);
}
} // namespace

int FileItemComparator::compare(const FileItem &a, const FileItem &b) const
{
    int result = 0;
    switch (key) {
    case Key::name: result = compareNames(a.name, b.name); break;
    case Key::sortSize: result = threeWay(a.sortSize(), b.sortSize()); break;
    case Key::kindDescription: result = compareCodePoints(a.kindDescription(), b.kindDescription()); break;
    case Key::modified: result = threeWay(a.modified, b.modified); break;
    }
    return order == Order::forward ? result : -result;
}

int FileItemComparator::compareCodePoints(QStringView a, QStringView b)
{
    // Surrogates move above U+E000..U+FFFF, which moves down to make room.
    auto codePointOrder = [](char16_t unit) -> int {
        if (unit >= 0xE000)
            return unit - 0x800;
        if (unit >= 0xD800)
            return unit + 0x2000;
        return unit;
    };
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        const char16_t x = a[i].unicode();
        const char16_t y = b[i].unicode();
        if (x != y)
            return codePointOrder(x) < codePointOrder(y) ? -1 : 1;
    }
    return threeWay(a.size(), b.size());
}
