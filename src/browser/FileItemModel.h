#pragma once

#include "browser/VisibleItemsChange.h"
#include "model/FileItem.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>

class FileBrowserManager;

// The visible items of a browser as an item model, one row per item in the
// browser's order, for the views. It follows the browser row by row: a
// listing that changes one file changes one row; a new sort order moves the
// rows (persistent indexes follow their items); a new folder resets.
class FileItemModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        NameRole = Qt::UserRole + 1, // also Qt::DisplayRole
        UrlRole,
        SizeRole,     // bytes; 0 for a folder
        SortSizeRole, // -1 for a plain folder
        KindRole,
        ModifiedRole,
        IsDirectoryRole,
        IsPlainFolderRole,
        IsSymbolicLinkRole,
        IsHiddenRole,
        ItemRole, // the FileItem itself
    };

    explicit FileItemModel(FileBrowserManager *browser, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    FileItem item(int row) const { return m_items.at(row); }

private:
    void apply(const VisibleItemsChange &change);
    void reset();

    QPointer<FileBrowserManager> m_browser;
    QList<FileItem> m_items;
};
