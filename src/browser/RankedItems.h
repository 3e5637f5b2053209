#pragma once

#include "browser/FileItemComparator.h"
#include "model/FileItem.h"

#include <QList>

#include <vector>

// A list of items with what sorting them needs worked out once: each name's
// place in natural order (one collation key per name, not one collation per
// comparison), each kind's place in code-point order and each date as a
// number. Any sort order then compares integers. Made on any thread; a value.
class RankedItems
{
public:
    RankedItems() = default;
    // Puts the items in natural name order and ranks them; a long list's
    // collation keys are made on several threads.
    static RankedItems rank(QList<FileItem> items);

    // The items in natural name order.
    const QList<FileItem> &items() const { return m_items; }
    qsizetype size() const { return m_items.size(); }
    bool isEmpty() const { return m_items.isEmpty(); }

    // The browser's visible list: hidden items left out unless shown, sorted
    // by `order` (ties broken by path), plain folders first.
    QList<FileItem> visible(const QList<FileItemComparator> &order, bool showHidden) const;

private:
    QList<FileItem> m_items;
    std::vector<int> m_nameRank; // equal names share a rank
    std::vector<int> m_kindRank;
    std::vector<qint64> m_modified; // milliseconds since the epoch
};
