#pragma once

#include "browser/VisibleItemsChange.h"
#include "model/FileItem.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>

#include <optional>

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

    FileItem item(int row) const { return itemAt(row); }

private:
    void apply(const VisibleItemsChange &change);
    void reset();
    const FileItem &itemAt(qsizetype row) const;

    QPointer<FileBrowserManager> m_browser;
    QList<FileItem> m_items;
    // While the inserted ranges of one change are announced: rows before
    // `end` are already those of the new list, the others are m_items moved
    // down by `shift`. Many ranges into a large list then cost one pass,
    // not one move of the whole list per range.
    struct Inserting {
        QList<FileItem> after;
        qsizetype end = 0;
        qsizetype shift = 0;
    };
    std::optional<Inserting> m_inserting;
};
