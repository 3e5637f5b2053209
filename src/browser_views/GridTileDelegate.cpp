/*
 * Paints each grid tile: a rounded card whose fill and border show selection and focus, the file's
 * icon, and up to two centred lines of the name. All geometry is fixed and comes from the cell:
 * the tile is centred in it, the icon sits near the tile's top, and the name area fills the rest
 * inside the padding. The name is not drawn while the item is being renamed.
 */
#include "browser_views/GridTileDelegate.h"

#include "browser/FileBrowserManager.h"
#include "browser/FileItemModel.h"
#include "browser_views/ShownFileName.h"
#include "design/Appearance.h"
#include "design/FileIcon.h"
#include "design/Painting.h"
#include "design/Palette.h"
#include "design/TextStyle.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace {
// Pixel sizes: padding inside the tile, the icon's side, extra space above the icon, and the space
// between icon and name.
constexpr int padding = 10;
constexpr int iconSize = 52;
constexpr int iconTop = 4;
constexpr int gap = 8;

// Up to two lines, the second cut in the middle when the name is longer.
QStringList nameLines(const QString &name, const QFont &font, int width)
{
    const QFontMetrics metrics(font);
    // A name that fits the width stays on one line.
    if (metrics.horizontalAdvance(name) <= width)
        return {name};
    QTextLayout layout(name, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    // Only the first line is laid out, breaking at a word boundary where one fits; the rest of the
    // name becomes the second line, elided in the middle if it is still too wide.
    QTextLine first = layout.createLine();
    first.setLineWidth(width);
    layout.endLayout();
    const QString head = name.left(first.textLength());
    const QString rest = name.mid(first.textLength());
    return {head, metrics.elidedText(rest, Qt::ElideMiddle, width)};
}
} // namespace

GridTileDelegate::GridTileDelegate(FileBrowserManager *browser, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_browser(browser)
{
}

QSize GridTileDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    // Every cell has the same size: the set column width and the fixed tile height.
    return {m_cellWidth, tileHeight};
}

// The tile centred in the cell the view gives (its column, which may be
// wider than the tile).
QRect GridTileDelegate::tileRect(const QRect &cell)
{
    // For example, a 140-wide cell at x = 0 puts the 116-wide tile at x = 12; a cell narrower than
    // the tile gives a negative offset.
    return QRect(cell.left() + (cell.width() - tileWidth) / 2, cell.top() + (cell.height() - tileHeight) / 2, tileWidth,
                 tileHeight);
}

QRect GridTileDelegate::iconRect(const QRect &cell)
{
    const QRect tile = tileRect(cell);
    // With a tile width of 116 and an icon of 52, the icon starts 32 in from the tile's left edge
    // and 14 below its top.
    return QRect(tile.left() + (tileWidth - iconSize) / 2, tile.top() + padding + iconTop, iconSize, iconSize);
}

QRect GridTileDelegate::nameRect(const QRect &cell)
{
    const QRect tile = tileRect(cell);
    // bottom() is inclusive, hence the +1. The area runs from gap below the icon to padding above
    // the tile's bottom, which gives 96 by 34 for the fixed sizes.
    const int top = iconRect(cell).bottom() + 1 + gap;
    return QRect(tile.left() + padding, top, tileWidth - 2 * padding, tile.bottom() - padding - top + 1);
}

void GridTileDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const FileItem item = index.data(FileItemModel::ItemRole).value<FileItem>();
    // Selection is read from the browser, not from the view's selection model, so the grid and the
    // list draw the same one.
    const bool selected = m_browser && m_browser->selection().contains(item.url);
    const QRect cell = option.rect;
    const QRectF tile = tileRect(cell);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    Painting::fill(*painter, Painting::roundedRect(tile, 12), resolved(selected ? Palette::accentSoft : Palette::surface));
    // Selection wins over focus, and focus over the plain hairline border.
    if (selected)
        Painting::strokeInside(*painter, tile, 12, resolved(Palette::accent, 0.6), 1.5);
    else if (option.state & QStyle::State_HasFocus)
        Painting::strokeInside(*painter, tile, 12, resolved(Palette::accent), 2.0);
    else
        Painting::strokeInside(*painter, tile, 12, resolved(Palette::hairline), 1.0);

    FileIcon::paint(*painter, iconRect(cell), item);

    // While the item is renamed, its name is left out so the field lies over an empty area.
    const bool editing = m_browser && m_browser->renamingID() == item.url;
    if (!editing) {
        const QFont font = TextStyles::font(TextStyle::callout, selected ? QFont::DemiBold : QFont::Normal);
        painter->setFont(font);
        // Selected names use the accent text colour and demi-bold; hidden files are dimmed with a
        // factor of 0.55.
        painter->setPen(resolved(selected ? Palette::accentText : Palette::ink, item.isHidden ? 0.55 : 1.0));
        const QRect names = nameRect(cell);
        const QStringList lines = nameLines(shownFileName(item.name), font, names.width());
        const int lineHeight = QFontMetrics(font).height();
        // Each line gets its own band, one font height tall, down from the name area's top,
        // centred and not wrapped again.
        for (qsizetype i = 0; i < lines.size(); ++i)
            painter->drawText(QRect(names.left(), names.top() + int(i) * lineHeight, names.width(), lineHeight),
                              Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, lines.at(i));
    }
    painter->restore();
}
