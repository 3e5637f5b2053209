#pragma once

#include "model/FileItem.h"

#include <QHash>
#include <QList>

#include <vector>

// What became of the browser's visible list in one step, row by row, so that
// a view updates rows instead of starting over. Applying it to the previous
// list: take out the `removed` rows (rows of the previous list, last range
// first), put in the `inserted` rows (rows of the new list, first range
// first), then the `changed` rows (rows of the new list) hold new values of
// the same items. `reordered`: the same items in a new order, with `changed`
// naming (in rows of the new list) those whose values changed too; `reset`:
// anything else, without ranges.
struct VisibleItemsChange {
    struct Range {
        qsizetype first = 0;
        qsizetype count = 0;
        bool operator==(const Range &) const = default;
    };

    bool reset = false;
    bool reordered = false;
    QList<Range> removed;
    QList<Range> inserted;
    QList<Range> changed;

    bool isEmpty() const { return !reset && !reordered && removed.isEmpty() && inserted.isEmpty() && changed.isEmpty(); }
    bool operator==(const VisibleItemsChange &) const = default;

    // Items are the same item when their URLs are equal. A change that would
    // take more than `maximumRanges` ranges is a reset.
    static VisibleItemsChange between(const QList<FileItem> &before, const QList<FileItem> &after,
                                      qsizetype maximumRanges = 256);
    // The same with the rows of `after` by URL already at hand.
    static VisibleItemsChange between(const QList<FileItem> &before, const QList<FileItem> &after,
                                      const QHash<QUrl, qsizetype> &rowsAfter, qsizetype maximumRanges = 256);
    static QHash<QUrl, qsizetype> rowsByUrl(const QList<FileItem> &items);
    // The same from the items found in both lists: oldRows[i] before is
    // newRows[i] after, in ascending order of oldRows. Without
    // `valuesMayDiffer`, matched items are known to be equal.
    static VisibleItemsChange fromMatches(const QList<FileItem> &before, const QList<FileItem> &after,
                                          const std::vector<qsizetype> &oldRows, const std::vector<qsizetype> &newRows,
                                          bool valuesMayDiffer, qsizetype maximumRanges = 256);
};
