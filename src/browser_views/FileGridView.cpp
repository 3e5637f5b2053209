/*
 * A QListView whose layout is computed here rather than by the list view: tiles sit in equal
 * columns sized by fit(), which is cached per width, and cellRect, indexAt, rowsBetween and
 * contentHeight all derive from it. GridTileDelegate draws each tile over a FileTileModel that
 * wraps the FileItemModel. Mouse and keys change the selection held by FileBrowserManager;
 * mirrorSelection copies it into the view's selection model, which paintEvent reads. Context
 * menus, drags, drops, the clipboard and the keys shared with the list view all go through
 * m_interaction, which finds tiles with tileAt.
 */
#include "browser_views/FileGridView.h"

#include "browser/FileBrowserManager.h"
#include "browser/FileItemModel.h"
#include "browser_views/FileTileModel.h"
#include "browser_views/GridTileDelegate.h"
#include "browser_views/RenameEditor.h"
#include "design/Appearance.h"
#include "design/Palette.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>

FileGridView::FileGridView(FileBrowserManager *browser, FileItemModel *model, BrowserCommands commands,
                           QWidget *parent)
    : QListView(parent)
    , m_browser(browser)
    , m_model(model)
    , m_delegate(new GridTileDelegate(browser, this))
    , m_interaction(this, browser, model, std::move(commands),
                    [this](const QPoint &position) { return tileAt(position); })
{
    // The geometry reads the rows from here on.
    setItemDelegate(m_delegate);
    auto *tiles = new FileTileModel(this);
    tiles->setSourceModel(model);
    setModel(tiles);
    // Added rows come through rowsInserted; resets and moves through a layout.
    connect(this->model(), &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex &, int first) { rowsChanged(first); });
    // The top and bottom margins stay put; the tiles scroll between them.
    setViewportMargins(0, margin - spacing / 2, 0, margin - spacing / 2);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    // With no built-in selection, editing or drag, the press, key and move handlers below are the
    // only way the selection changes.
    setDragEnabled(false); // drags start from mouseMoveEvent, carrying the pressed tile only
    setAccessibleName(tr("Files"));
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);

    auto repaint = [this] { viewport()->update(); };
    connect(browser, &FileBrowserManager::selectionChanged, this, repaint);
    // The tiles draw the browser's selection themselves; the view's own
    // selection mirrors it for assistive technology, which reads it there.
    connect(browser, &FileBrowserManager::selectionChanged, this, &FileGridView::mirrorSelection);
    connect(browser, &FileBrowserManager::visibleItemsChanged, this, &FileGridView::mirrorSelection);
    connect(browser, &FileBrowserManager::renamingIDChanged, this, repaint);
    connect(&Appearance::shared(), &Appearance::changed, this, repaint);
    // The rename field is placed over the delegate's name area of the tile and centred to match
    // the drawn name.
    m_rename = new RenameEditor(this, browser, [this](const QModelIndex &index) {
        return GridTileDelegate::nameRect(visualRect(index));
    }, Qt::AlignHCenter);
    // Called once up front so the view's selection matches the browser's before any change signal
    // arrives.
    mirrorSelection();
}

// As many columns as fit at their narrowest, then as wide as the width
// allows up to their widest; what is left over goes evenly to both sides.
// Each tile sits centred in its column. The room of the vertical scroll bar
// is left out whether it shows or not, so that its coming and going never
// moves the tiles.
const FileGridView::Fit &FileGridView::fit() const
{
    // Example: if the inner width were 700, with spacing 10, minimumColumn 100 and maximumColumn
    // 160, then columns = 710 / 110 = 6 and column = (700 − 50) / 6 = 108. That leaves extra = 700
    // − 648 − 50 = 2, so left = margin + 1.
    if (m_fit.width == width())
        return m_fit;
    const int scrollBar = verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff
        ? 0
        : style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    const int inner = width() - 2 * frameWidth() - scrollBar - 2 * margin;
    // There is at least one column even when the width is too small for one; in that case the
    // clamp raises the column to minimumColumn and it overflows.
    const int columns = std::max(1, (inner + spacing) / (minimumColumn + spacing));
    const int column = std::clamp((inner - spacing * (columns - 1)) / columns, minimumColumn, maximumColumn);
    const int extra = std::max(0, inner - columns * column - spacing * (columns - 1));
    m_fit = {width(), columns, column, margin + extra / 2};
    return m_fit;
}

QRect FileGridView::cellRect(int row) const
{
    const Fit &f = fit();
    // Example: with 3 columns, row 7 is at column 1 of grid row 2, so x = left + 1 × (columnWidth
    // + spacing) and y = spacing/2 + 2 × (tileHeight + spacing).
    return QRect(f.left + row % f.columns * (f.columnWidth + spacing),
                 spacing / 2 + row / f.columns * (GridTileDelegate::tileHeight + spacing), f.columnWidth,
                 GridTileDelegate::tileHeight);
}

int FileGridView::contentHeight() const
{
    // Ceiling division counts a partly filled last grid row: 7 tiles in 3 columns make 3 rows.
    const int rows = (model()->rowCount() + fit().columns - 1) / fit().columns;
    return rows * (GridTileDelegate::tileHeight + spacing);
}

std::pair<int, int> FileGridView::rowsBetween(int top, int bottom) const
{
    const int pitch = GridTileDelegate::tileHeight + spacing;
    // Viewport y values become content y values and then whole grid rows. Example: with pitch 100,
    // spacing 10 and offset 250, top 0 gives (250 − 5) / 100 = 2, so the first model row is 2 ×
    // columns.
    const int first = std::max(0, (top + verticalOffset() - spacing / 2) / pitch);
    const int last = std::max(0, (bottom + verticalOffset() - spacing / 2) / pitch);
    const int count = model()->rowCount();
    // Both ends are capped by the row count, so an empty model gives (0, −1) and loops over the
    // range do not run.
    return {std::min(count, first * fit().columns), std::min(count, (last + 1) * fit().columns) - 1};
}

QRect FileGridView::visualRect(const QModelIndex &index) const
{
    // Only column-0 indexes of this view's own tile model have a place; anything else gets an
    // empty rect.
    if (!index.isValid() || index.model() != model() || index.column() != 0)
        return {};
    return cellRect(index.row()).translated(-horizontalOffset(), -verticalOffset());
}

QModelIndex FileGridView::indexAt(const QPoint &point) const
{
    const Fit &f = fit();
    const int x = point.x() + horizontalOffset() - f.left;
    const int y = point.y() + verticalOffset() - spacing / 2;
    // A point in the spacing between cells, or to the left of or above the first cell, hits
    // nothing.
    if (x < 0 || y < 0 || x % (f.columnWidth + spacing) >= f.columnWidth
        || y % (GridTileDelegate::tileHeight + spacing) >= GridTileDelegate::tileHeight)
        return {};
    const int column = x / (f.columnWidth + spacing);
    if (column >= f.columns)
        return {};
    // The row is computed in 64 bits before it is checked against the row count.
    const qint64 row = qint64(y / (GridTileDelegate::tileHeight + spacing)) * f.columns + column;
    return row < model()->rowCount() ? model()->index(int(row), 0) : QModelIndex();
}

void FileGridView::scrollTo(const QModelIndex &index, ScrollHint hint)
{
    const QRect cell = visualRect(index);
    if (!cell.isValid())
        return;
    const int height = viewport()->height();
    // Half a spacing is added above and below so the scrolled-to tile keeps its gap from the
    // viewport edge.
    const int top = cell.top() - spacing / 2;
    const int bottom = cell.bottom() + 1 + spacing / 2;
    int by = 0;
    switch (hint) {
    case PositionAtTop: by = top; break;
    case PositionAtBottom: by = bottom - height; break;
    case PositionAtCenter: by = (top + bottom - height) / 2; break;
    case EnsureVisible:
        // A tile above the view is scrolled down into sight. A tile below is scrolled up, but
        // never so far that its top leaves the view, as min(top, …) ensures when the tile is
        // taller than the viewport.
        if (top < 0)
            by = top;
        else if (bottom > height)
            by = std::min(top, bottom - height);
        break;
    }
    if (by != 0)
        verticalScrollBar()->setValue(verticalScrollBar()->value() + by);
}

QModelIndex FileGridView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers)
{
    const int count = model()->rowCount();
    if (count == 0)
        return {};
    const int columns = fit().columns;
    // A page is the number of whole grid rows in sight times the columns, and at least one grid
    // row.
    const int page = std::max(1, viewport()->height() / (GridTileDelegate::tileHeight + spacing)) * columns;
    const int current = currentIndex().isValid() ? currentIndex().row() : 0;
    int row = current;
    switch (cursorAction) {
    case MoveLeft:
    case MovePrevious: row = current - 1; break;
    case MoveRight:
    case MoveNext: row = current + 1; break;
    case MoveUp: row = current - columns; break;
    case MoveDown: row = current + columns; break;
    case MovePageUp: row = current - page; break;
    case MovePageDown: row = current + page; break;
    case MoveHome: row = 0; break;
    case MoveEnd: row = count - 1; break;
    }
    // Every move is clamped into the rows, so keys at an edge stay on the first or last tile.
    return model()->index(std::clamp(row, 0, count - 1), 0);
}

int FileGridView::horizontalOffset() const
{
    return horizontalScrollBar()->value();
}

int FileGridView::verticalOffset() const
{
    return verticalScrollBar()->value();
}

bool FileGridView::isIndexHidden(const QModelIndex &) const
{
    return false;
}

void FileGridView::setSelection(const QRect &rect, QItemSelectionModel::SelectionFlags command)
{
    const QRect band = rect.normalized();
    const auto [first, last] = rowsBetween(band.top(), band.bottom());
    QItemSelection selection;
    for (int row = first; row <= last; ++row) {
        // The rows come from whole grid rows in the band's height; the intersection test then
        // drops the tiles in those rows that lie outside the band horizontally.
        if (visualRect(model()->index(row, 0)).intersects(band))
            selection.select(model()->index(row, 0), model()->index(row, 0));
    }
    selectionModel()->select(selection, command);
}

// Only the selected tiles in sight: a selection of every row of a large
// folder must not cost a rectangle per row.
QRegion FileGridView::visualRegionForSelection(const QItemSelection &selection) const
{
    const auto [first, last] = rowsBetween(0, viewport()->height());
    QRegion region;
    for (const QItemSelectionRange &range : selection) {
        for (int row = std::max(first, range.top()); row <= std::min(last, range.bottom()); ++row)
            region += visualRect(model()->index(row, 0));
    }
    return region;
}

void FileGridView::updateGeometries()
{
    // The delegate learns the new column width only when it changes, and the tiles are repainted
    // then.
    if (m_delegate->cellWidth() != fit().columnWidth) {
        m_delegate->setCellWidth(fit().columnWidth);
        viewport()->update();
    }
    QScrollBar *bar = verticalScrollBar();
    bar->setSingleStep(GridTileDelegate::tileHeight + spacing / 2);
    bar->setPageStep(viewport()->height());
    // The range is zero when everything fits, so the scroll bar has nowhere to move.
    bar->setRange(0, std::max(0, contentHeight() - viewport()->height()));
    // Horizontal scrolling is ruled out; fit() always fits the columns to the width.
    horizontalScrollBar()->setRange(0, 0);
    QAbstractItemView::updateGeometries();
}

QSize FileGridView::viewportSizeHint() const
{
    return {viewport()->width(), contentHeight()};
}

void FileGridView::scrollContentsBy(int dx, int dy)
{
    // Pending repaint areas move with the content, so they still cover the tiles that asked for
    // them.
    scrollDirtyRegion(dx, dy);
    viewport()->scroll(dx, dy);
}

void FileGridView::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QRect area = event->rect();
    // Only the rows in the damaged area are visited, and each tile is painted only if its rect
    // meets that area.
    const auto [first, last] = rowsBetween(area.top(), area.bottom());
    // Only the item the keys are on without a selection shows the focus:
    // a selection shows where they are otherwise.
    const int cursor = hasFocus() ? m_interaction.cursorRow() : -1;
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = model()->index(row, 0);
        option.rect = visualRect(index);
        if (!option.rect.intersects(area))
            continue;
        option.state.setFlag(QStyle::State_Selected, selectionModel()->isSelected(index));
        option.state.setFlag(QStyle::State_HasFocus, row == cursor);
        itemDelegateForIndex(index)->paint(&painter, option, index);
    }
}

// The list view's own layout and its bookkeeping of rows are passed by.
void FileGridView::doItemsLayout()
{
    // QListView::doItemsLayout is skipped.
    QAbstractItemView::doItemsLayout();
}

void FileGridView::rowsAboutToBeRemoved(const QModelIndex &parent, int first, int last)
{
    // QListView's handler is skipped here too; the geometry update for removals runs from the
    // rowsRemoved connection in the constructor, after the rows are gone.
    QAbstractItemView::rowsAboutToBeRemoved(parent, first, last);
}

void FileGridView::rowsInserted(const QModelIndex &parent, int first, int last)
{
    QAbstractItemView::rowsInserted(parent, first, last);
    rowsChanged(first);
}

// Rows added or removed move the tiles after them only: when those are all
// below the viewport, nothing in sight changes but the scroll bar.
void FileGridView::rowsChanged(int first)
{
    updateGeometries();
    if (first <= rowsBetween(0, viewport()->height()).second)
        viewport()->update();
}

QRect FileGridView::tileRect(int row) const
{
    return GridTileDelegate::tileRect(visualRect(model()->index(row, 0)));
}

void FileGridView::selectOnly(const QUrl &url)
{
    m_browser->setSelection({url});
    // The clicked item becomes the anchor for later Shift-clicks, and the grid takes the keyboard.
    m_anchor = url;
    setFocus(Qt::OtherFocusReason);
}

void FileGridView::toggleSelection(const QUrl &url)
{
    QSet<QUrl> selection = m_browser->selection();
    // QSet::remove returns false when the item was not selected, so it is added instead.
    if (!selection.remove(url))
        selection.insert(url);
    m_browser->setSelection(selection);
    m_anchor = url;
}

void FileGridView::extendSelection(const QUrl &url)
{
    // With no anchor, or an anchor no longer among the visible items, the click acts as a plain
    // click and its item becomes the new anchor.
    const qsizetype from = m_anchor ? m_browser->visibleRow(*m_anchor) : -1;
    const qsizetype to = m_browser->visibleRow(url);
    if (from < 0 || to < 0) {
        selectOnly(url);
        return;
    }
    const QList<FileItem> items = m_browser->visibleItems();
    QSet<QUrl> range;
    // The range is inclusive and replaces the selection while the anchor stays put. Example: with
    // the anchor at row 5, a Shift-click on row 2 selects rows 2 to 5, and a later Shift-click on
    // row 8 selects rows 5 to 8.
    for (qsizetype row = std::min(from, to); row <= std::max(from, to); ++row)
        range.insert(items.at(row).url);
    m_browser->setSelection(range);
}

void FileGridView::moveSelection(Qt::Key arrow)
{
    const QList<FileItem> items = m_browser->visibleItems();
    if (items.isEmpty())
        return;
    // From the selection, else from the item the keys are on.
    qsizetype start = m_interaction.cursorRow();
    const QList<FileItem> selected = m_browser->selectedItems();
    // With several items selected, the move starts from the first one that selectedItems returns.
    if (!selected.isEmpty())
        start = m_browser->visibleRow(selected.first().url);
    qsizetype step = 0;
    switch (arrow) {
    case Qt::Key_Left: step = -1; break;
    case Qt::Key_Right: step = 1; break;
    case Qt::Key_Up: step = -verticalStep; break;
    case Qt::Key_Down: step = verticalStep; break;
    default: return;
    }
    // The target is clamped into the visible items, so a move past either end lands on the first
    // or last item.
    const qsizetype target = std::clamp<qsizetype>(start + step, 0, items.size() - 1);
    selectOnly(items.at(target).url);
    scrollTo(model()->index(int(target), 0));
}

void FileGridView::keyPressEvent(QKeyEvent *event)
{
    if (m_interaction.handleSharedKey(event))
        return;
    // Without the keypad flag, the arrow keys of the number pad behave like the others.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool control = modifiers & Qt::ControlModifier;
    const bool alt = modifiers & Qt::AltModifier;
    switch (event->key()) {
    case Qt::Key_Up:
        moveSelection(Qt::Key_Up);
        return;
    case Qt::Key_Down:
        // Alt+Down, and Control or Alt with Left or Right, fall through to ignore() so the parent
        // widget and shortcuts can handle them.
        if (alt)
            break;
        moveSelection(Qt::Key_Down);
        return;
    case Qt::Key_Left:
    case Qt::Key_Right:
        if (control || alt)
            break;
        moveSelection(Qt::Key(event->key()));
        return;
    case Qt::Key_A:
        if (control) {
            selectAll();
            return;
        }
        break;
    default: break;
    }
    // Keys not handled here are ignored so they propagate to the parent.
    event->ignore();
}

void FileGridView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const bool onTile = index.isValid() && tileRect(index.row()).contains(event->position().toPoint());
    // The pressed tile is cleared on every press, so a move can start a drag only from the current
    // press.
    m_pressed = QPersistentModelIndex();
    // Other buttons are accepted without touching the selection; the context menu arrives as its
    // own event.
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    // A press in empty space, including the part of a cell outside the tile, clears the selection.
    if (!onTile) {
        m_browser->setSelection({});
        event->accept();
        return;
    }
    const QUrl url = m_model->item(index.row()).url;
    m_pressed = index;
    m_pressPosition = event->position().toPoint();
    // Control wins when both Control and Shift are held.
    if (event->modifiers() & Qt::ControlModifier)
        toggleSelection(url);
    else if (event->modifiers() & Qt::ShiftModifier)
        extendSelection(url);
    else
        selectOnly(url);
    event->accept();
}

void FileGridView::mouseMoveEvent(QMouseEvent *event)
{
    // A drag starts once the pointer has moved the platform's drag distance from the press.
    if (m_pressed.isValid() && (event->buttons() & Qt::LeftButton)
        && (event->position().toPoint() - m_pressPosition).manhattanLength() >= QApplication::startDragDistance()) {
        const int row = m_pressed.row();
        // The pressed tile is cleared first, so each press starts at most one drag.
        m_pressed = QPersistentModelIndex();
        m_interaction.startDrag(row);
    }
    event->accept();
}

void FileGridView::mouseReleaseEvent(QMouseEvent *event)
{
    m_pressed = QPersistentModelIndex();
    event->accept();
}

void FileGridView::mouseDoubleClickEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // Only an unmodified left double-click on the tile body opens the item, so Control- and
    // Shift-clicks stay selection gestures.
    if (event->button() == Qt::LeftButton && index.isValid() && tileRect(index.row()).contains(event->position().toPoint())
        && !(event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)))
        m_browser->open(m_model->item(index.row()));
    event->accept();
}

// Shown, the grid takes the keyboard unless a text field (the search field)
// holds it, so that typing a search is never cut short.
void FileGridView::showEvent(QShowEvent *event)
{
    QListView::showEvent(event);
    if (!qobject_cast<QLineEdit *>(QApplication::focusWidget()))
        setFocus(Qt::OtherFocusReason);
}

void FileGridView::mirrorSelection()
{
    // ClearAndSelect replaces the view's whole selection with the browser's visible selected rows.
    selectionModel()->select(m_interaction.rowSelection(m_interaction.selectedRows(), 0),
                             QItemSelectionModel::ClearAndSelect);
}

int FileGridView::tileAt(const QPoint &position) const
{
    const QModelIndex index = indexAt(position);
    // −1 marks a point outside every tile body.
    return index.isValid() && tileRect(index.row()).contains(position) ? index.row() : -1;
}

FileContextMenu *FileGridView::contextMenuAt(const QPoint &position)
{
    return m_interaction.contextMenuAt(position);
}

void FileGridView::contextMenuEvent(QContextMenuEvent *event)
{
    m_interaction.popUpContextMenu(event);
}

void FileGridView::dragEnterEvent(QDragEnterEvent *event)
{
    m_interaction.dragEnter(event);
}

void FileGridView::dragMoveEvent(QDragMoveEvent *event)
{
    m_interaction.dragMove(event);
}

void FileGridView::dropEvent(QDropEvent *event)
{
    m_interaction.drop(event);
}

void FileGridView::copy()
{
    // The clipboard, delete and select-all commands are the interaction's, the same ones the list
    // view uses.
    m_interaction.copy();
}

void FileGridView::paste()
{
    m_interaction.paste();
}

void FileGridView::deleteSelection()
{
    m_interaction.deleteSelection();
}

void FileGridView::selectAll()
{
    m_interaction.selectAll();
}
