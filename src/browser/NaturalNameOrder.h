#pragma once

#include "model/FileItem.h"

#include <QList>
#include <QString>

#include <memory>
#include <vector>

struct UCollator;

// The order in which a file manager shows names: letters compared without
// regard to case, runs of digits by their value ("file 2" before "file 10"),
// with the user's collation (English when the session has no locale). Names
// the collation holds equal are ordered by their code points and then by
// path, so the order never depends on the order of a listing. Copies share
// one collator; use each copy on one thread at a time.
class NaturalNameOrder
{
public:
    NaturalNameOrder();

    // Negative, 0 or positive; 0 only for the very same text.
    int compare(const QString &a, const QString &b) const;
    bool operator()(const QString &a, const QString &b) const { return compare(a, b) < 0; }

    // Sorts by name. Each name's collation key is worked out once, a long
    // list's on several threads.
    void sort(QList<FileItem> &items, Qt::SortOrder order = Qt::AscendingOrder) const;
    // The positions of the items in ascending order, worked out as sort() does.
    std::vector<qsizetype> sortedIndexes(const QList<FileItem> &items) const;

private:
    std::shared_ptr<UCollator> m_collator;
};
