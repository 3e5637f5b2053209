/*
 * A wrapping layout built on the static rows, which breaks a list of sizes into rows; sizeFor
 * totals those rows into a size. The layout's size hints and setGeometry run both on the sizeHints
 * of its non-empty items. Hidden items are skipped throughout, so the indices from rows refer to
 * the shown items, not to m_items. Because height depends on width, the layout reports
 * heightForWidth.
 */
#include "FlowRow.h"

#include <QWidget>

#include <algorithm>

QList<FlowRow::Row> FlowRow::rows(const QList<QSize> &sizes, int spacing, int maxWidth)
{
    QList<Row> result{Row{}};
    for (int i = 0; i < sizes.size(); ++i) {
        const QSize size = sizes.at(i);
        // Example, sizes 40, 40 and 40 with spacing 10 and maxWidth 100: the second item makes the
        // row 90 wide, the third would make it 140, so it starts row two.
        if (!result.last().indices.isEmpty() && size.width() + spacing + result.last().width > maxWidth)
            result.append(Row{});
        Row &row = result.last();
        // Spacing is counted only between items, never before the first.
        row.width += row.indices.isEmpty() ? size.width() : size.width() + spacing;
        row.height = std::max(row.height, size.height());
        row.indices.append(i);
    }
    return result;
}

QSize FlowRow::sizeFor(const QList<QSize> &sizes, int spacing, std::optional<int> width)
{
    if (sizes.isEmpty())
        return QSize(width.value_or(0), 0);
    // With no width given, the int maximum keeps everything on one row.
    const QList<Row> laid = rows(sizes, spacing, width.value_or(std::numeric_limits<int>::max()));
    // Spacing goes only between rows: n rows have n-1 gaps.
    int height = spacing * int(laid.size() - 1);
    int widest = 0;
    for (const Row &row : laid) {
        height += row.height;
        widest = std::max(widest, row.width);
    }
    // A width that was asked for is reported as given; only the unbounded case reports the widest
    // row.
    return QSize(width.value_or(widest), height);
}

FlowRow::FlowRow(int spacing, QWidget *parent)
    : QLayout(parent)
    , m_flowSpacing(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowRow::~FlowRow()
{
    // The layout owns its items and deletes them.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowRow::addItem(QLayoutItem *item)
{
    m_items.append(item);
    invalidate();
}

int FlowRow::count() const
{
    return int(m_items.size());
}

QLayoutItem *FlowRow::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem *FlowRow::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem *item = m_items.takeAt(index);
    invalidate();
    return item;
}

Qt::Orientations FlowRow::expandingDirections() const
{
    return Qt::Horizontal;
}

bool FlowRow::hasHeightForWidth() const
{
    return true;
}

QList<QSize> FlowRow::itemSizes() const
{
    QList<QSize> sizes;
    for (QLayoutItem *item : m_items)
        if (!item->isEmpty())
            sizes.append(item->sizeHint());
    return sizes;
}

int FlowRow::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    return sizeFor(itemSizes(), m_flowSpacing, width - m.left() - m.right()).height() + m.top() + m.bottom();
}

QSize FlowRow::sizeHint() const
{
    const QMargins m = contentsMargins();
    return sizeFor(itemSizes(), m_flowSpacing, std::nullopt) + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowRow::minimumSize() const
{
    // Narrow enough to wrap down to one item a row; never narrower than the
    // widest item, so no item is cut by the window's edge.
    const QMargins m = contentsMargins();
    int widest = 0;
    for (const QSize &size : itemSizes())
        widest = std::max(widest, size.width());
    const int width = widest + m.left() + m.right();
    // The height at that width, which allows for one item per row.
    return QSize(width, heightForWidth(width));
}

void FlowRow::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    const QRect area = rect.marginsRemoved(contentsMargins());
    QList<QLayoutItem *> shown;
    for (QLayoutItem *item : m_items)
        if (!item->isEmpty())
            shown.append(item);
    QList<QSize> sizes;
    for (QLayoutItem *item : shown)
        sizes.append(item->sizeHint());
    int y = area.top();
    // Rows break at the area's width after margins, the same width heightForWidth uses, so the
    // reported height fits what is laid out.
    for (const Row &row : rows(sizes, m_flowSpacing, area.width())) {
        int x = area.left();
        for (int index : row.indices) {
            // Items keep their own size and hang from the row's top.
            shown.at(index)->setGeometry(QRect(QPoint(x, y), sizes.at(index)));
            x += sizes.at(index).width() + m_flowSpacing;
        }
        // Each row advances y by its tallest item plus the spacing.
        y += row.height + m_flowSpacing;
    }
}
