#include "browser/FileItemComparator.h"

#include "browser/NaturalNameOrder.h"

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
    case Key::kindDescription: result = compareNames(a.kindDescription(), b.kindDescription()); break;
    case Key::modified: result = threeWay(a.modified, b.modified); break;
    }
    return order == Order::forward ? result : -result;
}
