/*
 * Shows each row of the item model as four columns and passes on the source's row insertions,
 * removals, resets and data changes one for one. That keeps the table's rows in step with the
 * source. Cell texts, icons and colours are worked out here from the row's FileItem; roles from
 * Qt::UserRole up go straight to the source. A sort request only sets the browser's sort order.
 * The source's re-sorting comes back as a layout change, whose persistent indexes are moved row by
 * row. Rename and appearance changes repaint only the cells they affect.
 */
#include "browser_views/FileTableModel.h"

#include "browser/FileBrowserManager.h"
#include "browser/FileItemModel.h"
#include "browser_views/LocaleFormat.h"
#include "browser_views/ShownFileName.h"
#include "design/ByteCountFormat.h"
#include "design/IconCache.h"
#include "design/Appearance.h"
#include "design/Palette.h"

FileTableModel::FileTableModel(FileBrowserManager *browser, FileItemModel *source, QObject *parent)
    : QAbstractTableModel(parent)
    , m_browser(browser)
    , m_source(source)
{
    // Each begin and end of the source maps to the table's own. The source is flat, so the parent
    // here is always the root and row numbers carry over unchanged.
    connect(source, &QAbstractItemModel::rowsAboutToBeInserted, this,
            [this](const QModelIndex &, int first, int last) { beginInsertRows({}, first, last); });
    connect(source, &QAbstractItemModel::rowsInserted, this, [this] { endInsertRows(); });
    connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex &, int first, int last) { beginRemoveRows({}, first, last); });
    connect(source, &QAbstractItemModel::rowsRemoved, this, [this] { endRemoveRows(); });
    connect(source, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    connect(source, &QAbstractItemModel::modelReset, this, [this] { endResetModel(); });
    // A change to any cell of a source row repaints the whole table row: source rows 3 to 5 become
    // cells (3, name) to (5, kind). No roles are passed on, so views refresh every role.
    connect(source, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &top, const QModelIndex &bottom) {
        emit dataChanged(index(top.row(), 0), index(bottom.row(), columnCount_ - 1));
    });
    // Layout changes go through slots that move persistent indexes, so that each of a moved row's
    // four columns follows it.
    connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, &FileTableModel::sourceLayoutAboutToBeChanged);
    connect(source, &QAbstractItemModel::layoutChanged, this, &FileTableModel::sourceLayoutChanged);
    // The name under the rename field goes while the field is shown, and
    // comes back with it: the field has no box to hide it.
    connect(browser, &FileBrowserManager::renamingIDChanged, this, [this] {
        // With the browser gone, no item counts as being renamed.
        const std::optional<QUrl> editing = m_browser ? m_browser->renamingID() : std::nullopt;
        // Both the item the field left and the one it now covers repaint their name cell: the old
        // one gets its name back, the new one loses it. Either may be absent or not shown, and the
        // row check skips it.
        for (const std::optional<QUrl> &url : {m_renaming, editing}) {
            const qsizetype row = url && m_browser ? m_browser->visibleRow(*url) : -1;
            if (row >= 0 && row < rowCount())
                emit dataChanged(index(int(row), name), index(int(row), name), {Qt::DisplayRole});
        }
        // Stored only after the loop, so that the previous item is still known while it is
        // repainted.
        m_renaming = editing;
    });
    // Colours come from resolved palette entries, so a change of appearance repaints the
    // foreground of every cell. An empty table has no range to name, hence the row check.
    connect(&Appearance::shared(), &Appearance::changed, this, [this] {
        if (rowCount() > 0)
            emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount_ - 1), {Qt::ForegroundRole});
    });
}

int FileTableModel::rowCount(const QModelIndex &parent) const
{
    // Flat: only the root has rows, one per source row.
    return parent.isValid() ? 0 : m_source->rowCount();
}

int FileTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : columnCount_;
}

FileItem FileTableModel::item(int row) const
{
    return m_source->item(row);
}

QVariant FileTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const FileItem &file = m_source->item(index.row());
    // Custom roles ignore the column and come from the source's row, so every column of a row
    // gives the same value.
    if (role >= Qt::UserRole)
        return m_source->data(m_source->index(index.row()), role);
    switch (index.column()) {
    case name:
        switch (role) {
        case Qt::DisplayRole:
            // Empty while this item is being renamed, so only the field's text is seen; the
            // accessible text below keeps the name.
            if (m_browser && m_browser->renamingID() == file.url)
                return QString();
            return shownFileName(file.name);
        case Qt::AccessibleTextRole: return shownFileName(file.name);
        case Qt::AccessibleDescriptionRole: return file.kindDescription();
        case Qt::DecorationRole: return IconCache::shared().icon(file);
        // Hidden files draw their name with 0.55 as the factor on the ink, others with 1.0.
        case Qt::ForegroundRole: return resolved(Palette::ink, file.isHidden ? 0.55 : 1.0);
        }
        break;
    case modified:
        if (role == Qt::DisplayRole)
            return dateText(file.modified);
        if (role == Qt::ForegroundRole)
            return resolved(Palette::inkSecondary);
        break;
    case size:
        if (role == Qt::DisplayRole)
            return file.isPlainFolder() ? QStringLiteral("--") : formatByteCount(file.size);
        if (role == Qt::ForegroundRole)
            return resolved(Palette::inkSecondary);
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        break;
    case kind:
        if (role == Qt::DisplayRole)
            return file.kindDescription();
        if (role == Qt::ForegroundRole)
            return resolved(Palette::inkSecondary);
        break;
    }
    return {};
}

QVariant FileTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal display text is set here; any other orientation or role falls back to the
    // base class.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case name: return tr("Name");
    case modified: return tr("Date Modified");
    case size: return tr("Size");
    case kind: return tr("Kind");
    }
    return {};
}

Qt::ItemFlags FileTableModel::flags(const QModelIndex &index) const
{
    // The empty area (an invalid index) accepts drops, and every item can be selected, dragged and
    // dropped onto.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}

FileItemComparator::Key FileTableModel::keyOfColumn(int column)
{
    switch (column) {
    case modified: return FileItemComparator::Key::modified;
    case size: return FileItemComparator::Key::sortSize;
    case kind: return FileItemComparator::Key::kindDescription;
    // Any column not listed, including an out-of-range one, sorts by name.
    default: return FileItemComparator::Key::name;
    }
}

int FileTableModel::columnOfKey(FileItemComparator::Key key)
{
    switch (key) {
    case FileItemComparator::Key::name: return name;
    case FileItemComparator::Key::modified: return modified;
    case FileItemComparator::Key::sortSize: return size;
    case FileItemComparator::Key::kindDescription: return kind;
    }
    // Reached only for a key the switch does not name.
    return -1;
}

void FileTableModel::sort(int column, Qt::SortOrder order)
{
    // Without a browser, or for a column out of range, nothing changes; the table never reorders
    // its own rows here.
    if (!m_browser || column < 0 || column >= columnCount_)
        return;
    // The order becomes a single key: for example Size, descending, sets sortSize with reverse
    // order.
    m_browser->setSortOrder({{keyOfColumn(column), order == Qt::AscendingOrder ? FileItemComparator::Order::forward
                                                                               : FileItemComparator::Order::reverse}});
}

QString FileTableModel::dateText(const QDateTime &date)
{
    return LocaleFormat::dateTime(date);
}

// Persistent indexes of every column follow their rows through the item
// model's moves, as a sort moves rows without a reset.
void FileTableModel::sourceLayoutAboutToBeChanged()
{
    // Views are told first, so that they hand over their indexes before the mapping is recorded.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Each persistent index of the table is paired, by position, with a persistent index on the
    // same source row, which the source moves along with its item.
    m_layoutProxies = persistentIndexList();
    m_layoutSources.clear();
    for (const QModelIndex &proxy : std::as_const(m_layoutProxies))
        m_layoutSources.append(QPersistentModelIndex(m_source->index(proxy.row())));
}

void FileTableModel::sourceLayoutChanged()
{
    // Each saved table index becomes the cell in the same column at its source index's new row;
    // for example (2, size) whose source row moved to 7 becomes (7, size). A source row that
    // vanished gives an invalid index.
    QModelIndexList moved;
    for (qsizetype i = 0; i < m_layoutProxies.size(); ++i) {
        const QPersistentModelIndex &source = m_layoutSources.at(i);
        moved.append(source.isValid() ? index(source.row(), m_layoutProxies.at(i).column()) : QModelIndex());
    }
    changePersistentIndexList(m_layoutProxies, moved);
    // Cleared so that the next layout change starts without pairs left over.
    m_layoutProxies.clear();
    m_layoutSources.clear();
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
