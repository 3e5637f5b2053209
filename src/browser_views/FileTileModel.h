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
    // The grid asks for an index of each tile it draws or looks up; a flat
    // list needs no round trip through the source model for it.
    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
};
