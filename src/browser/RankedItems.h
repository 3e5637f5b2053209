#pragma once

#include "browser/FileItemComparator.h"
#include "model/FileItem.h"

#include <QHash>
#include <QList>

#include <memory>
#include <vector>

// A list of items with what sorting them needs worked out once: each name's
// place in natural order (one collation key per name, not one collation per
// comparison), each kind's place in code-point order and each date as a
// number. Any sort order then compares integers. Made on any thread; copies
// share one unchanging state.
class RankedItems
{
public:
    enum class Lookup { none, byUrl };

    RankedItems();
    // Puts the items in natural name order and ranks them; a long list's
    // collation keys are made on several threads. With `byUrl`, indexOf()
    // finds items by URL.
    static RankedItems rank(QList<FileItem> items, Lookup lookup = Lookup::byUrl);

    // The items in natural name order.
    const QList<FileItem> &items() const { return d->items; }
    qsizetype size() const { return d->items.size(); }
    bool isEmpty() const { return d->items.isEmpty(); }
    // The position of the item with this URL in items(); -1 when there is
    // none (or the lookup was not made).
    qsizetype indexOf(const QUrl &url) const { return d->indexOf.value(url, -1); }
    // Whether both are copies of one ranking.
    bool isSameRanking(const RankedItems &other) const { return d == other.d; }

    // The browser's visible list: hidden items left out unless shown, sorted
    // by `order` (ties broken by natural name order, then by path), plain
    // folders first; as positions in items(), or as the items.
    std::vector<int> visibleIndexes(const QList<FileItemComparator> &order, bool showHidden) const;
    QList<FileItem> visible(const QList<FileItemComparator> &order, bool showHidden) const;

private:
    struct Data {
        QList<FileItem> items;
        std::vector<int> nameRank; // equal names share a rank
        std::vector<int> kindRank;
        std::vector<qint64> modified; // milliseconds since the epoch
        std::vector<qint64> sortSize;
        std::vector<char> hidden;
        std::vector<char> plainFolder;
        QHash<QUrl, int> indexOf;
    };
    std::shared_ptr<const Data> d;
};
