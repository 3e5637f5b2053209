#pragma once

#include <QPointer>
#include <QStyledItemDelegate>

class FileBrowserManager;

// Draws one tile of the grid: the file's icon over its name, on a rounded
// card that shows whether the item is selected (the browser's selection,
// which the grid shares with the list).
class GridTileDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    static constexpr int tileWidth = 116;
    static constexpr int tileHeight = 118;

    explicit GridTileDelegate(FileBrowserManager *browser, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The width of the grid's columns, in which the tiles are centred.
    int cellWidth() const { return m_cellWidth; }
    void setCellWidth(int width) { m_cellWidth = width; }

    // The tile inside the cell the view gives, and its name area.
    static QRect tileRect(const QRect &cell);
    static QRect nameRect(const QRect &cell);
    static QRect iconRect(const QRect &cell);

private:
    QPointer<FileBrowserManager> m_browser;
    int m_cellWidth = tileWidth;
};
