#pragma once

#include "browser_views/BrowserCommands.h"

#include <QItemSelection>
#include <QPointer>

#include <QUrl>

#include <functional>
#include <optional>

class FileBrowserManager;
class FileContextMenu;
class FileItemModel;
class QAbstractItemView;
class QContextMenuEvent;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QKeyEvent;

// What the grid and the list do alike over the browser's items: the
// browser's selection as the view's, the keys both answer, the context menu,
// dragging an item out, dropping files in, and the Edit menu's commands. The
// view says which row lies under a point; the rest is the same for both.
class ListingInteraction
{
public:
    // The row under a point of the viewport, -1 where there is none.
    using RowAt = std::function<int(const QPoint &position)>;

    ListingInteraction(QAbstractItemView *view, FileBrowserManager *browser, FileItemModel *items,
                       BrowserCommands commands, RowAt rowAt);

    // The rows of the browser's selection that are shown, in order.
    QList<int> selectedRows() const;
    // Sorted rows as ranges of the view's rows, each from the first column
    // to `lastColumn`.
    QItemSelection rowSelection(const QList<int> &rows, int lastColumn) const;
    // The keys both views answer alike; false when the view's own decide.
    bool handleSharedKey(QKeyEvent *event);
    // The row the keys start from while nothing is selected (the folder
    // just left by Ctrl+Up, drawn with its focus ring), or -1.
    int cursorRow() const;

    // The menu a right-click at `position` (viewport coordinates) opens: for
    // the selection when the item is in it, else for the item alone.
    FileContextMenu *contextMenuAt(const QPoint &position);
    void popUpContextMenu(QContextMenuEvent *event);

    void startDrag(int row);
    void dragEnter(QDragEnterEvent *event);
    void dragMove(QDragMoveEvent *event);
    void drop(QDropEvent *event);

    void copy();
    void paste();
    void deleteSelection();
    void selectAll();

private:
    void selectFirstOnArrival();
    void placeCursorOnArrival();

    QAbstractItemView *m_view;
    QPointer<FileBrowserManager> m_browser;
    FileItemModel *m_items;
    BrowserCommands m_commands;
    RowAt m_rowAt;
    // The folder entered by keys, until its first item is selected.
    std::optional<QUrl> m_entering;
    // The folder left by keys, until it is shown in its enclosing folder;
    // then the item the keys start from.
    std::optional<QUrl> m_leaving;
    std::optional<QUrl> m_cursor;
};
