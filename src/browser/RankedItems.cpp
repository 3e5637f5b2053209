/*
 * Ranks a list of file items once so that any later sort compares integers. rank() puts the items
 * in natural name order, gives equal names one rank, places each kind text among the distinct
 * kinds in code-point order, and stores sizes, dates and hidden and folder flags in vectors
 * parallel to the items. visibleIndexes() filters hidden rows and sorts row numbers on those
 * vectors; visible() copies the items at the resulting rows.
 */
#include "browser/RankedItems.h"

#include "browser/NaturalNameOrder.h"

#include <QHash>

#include <algorithm>
#include <limits>
#include <numeric>

namespace {

template<typename T>
int threeWay(const T &a, const T &b)
{
    // Turns a less-than into -1, 0 or 1 so each key is tested alike in the comparator loop.
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The kind text of an item, looked up once per content type: the type's
// comment is a database query.
class KindTexts
{
public:
    const QString &of(const FileItem &item)
    {
        // Links, plain folders and items without a content type are described one by one; equal
        // texts are stored once.
        if (item.isSymbolicLink || item.isPlainFolder() || !item.contentType)
            return store(item.kindDescription());
        const QString type = item.contentType->name();
        // Other items ask for their description once per content type; later items of that type
        // reuse the stored text.
        auto known = m_byType.constFind(type);
        if (known == m_byType.constEnd())
            known = m_byType.insert(type, item.kindDescription());
        return *known;
    }

private:
    const QString &store(const QString &text)
    {
        auto known = m_byText.constFind(text);
        if (known == m_byText.constEnd())
            known = m_byText.insert(text, text);
        return *known;
    }
    QHash<QString, QString> m_byType;
    QHash<QString, QString> m_byText;
};

} // namespace

RankedItems::RankedItems()
{
    // Every default-made ranking shares one empty Data, so its accessors need no null check.
    static const std::shared_ptr<const Data> none = std::make_shared<const Data>();
    d = none;
}

RankedItems RankedItems::rank(QList<FileItem> items, Lookup lookup)
{
    Data ranked;
    // The positions come in ascending order; each item is moved out of the by-value list once.
    const std::vector<qsizetype> order = NaturalNameOrder().sortedIndexes(items);
    ranked.items.reserve(items.size());
    ranked.nameRank.reserve(order.size());
    int rank = -1;
    for (const qsizetype index : order) {
        // The rank rises only where the name changes, so names a, b, b, c get ranks 0, 1, 1, 2.
        if (ranked.items.isEmpty() || ranked.items.constLast().name != items.at(index).name)
            ++rank;
        ranked.items.append(std::move(items[index]));
        ranked.nameRank.push_back(rank);
    }

    // Few distinct kinds: rank the distinct texts, then look each item's up.
    KindTexts kinds;
    std::vector<const QString *> itemKinds;
    itemKinds.reserve(size_t(ranked.items.size()));
    QList<QString> distinct;
    QHash<QString, int> seen;
    for (const FileItem &item : std::as_const(ranked.items)) {
        const QString &kind = kinds.of(item);
        itemKinds.push_back(&kind);
        if (!seen.contains(kind)) {
            seen.insert(kind, 0);
            distinct.append(kind);
        }
    }
    // Kinds are ordered by code points, not by the name collation.
    std::sort(distinct.begin(), distinct.end(), [](const QString &a, const QString &b) {
        return FileItemComparator::compareCodePoints(a, b) < 0;
    });
    // Replaces each placeholder 0 with the text's sorted position: kinds Text, Folder, Image
    // become Folder 0, Image 1, Text 2.
    for (qsizetype i = 0; i < distinct.size(); ++i)
        seen[distinct.at(i)] = int(i);
    ranked.kindRank.reserve(itemKinds.size());
    for (const QString *kind : itemKinds)
        ranked.kindRank.push_back(seen.value(*kind));

    ranked.modified.reserve(size_t(ranked.items.size()));
    for (const FileItem &item : std::as_const(ranked.items)) {
        ranked.hidden.push_back(item.isHidden);
        ranked.plainFolder.push_back(item.isPlainFolder());
        ranked.sortSize.push_back(item.sortSize());
        // A missing date becomes the smallest qint64, so undated items come first in forward
        // order.
        ranked.modified.push_back(item.modified.isValid() ? item.modified.toMSecsSinceEpoch()
                                                            : std::numeric_limits<qint64>::min());
    }

    if (lookup == Lookup::byUrl) {
        ranked.indexOf.reserve(ranked.items.size());
        // With a repeated URL the later item's position replaces the earlier one.
        for (qsizetype i = 0; i < ranked.items.size(); ++i)
            ranked.indexOf.insert(ranked.items.at(i).url, int(i));
    }
    RankedItems result;
    result.d = std::make_shared<const Data>(std::move(ranked));
    return result;
}

QList<FileItem> RankedItems::visible(const QList<FileItemComparator> &order, bool showHidden) const
{
    const std::vector<int> rows = visibleIndexes(order, showHidden);
    QList<FileItem> result;
    result.reserve(qsizetype(rows.size()));
    for (const int row : rows)
        result.append(d->items.at(row));
    return result;
}

std::vector<int> RankedItems::visibleIndexes(const QList<FileItemComparator> &order, bool showHidden) const
{
    const Data &data = *d;
    std::vector<int> rows;
    rows.reserve(size_t(data.items.size()));
    for (qsizetype i = 0; i < data.items.size(); ++i) {
        if (showHidden || !data.hidden[size_t(i)])
            rows.push_back(int(i));
    }
    const std::vector<FileItemComparator> comparators(order.cbegin(), order.cend());
    std::sort(rows.begin(), rows.end(), [&](int a, int b) {
        const size_t x = size_t(a);
        const size_t y = size_t(b);
        // Plain folders come first whatever the comparators and their directions.
        if (data.plainFolder[x] != data.plainFolder[y])
            return bool(data.plainFolder[x]);
        for (const FileItemComparator &comparator : comparators) {
            int result = 0;
            switch (comparator.key) {
            case FileItemComparator::Key::name: result = threeWay(data.nameRank[x], data.nameRank[y]); break;
            case FileItemComparator::Key::sortSize: result = threeWay(data.sortSize[x], data.sortSize[y]); break;
            case FileItemComparator::Key::kindDescription: result = threeWay(data.kindRank[x], data.kindRank[y]); break;
            case FileItemComparator::Key::modified: result = threeWay(data.modified[x], data.modified[y]); break;
            }
            if (result != 0)
                return comparator.order == FileItemComparator::Order::forward ? result < 0 : result > 0;
        }
        // Items every comparator holds equal keep a fixed order: by name, and
        // one name in two folders of the search results by path.
        if (data.nameRank[x] != data.nameRank[y])
            return data.nameRank[x] < data.nameRank[y];
        return data.items.at(a).url.path() < data.items.at(b).url.path();
    });
    return rows;
}
