#pragma once

#include "browser/FileItemComparator.h"
#include "model/FileItem.h"

#include <QAbstractTableModel>
#include <QList>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QUrl>

#include <optional>

class FileBrowserManager;
class FileItemModel;

// The browser's item model in the list's four columns (name, date modified,
// size, kind). It forwards the item model's row-level changes, so a listing
// never resets the table; sorting by a column writes the browser's sort order.
class FileTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { name, modified, size, kind, columnCount_ };

    FileTableModel(FileBrowserManager *browser, FileItemModel *source, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    void sort(int column, Qt::SortOrder order) override;

    FileItem item(int row) const;
    FileItemModel *source() const { return m_source; }

    // The sort key of a column and back; a key no column shows gives -1.
    static FileItemComparator::Key keyOfColumn(int column);
    static int columnOfKey(FileItemComparator::Key key);
    // The date as the locale arranges year, short month, day, hour and minute.
    static QString dateText(const QDateTime &date);

private:
    void sourceLayoutAboutToBeChanged();
    void sourceLayoutChanged();

    QPointer<FileBrowserManager> m_browser;
    FileItemModel *m_source;
    QList<QPersistentModelIndex> m_layoutSources;
    QModelIndexList m_layoutProxies;
    // The item whose name the rename field stands over.
    std::optional<QUrl> m_renaming;
};
