/*
 * Presents the browser's visible items as a flat list model, keeping its own copy and updating it
 * from each change the browser announces. A reset reloads everything. A reorder moves persistent
 * indexes to each item's new row. Otherwise removals and insertions are replayed as row operations
 * before the copy takes the new values. While inserting, the model reads rows from the browser's
 * new list up to the end of the range just inserted, and from its old copy, shifted, after it, so
 * each step matches what views were told. When the browser is destroyed the model empties itself.
 */
#include "browser/FileItemModel.h"

#include "browser/FileBrowserManager.h"

FileItemModel::FileItemModel(FileBrowserManager *browser, QObject *parent)
    : QAbstractListModel(parent)
    , m_browser(browser)
{
    // Without a browser the model stays empty and never updates.
    if (!browser)
        return;
    m_items = browser->visibleItems();
    connect(browser, &FileBrowserManager::visibleRowsChanged, this, &FileItemModel::apply);
    connect(browser, &QObject::destroyed, this, [this] {
        beginResetModel();
        m_items.clear();
        endResetModel();
    });
}

int FileItemModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    return int(m_items.size() + (m_inserting ? m_inserting->shift : 0));
}

const FileItem &FileItemModel::itemAt(qsizetype row) const
{
    if (!m_inserting)
        return m_items.at(row);
    // With old items [A,B,C] and new [A,X,B,C], inserting one row at 1 gives end 2 and shift 1:
    // rows 0 and 1 come from the new list (A, X), and row 2 reads old row 1, B.
    return row < m_inserting->end ? m_inserting->after.at(row) : m_items.at(row - m_inserting->shift);
}

QVariant FileItemModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const FileItem &item = itemAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return item.name;
    case UrlRole: return item.url;
    case SizeRole: return item.size;
    case SortSizeRole: return item.sortSize();
    case KindRole: return item.kindDescription();
    case ModifiedRole: return item.modified;
    case IsDirectoryRole: return item.isDirectory;
    case IsPlainFolderRole: return item.isPlainFolder();
    case IsSymbolicLinkRole: return item.isSymbolicLink;
    case IsHiddenRole: return item.isHidden;
    case ItemRole: return QVariant::fromValue(item);
    default: return {};
    }
}

QHash<int, QByteArray> FileItemModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert({
        {NameRole, "name"},
        {UrlRole, "url"},
        {SizeRole, "size"},
        {SortSizeRole, "sortSize"},
        {KindRole, "kind"},
        {ModifiedRole, "modified"},
        {IsDirectoryRole, "isDirectory"},
        {IsPlainFolderRole, "isPlainFolder"},
        {IsSymbolicLinkRole, "isSymbolicLink"},
        {IsHiddenRole, "isHidden"},
        {ItemRole, "item"},
    });
    return names;
}

void FileItemModel::reset()
{
    beginResetModel();
    m_items = m_browser ? m_browser->visibleItems() : QList<FileItem>();
    endResetModel();
}

void FileItemModel::apply(const VisibleItemsChange &change)
{
    if (!m_browser)
        return;
    const QList<FileItem> after = m_browser->visibleItems();
    if (change.reset) {
        reset();
        return;
    }
    if (change.reordered) {
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        const QModelIndexList before = persistentIndexList();
        QModelIndexList moved;
        moved.reserve(before.size());
        for (const QModelIndex &index : before) {
            // Each index follows its item by URL to the new row. Items no longer visible get an
            // invalid index.
            const qsizetype row = m_browser->visibleRow(itemAt(index.row()).url);
            moved.append(row >= 0 ? createIndex(int(row), index.column()) : QModelIndex());
        }
        m_items = after;
        changePersistentIndexList(before, moved);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
        for (const VisibleItemsChange::Range &range : change.changed)
            emit dataChanged(index(int(range.first)), index(int(range.first + range.count - 1)));
        return;
    }
    // Ranges are removed from the last one back, so removing one does not shift the rows of ranges
    // before it. This holds if the ranges come in ascending order.
    for (auto range = change.removed.crbegin(); range != change.removed.crend(); ++range) {
        beginRemoveRows(QModelIndex(), int(range->first), int(range->first + range->count - 1));
        m_items.remove(range->first, range->count);
        endRemoveRows();
    }
    qsizetype shift = 0;
    for (const VisibleItemsChange::Range &range : change.inserted) {
        beginInsertRows(QModelIndex(), int(range.first), int(range.first + range.count - 1));
        shift += range.count;
        // The shift counts every row inserted so far, so the row count and itemAt agree with each
        // insertion as views see it.
        m_inserting = Inserting{after, range.first + range.count, shift};
        endInsertRows();
    }
    m_inserting.reset();
    // Kept rows take their new values too; the changed ones are announced.
    m_items = after;
    for (const VisibleItemsChange::Range &range : change.changed)
        emit dataChanged(index(int(range.first)), index(int(range.first + range.count - 1)));
}
