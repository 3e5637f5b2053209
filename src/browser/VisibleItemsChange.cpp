/*
 * Works out how a visible list changed between two snapshots, as row ranges for a view model.
 * Items are matched by URL, and a longest increasing run of their new rows picks those that stay
 * put; the others count as removed and inserted. When every item stays but the order changes, the
 * change is a reorder; one needing more ranges than allowed becomes a reset, or for a reorder one
 * changed range over the whole list.
 */
#include "browser/VisibleItemsChange.h"

#include <QHash>

#include <algorithm>
#include <vector>

namespace {

void addRow(QList<VisibleItemsChange::Range> &ranges, qsizetype row)
{
    // Extends the last range when the row follows it, so rows 3, 4, 5, 8 give {3, 3} and {8, 1};
    // rows must come in ascending order.
    if (!ranges.isEmpty() && ranges.last().first + ranges.last().count == row)
        ++ranges.last().count;
    else
        ranges.append({row, 1});
}

// Which entries of `sequence` form a longest strictly increasing run (not
// necessarily adjacent): the items that keep their places relative to each
// other. O(n log n).
std::vector<bool> longestIncreasing(const std::vector<qsizetype> &sequence)
{
    std::vector<qsizetype> tails;       // index into sequence of the smallest tail per length
    // before links each entry to its predecessor in its run, for the walk back.
    std::vector<qsizetype> before(sequence.size(), -1);
    for (size_t i = 0; i < sequence.size(); ++i) {
        // Searching with less-than keeps runs strictly increasing: an equal value replaces a tail
        // instead of extending it.
        const auto place = std::lower_bound(tails.begin(), tails.end(), sequence[i],
                                            [&](qsizetype tail, qsizetype value) { return sequence[size_t(tail)] < value; });
        if (place != tails.begin())
            before[i] = *(place - 1);
        if (place == tails.end())
            tails.push_back(qsizetype(i));
        else
            *place = qsizetype(i);
    }
    std::vector<bool> kept(sequence.size(), false);
    // E.g. 2, 0, 1, 3: tails end as indexes 1, 2, 3, the walk goes 3, 2, 1, so only the 2 is left
    // out.
    for (qsizetype i = tails.empty() ? -1 : tails.back(); i >= 0; i = before[size_t(i)])
        kept[size_t(i)] = true;
    return kept;
}

} // namespace

QHash<QUrl, qsizetype> VisibleItemsChange::rowsByUrl(const QList<FileItem> &items)
{
    QHash<QUrl, qsizetype> rows;
    rows.reserve(items.size());
    // With a repeated URL the later row wins.
    for (qsizetype row = 0; row < items.size(); ++row)
        rows.insert(items.at(row).url, row);
    return rows;
}

VisibleItemsChange VisibleItemsChange::between(const QList<FileItem> &before, const QList<FileItem> &after,
                                               qsizetype maximumRanges)
{
    return between(before, after, rowsByUrl(after), maximumRanges);
}

VisibleItemsChange VisibleItemsChange::between(const QList<FileItem> &before, const QList<FileItem> &after,
                                               const QHash<QUrl, qsizetype> &rowAfter, qsizetype maximumRanges)
{

    // The rows of the items present before and after, in the order before.
    std::vector<qsizetype> oldRows;
    std::vector<qsizetype> newRows;
    oldRows.reserve(size_t(before.size()));
    newRows.reserve(size_t(before.size()));
    for (qsizetype row = 0; row < before.size(); ++row) {
        const auto found = rowAfter.constFind(before.at(row).url);
        if (found != rowAfter.constEnd()) {
            oldRows.push_back(row);
            newRows.push_back(*found);
        }
    }
    return fromMatches(before, after, oldRows, newRows, true, maximumRanges);
}

VisibleItemsChange VisibleItemsChange::fromMatches(const QList<FileItem> &before, const QList<FileItem> &after,
                                                   const std::vector<qsizetype> &oldRows,
                                                   const std::vector<qsizetype> &newRows, bool valuesMayDiffer,
                                                   qsizetype maximumRanges)
{
    VisibleItemsChange change;
    if (before.isEmpty() && !after.isEmpty())
        change.inserted.append({0, after.size()});
    if (!before.isEmpty() && after.isEmpty())
        change.removed.append({0, before.size()});
    if (before.isEmpty() || after.isEmpty())
        return change;
    // No item survives in both: a reset replaces removing and inserting everything.
    if (newRows.empty()) {
        change.reset = true;
        return change;
    }
    // Values are compared only when the caller says they may differ.
    auto differs = [&](size_t i) { return valuesMayDiffer && !(before.at(oldRows[i]) == after.at(newRows[i])); };

    const std::vector<bool> kept = longestIncreasing(newRows);
    const qsizetype keptCount = qsizetype(std::count(kept.begin(), kept.end(), true));
    // E.g. A, B, C becoming C, A, B: all three matched, counts equal, only A and B kept, so a
    // reorder.
    if (before.size() == after.size() && qsizetype(newRows.size()) == before.size() && keptCount < before.size()) {
        // The same items in a new order: the rows move as a whole, and those
        // whose values changed as well are named.
        change.reordered = true;
        std::vector<qsizetype> changedRows;
        for (size_t i = 0; i < newRows.size(); ++i)
            if (differs(i))
                changedRows.push_back(newRows[i]);
        std::sort(changedRows.begin(), changedRows.end());
        for (const qsizetype row : changedRows)
            addRow(change.changed, row);
        // Too many ranges widen to one range over the whole list.
        if (change.changed.size() > maximumRanges)
            change.changed = {{0, after.size()}};
        return change;
    }
    std::vector<bool> oldKept(size_t(before.size()), false);
    std::vector<bool> newKept(size_t(after.size()), false);
    for (size_t i = 0; i < kept.size(); ++i) {
        if (kept[i]) {
            oldKept[size_t(oldRows[i])] = true;
            newKept[size_t(newRows[i])] = true;
        }
    }
    // Rows outside the kept run are removed by their old rows and inserted by their new ones, both
    // ascending as addRow needs.
    for (qsizetype row = 0; row < before.size(); ++row)
        if (!oldKept[size_t(row)])
            addRow(change.removed, row);
    for (qsizetype row = 0; row < after.size(); ++row)
        if (!newKept[size_t(row)])
            addRow(change.inserted, row);
    // Kept items are in the same order before and after, so their changed
    // rows come out ascending.
    for (size_t i = 0; i < kept.size(); ++i)
        if (kept[i] && differs(i))
            addRow(change.changed, newRows[i]);

    // Too many ranges in all: the whole change collapses to a reset.
    if (change.removed.size() + change.inserted.size() + change.changed.size() > maximumRanges) {
        change = VisibleItemsChange();
        change.reset = true;
    }
    return change;
}
