/*
 * Shows the browser's listing as a table by wrapping the item model in a FileTableModel, and hands
 * menus, drags, the clipboard and the shared keys to a ListingInteraction. Selection runs both
 * ways. Changes the user makes while m_userSelecting is set are written to the browser by
 * writeSelection. The browser's own changes are drawn back by showBrowserSelection under
 * m_showingSelection, so they are not written back again. The header's sort indicator follows the
 * browser's first sort key, and a focus ring is painted over the keyboard's row.
 */
#include "browser_views/FileListView.h"

#include "browser/FileBrowserManager.h"
#include "browser/FileItemModel.h"
#include "browser_views/FileTableModel.h"
#include "browser_views/RenameEditor.h"
#include "design/Appearance.h"
#include "design/Painting.h"
#include "design/Palette.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QHeaderView>
#include <QPainter>
#include <QScopedValueRollback>

namespace {
// The icon size is also used to place the rename editor past the icon.
constexpr int nameIconSize = 18;
constexpr int listRowHeight = 28;
} // namespace

FileListView::FileListView(FileBrowserManager *browser, FileItemModel *model, BrowserCommands commands,
                           QWidget *parent)
    : QTableView(parent)
    , m_browser(browser)
    , m_table(new FileTableModel(browser, model, this))
    , m_interaction(this, browser, model, std::move(commands), [this](const QPoint &position) {
        // The interaction's hit test gives a row, or -1 off the rows, since an invalid index
        // reports row -1.
        return indexAt(position).row();
    })
{
    setModel(m_table);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Qt's own cell editors never open; renaming goes through the RenameEditor made below.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setAlternatingRowColors(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideMiddle);
    setIconSize(QSize(nameIconSize, nameIconSize));
    setFrameShape(QFrame::NoFrame);
    // The card behind shows through, its rounded corners and hairline too.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setTabKeyNavigation(false);
    setAcceptDrops(true);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
    setAccessibleName(tr("Files"));
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows keep one fixed height of listRowHeight, which the user cannot resize.
    verticalHeader()->setDefaultSectionSize(listRowHeight);
    QHeaderView *header = horizontalHeader();
    header->setHighlightSections(false);
    header->setStretchLastSection(true);
    // The header-wide floor is the smallest of the per-column minimums (size, 60), and the
    // connection below raises each column to its own.
    header->setMinimumSectionSize(minimumColumnWidth(FileTableModel::size));
    for (int column = 0; column < FileTableModel::columnCount_; ++column)
        header->resizeSection(column, idealColumnWidth(column));
    // Each column keeps its own minimum, also while the last one stretches.
    connect(header, &QHeaderView::sectionResized, this, [header](int column, int, int size) {
        // Resizing to the minimum emits sectionResized again with a size that passes this test, so
        // the correction ends after one step.
        if (size < minimumColumnWidth(column))
            header->resizeSection(column, minimumColumnWidth(column));
    });
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The indicator first: enabling sorting sorts by it, and the header's
    // own default is descending.
    showSortOrder();
    // Sorting is enabled only after the indicator mirrors the browser, so the first sort uses the
    // browser's key and direction.
    setSortingEnabled(true);

    connect(browser, &FileBrowserManager::sortOrderChanged, this, &FileListView::showSortOrder);
    connect(browser, &FileBrowserManager::selectionChanged, this, &FileListView::showBrowserSelection);
    connect(browser, &FileBrowserManager::visibleItemsChanged, this, &FileListView::showBrowserSelection);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // The write happens only for changes the user made, never for the redraw of the browser's
        // selection.
        if (m_userSelecting && !m_showingSelection)
            writeSelection();
    });
    m_rename = new RenameEditor(this, browser, [this](const QModelIndex &index) {
        const QRect cell = visualRect(index);
        // The editor starts 4 + 18 + 6 = 28 pixels into the name cell. For a cell from x 0 with
        // width 320, it covers x 28 onwards with width 292.
        const int lead = 4 + nameIconSize + 6;
        return QRect(cell.left() + lead, cell.top(), cell.width() - lead, cell.height());
    }, Qt::AlignLeft | Qt::AlignVCenter);
    showBrowserSelection();
}

int FileListView::minimumColumnWidth(int column)
{
    switch (column) {
    case FileTableModel::name: return 180;
    case FileTableModel::modified: return 120;
    case FileTableModel::size: return 60;
    // Any other column, such as kind, falls back to this width.
    default: return 80;
    }
}

int FileListView::idealColumnWidth(int column)
{
    switch (column) {
    case FileTableModel::name: return 320;
    case FileTableModel::modified: return 170;
    case FileTableModel::size: return 80;
    default: return 140;
    }
}

// The header's indicator mirrors the browser's first sort key.
void FileListView::showSortOrder()
{
    const QList<FileItemComparator> order = m_browser->sortOrder();
    // With no sort keys, the indicator is left as it is.
    if (order.isEmpty())
        return;
    const int column = FileTableModel::columnOfKey(order.first().key);
    const Qt::SortOrder direction = order.first().order == FileItemComparator::Order::forward ? Qt::AscendingOrder
                                                                                                : Qt::DescendingOrder;
    QHeaderView *header = horizontalHeader();
    if (header->sortIndicatorSection() != column || header->sortIndicatorOrder() != direction) {
        // The blocker keeps sortIndicatorChanged from reaching the table, which would sort again
        // and send the order back to the browser. The viewport is repainted by hand instead.
        const QSignalBlocker blocker(header);
        header->setSortIndicator(column, direction);
        header->viewport()->update();
    }
}

void FileListView::showBrowserSelection()
{
    // The flag is restored when this scope ends, including the selectionChanged signals that
    // select() emits inside it.
    const QScopedValueRollback showing(m_showingSelection, true);
    const QList<int> rows = m_interaction.selectedRows();
    // Each selected row is selected across every column, from 0 to the last.
    selectionModel()->select(m_interaction.rowSelection(rows, FileTableModel::columnCount_ - 1),
                             QItemSelectionModel::ClearAndSelect);
    // The current index moves to the first selected row only when it sits on an unselected row.
    // NoUpdate leaves the selection as just drawn.
    if (!rows.isEmpty() && !selectionModel()->isRowSelected(currentIndex().row(), {}))
        selectionModel()->setCurrentIndex(m_table->index(rows.first(), 0), QItemSelectionModel::NoUpdate);
}

void FileListView::writeSelection()
{
    QSet<QUrl> urls;
    // selectedRows yields one index per fully selected row, so each item's URL is added once.
    for (const QModelIndex &row : selectionModel()->selectedRows())
        urls.insert(m_table->item(row.row()).url);
    m_browser->setSelection(urls);
}

void FileListView::focusInEvent(QFocusEvent *event)
{
    QTableView::focusInEvent(event);
    // The ring goes round the whole row, beyond the current cell.
    viewport()->update();
    const Qt::FocusReason reason = event->reason();
    // Nothing is selected for mouse or popup focus, when the browser is gone, when something is
    // already selected, or when the table is empty.
    if (reason == Qt::MouseFocusReason || reason == Qt::PopupFocusReason || !m_browser
        || !m_browser->selectedItems().isEmpty() || m_table->rowCount() == 0)
        return;
    // Without a current index, the first row is selected.
    const int row = currentIndex().isValid() ? currentIndex().row() : 0;
    m_browser->setSelection({m_table->item(row).url});
}

void FileListView::keyPressEvent(QKeyEvent *event)
{
    // Shared keys are consumed first. Other keys go to the table as user selection, so arrow moves
    // reach the browser.
    if (m_interaction.handleSharedKey(event))
        return;
    const QScopedValueRollback selecting(m_userSelecting, true);
    QTableView::keyPressEvent(event);
}

void FileListView::focusOutEvent(QFocusEvent *event)
{
    QTableView::focusOutEvent(event);
    viewport()->update();
}

void FileListView::paintEvent(QPaintEvent *event)
{
    QTableView::paintEvent(event);
    // The ring is drawn only while the view has focus and the interaction reports a row.
    const int row = hasFocus() ? m_interaction.cursorRow() : -1;
    if (row < 0)
        return;
    // Uniting the first and last cells gives the whole row's rectangle.
    const QRect cells = visualRect(m_table->index(row, 0)).united(visualRect(m_table->index(row, FileTableModel::columnCount_ - 1)));
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    // The ring is inset 2 pixels at the sides and 1 at top and bottom, with radius 6 and a 2-pixel
    // stroke.
    Painting::strokeInside(painter, QRectF(cells).adjusted(2, 1, -2, -1), 6, resolved(Palette::accent), 2.0);
}

void FileListView::mousePressEvent(QMouseEvent *event)
{
    // The pressed index is kept for every button, and startDrag uses it.
    m_pressed = indexAt(event->position().toPoint());
    // A right-click keeps the selection: the menu then acts on the clicked
    // row alone when it is not selected.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    const QScopedValueRollback selecting(m_userSelecting, true);
    QTableView::mousePressEvent(event);
}

void FileListView::mouseMoveEvent(QMouseEvent *event)
{
    const QScopedValueRollback selecting(m_userSelecting, true);
    QTableView::mouseMoveEvent(event);
}

void FileListView::mouseReleaseEvent(QMouseEvent *event)
{
    const QScopedValueRollback selecting(m_userSelecting, true);
    QTableView::mouseReleaseEvent(event);
}

// The base handler is not called, so a double-click never edits or reselects. Only a left
// double-click on a row opens it.
void FileListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid())
        m_browser->open(m_table->item(index.row()));
    event->accept();
}

FileContextMenu *FileListView::contextMenuAt(const QPoint &position)
{
    return m_interaction.contextMenuAt(position);
}

void FileListView::contextMenuEvent(QContextMenuEvent *event)
{
    m_interaction.popUpContextMenu(event);
}

// Only the pressed row travels.
void FileListView::startDrag(Qt::DropActions)
{
    // A press beside the rows starts no drag.
    if (!m_pressed.isValid())
        return;
    m_interaction.startDrag(m_pressed.row());
}

void FileListView::dragEnterEvent(QDragEnterEvent *event)
{
    m_interaction.dragEnter(event);
}

void FileListView::dragMoveEvent(QDragMoveEvent *event)
{
    m_interaction.dragMove(event);
}

void FileListView::dropEvent(QDropEvent *event)
{
    m_interaction.drop(event);
}

void FileListView::copy()
{
    m_interaction.copy();
}

void FileListView::paste()
{
    m_interaction.paste();
}

void FileListView::deleteSelection()
{
    m_interaction.deleteSelection();
}

void FileListView::selectAll()
{
    m_interaction.selectAll();
}
