#pragma once

#include <QIdentityProxyModel>

// The grid's rows: the browser's item model as it is, with the texts the
// tiles show and read out (the name as drawn, the kind as the tile's value).
class FileTileModel : public QIdentityProxyModel
{
    Q_OBJECT

public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex &index, int role) const override;
    // The list view asks for every row's index on each layout; a flat list
    // needs no round trip through the source model for it.
    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
};
