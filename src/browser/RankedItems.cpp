#include "browser/RankedItems.h"

#include "browser/NaturalNameOrder.h"

#include <QHash>

#include <algorithm>
#include <limits>

namespace {

template<typename T>
int threeWay(const T &a, const T &b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The kind text of an item, looked up once per content type: the type's
// comment is a database query.
class KindTexts
{
public:
    const QString &of(const FileItem &item)
    {
        if (item.isSymbolicLink || item.isPlainFolder() || !item.contentType)
            return store(item.kindDescription());
        const QString type = item.contentType->name();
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

RankedItems RankedItems::rank(QList<FileItem> items)
{
    RankedItems ranked;
    const std::vector<qsizetype> order = NaturalNameOrder().sortedIndexes(items);
    ranked.m_items.reserve(items.size());
    ranked.m_nameRank.reserve(order.size());
    int rank = -1;
    for (const qsizetype index : order) {
        if (ranked.m_items.isEmpty() || ranked.m_items.constLast().name != items.at(index).name)
            ++rank;
        ranked.m_items.append(std::move(items[index]));
        ranked.m_nameRank.push_back(rank);
    }

    // Few distinct kinds: rank the distinct texts, then look each item's up.
    KindTexts kinds;
    std::vector<const QString *> itemKinds;
    itemKinds.reserve(size_t(ranked.m_items.size()));
    QList<QString> distinct;
    QHash<QString, int> seen;
    for (const FileItem &item : std::as_const(ranked.m_items)) {
        const QString &kind = kinds.of(item);
        itemKinds.push_back(&kind);
        if (!seen.contains(kind)) {
            seen.insert(kind, 0);
            distinct.append(kind);
        }
    }
    std::sort(distinct.begin(), distinct.end(), [](const QString &a, const QString &b) {
        return FileItemComparator::compareCodePoints(a, b) < 0;
    });
    for (qsizetype i = 0; i < distinct.size(); ++i)
        seen[distinct.at(i)] = int(i);
    ranked.m_kindRank.reserve(itemKinds.size());
    for (const QString *kind : itemKinds)
        ranked.m_kindRank.push_back(seen.value(*kind));

    ranked.m_modified.reserve(size_t(ranked.m_items.size()));
    for (const FileItem &item : std::as_const(ranked.m_items))
        ranked.m_modified.push_back(item.modified.isValid() ? item.modified.toMSecsSinceEpoch()
                                                            : std::numeric_limits<qint64>::min());
    return ranked;
}

QList<FileItem> RankedItems::visible(const QList<FileItemComparator> &order, bool showHidden) const
{
    std::vector<int> rows;
    rows.reserve(size_t(m_items.size()));
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (showHidden || !m_items.at(i).isHidden)
            rows.push_back(int(i));
    }
    const std::vector<FileItemComparator> comparators(order.cbegin(), order.cend());
    std::sort(rows.begin(), rows.end(), [&](int a, int b) {
        const FileItem &x = m_items.at(a);
        const FileItem &y = m_items.at(b);
        const bool xFolder = x.isPlainFolder();
        if (xFolder != y.isPlainFolder())
            return xFolder;
        for (const FileItemComparator &comparator : comparators) {
            int result = 0;
            switch (comparator.key) {
            case FileItemComparator::Key::name: result = threeWay(m_nameRank[size_t(a)], m_nameRank[size_t(b)]); break;
            case FileItemComparator::Key::sortSize: result = threeWay(x.sortSize(), y.sortSize()); break;
            case FileItemComparator::Key::kindDescription: result = threeWay(m_kindRank[size_t(a)], m_kindRank[size_t(b)]); break;
            case FileItemComparator::Key::modified: result = threeWay(m_modified[size_t(a)], m_modified[size_t(b)]); break;
            }
            if (result != 0)
                return comparator.order == FileItemComparator::Order::forward ? result < 0 : result > 0;
        }
        // Items every comparator holds equal (one name in two folders of the
        // search results) keep a fixed order by their path.
        return x.url.path() < y.url.path();
    });
    QList<FileItem> result;
    result.reserve(qsizetype(rows.size()));
    for (const int row : rows)
        result.append(m_items.at(row));
    return result;
}
