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
    setViewMode(QListView::ListMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(true);
    setLayoutMode(QListView::SinglePass);
    setSpacing(spacing / 2);
    setViewportMargins(margin - spacing / 2, margin - spacing / 2, margin - spacing / 2, margin - spacing / 2);
    setMovement(QListView::Static);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    setDragEnabled(false); // drags start from mouseMoveEvent, carrying the pressed tile only
    setAccessibleName(tr("Files"));
    setItemDelegate(m_delegate);
    setModel(new FileTileModel(this));
    static_cast<FileTileModel *>(this->model())->setSourceModel(model);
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
    m_rename = new RenameEditor(this, browser, [this](const QModelIndex &index) {
        return GridTileDelegate::nameRect(visualRect(index));
    }, Qt::AlignHCenter);
    mirrorSelection();
}

// As many columns as fit at their narrowest, then as wide as the width
// allows up to their widest; what is left over goes evenly to both sides.
// Each item of the list view is one column wide with half the spacing on
// either side, and its tile sits centred in it. The list view lays out as if
// the vertical scroll bar were shown, so its room is left out from the start.
void FileGridView::fitColumns()
{
    const int scrollBar = verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff
        ? 0
        : style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    const int inner = width() - 2 * frameWidth() - scrollBar - 2 * margin;
    const int columns = std::max(1, (inner + spacing) / (minimumColumn + spacing));
    const int column = std::clamp((inner - spacing * (columns - 1)) / columns, minimumColumn, maximumColumn);
    const int extra = std::max(0, inner - columns * column - spacing * (columns - 1));
    m_columns = columns;
    m_columnWidth = column;
    if (m_delegate->cellWidth() != column) {
        m_delegate->setCellWidth(column);
        scheduleDelayedItemsLayout();
    }
    const QMargins margins = viewportMargins();
    const int left = margin - spacing / 2 + extra / 2;
    // The list view wraps unless a row's items and the spacing before and
    // after each fit: a full row takes one spacing more than its tiles.
    const int right = margin - spacing / 2 - spacing / 2 + extra - extra / 2;
    if (margins.left() != left || margins.right() != right)
        setViewportMargins(left, margins.top(), right, margins.bottom());
}

void FileGridView::resizeEvent(QResizeEvent *event)
{
    fitColumns();
    QListView::resizeEvent(event);
}

QRect FileGridView::tileRect(int row) const
{
    return GridTileDelegate::tileRect(visualRect(model()->index(row, 0)));
}

void FileGridView::selectOnly(const QUrl &url)
{
    m_browser->setSelection({url});
    m_anchor = url;
    setFocus(Qt::OtherFocusReason);
}

void FileGridView::toggleSelection(const QUrl &url)
{
    QSet<QUrl> selection = m_browser->selection();
    if (!selection.remove(url))
        selection.insert(url);
    m_browser->setSelection(selection);
    m_anchor = url;
}

void FileGridView::extendSelection(const QUrl &url)
{
    const qsizetype from = m_anchor ? m_browser->visibleRow(*m_anchor) : -1;
    const qsizetype to = m_browser->visibleRow(url);
    if (from < 0 || to < 0) {
        selectOnly(url);
        return;
    }
    const QList<FileItem> items = m_browser->visibleItems();
    QSet<QUrl> range;
    for (qsizetype row = std::min(from, to); row <= std::max(from, to); ++row)
        range.insert(items.at(row).url);
    m_browser->setSelection(range);
}

void FileGridView::moveSelection(Qt::Key arrow)
{
    const QList<FileItem> items = m_browser->visibleItems();
    if (items.isEmpty())
        return;
    qsizetype start = -1;
    const QList<FileItem> selected = m_browser->selectedItems();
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
    const qsizetype target = std::clamp<qsizetype>(start + step, 0, items.size() - 1);
    selectOnly(items.at(target).url);
    scrollTo(model()->index(int(target), 0));
}

void FileGridView::keyPressEvent(QKeyEvent *event)
{
    if (m_interaction.handleSharedKey(event))
        return;
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool control = modifiers & Qt::ControlModifier;
    const bool alt = modifiers & Qt::AltModifier;
    switch (event->key()) {
    case Qt::Key_Up:
        moveSelection(Qt::Key_Up);
        return;
    case Qt::Key_Down:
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
    event->ignore();
}

void FileGridView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const bool onTile = index.isValid() && tileRect(index.row()).contains(event->position().toPoint());
    m_pressed = QPersistentModelIndex();
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    if (!onTile) {
        m_browser->setSelection({});
        event->accept();
        return;
    }
    const QUrl url = m_model->item(index.row()).url;
    m_pressed = index;
    m_pressPosition = event->position().toPoint();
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
    if (m_pressed.isValid() && (event->buttons() & Qt::LeftButton)
        && (event->position().toPoint() - m_pressPosition).manhattanLength() >= QApplication::startDragDistance()) {
        const int row = m_pressed.row();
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
    selectionModel()->select(m_interaction.rowSelection(m_interaction.selectedRows(), 0),
                             QItemSelectionModel::ClearAndSelect);
}

int FileGridView::tileAt(const QPoint &position) const
{
    const QModelIndex index = indexAt(position);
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
