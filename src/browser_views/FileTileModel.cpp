/*
 * Passes the item model through unchanged, except for the name and kind texts that tiles display
 * and read out, and builds indexes directly for the flat list.
 */
#include "browser_views/FileTileModel.h"

#include "browser/FileItemModel.h"
#include "browser_views/ShownFileName.h"

QVariant FileTileModel::data(const QModelIndex &index, int role) const
{
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        // Display and accessible text both come from the name role, so what is drawn and what is
        // read out match.
        return shownFileName(QIdentityProxyModel::data(index, FileItemModel::NameRole).toString());
    case Qt::AccessibleDescriptionRole: return QIdentityProxyModel::data(index, FileItemModel::KindRole);
    default: return QIdentityProxyModel::data(index, role);
    }
}

QModelIndex FileTileModel::index(int row, int column, const QModelIndex &parent) const
{
    // Only column 0 of a root row in range gives an index; anything else, or no source model,
    // gives an invalid one.
    if (parent.isValid() || column != 0 || row < 0 || !sourceModel() || row >= sourceModel()->rowCount())
        return {};
    return createIndex(row, column);
}
