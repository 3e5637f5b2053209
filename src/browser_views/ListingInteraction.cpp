#include "browser_views/FileGridView.h"

#include "browser_views/BrowserKeys.h"
#include "browser/FileBrowserManager.h"
#include "browser/FileItemModel.h"
#include "browser_views/FileContextMenu.h"
#include "browser_views/FileTransfer.h"
#include "browser_views/GridTileDelegate.h"
#include "design/FileUrls.h"

#include <QContextMenuEvent>
#include <QMimeData>

void FileGridView::mirrorSelection()
{
    QList<int> rows;
    for (const QUrl &url : m_browser->selection()) {
        const qsizetype row = m_browser->visibleRow(url);
        if (row >= 0)
            rows.append(int(row));
    }
    std::sort(rows.begin(), rows.end());
    QItemSelection selection;
    for (qsizetype i = 0; i < rows.size();) {
        qsizetype j = i;
        while (j + 1 < rows.size() && rows.at(j + 1) == rows.at(j) + 1)
            ++j;
        selection.select(model()->index(rows.at(i), 0), model()->index(rows.at(j), 0));
        i = j + 1;
    }
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// Only the pressed tile travels, and only as a copy: a file manager that
// takes the drop must never remove the item from the vault.
void FileGridView::startDragOf(int row)
{
    FileTransfer::startDrag(this, {m_model->item(row).url});
}

FileContextMenu *FileGridView::contextMenuAt(const QPoint &position)
{
    const QModelIndex index = indexAt(position);
    QList<FileItem> items;
    if (index.isValid() && tileRect(index.row()).contains(position)) {
        const FileItem item = m_model->item(index.row());
        items = m_browser->selection().contains(item.url) ? m_browser->selectedItems() : QList<FileItem>{item};
    }
    auto *menu = new FileContextMenu(m_browser, items, m_commands, this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    return menu;
}

void FileGridView::contextMenuEvent(QContextMenuEvent *event)
{
    contextMenuAt(viewport()->mapFrom(this, event->pos()))->popup(event->globalPos());
}

void FileGridView::dragEnterEvent(QDragEnterEvent *event)
{
    if (fileUrls(*event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void FileGridView::dragMoveEvent(QDragMoveEvent *event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void FileGridView::dropEvent(QDropEvent *event)
{
    const QPoint position = event->position().toPoint();
    const QModelIndex index = indexAt(position);
    std::optional<QUrl> destination;
    if (index.isValid() && tileRect(index.row()).contains(position)) {
        const FileItem item = m_model->item(index.row());
        if (item.isPlainFolder() && !item.isSymbolicLink)
            destination = item.url;
    }
    if (!FileTransfer::drop(*m_browser, fileUrls(*event->mimeData()), destination)) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void FileGridView::copy()
{
    FileTransfer::copyToClipboard(m_browser->selectedItems());
}

void FileGridView::paste()
{
    FileTransfer::paste(*m_browser);
}

void FileGridView::deleteSelection()
{
    if (m_commands.requestDelete)
        m_commands.requestDelete(m_browser->selectedItems());
}

void FileGridView::selectAll()
{
    BrowserKeys::selectAll(*m_browser);
}
