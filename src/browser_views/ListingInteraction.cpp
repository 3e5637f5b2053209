#include "browser_views/ListingInteraction.h"

#include "browser_views/BrowserKeys.h"
#include "browser/FileBrowserManager.h"
#include "browser/FileItemModel.h"
#include "browser_views/FileContextMenu.h"
#include "browser_views/FileTransfer.h"
#include "design/FileUrls.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QMimeData>

namespace {
bool isEnclosedBy(const QUrl &item, const QUrl &folder)
{
    const QUrl enclosing = item.adjusted(QUrl::StripTrailingSlash).adjusted(QUrl::RemoveFilename | QUrl::StripTrailingSlash);
    return enclosing.matches(folder, QUrl::StripTrailingSlash);
}
} // namespace

ListingInteraction::ListingInteraction(QAbstractItemView *view, FileBrowserManager *browser, FileItemModel *items,
                                       BrowserCommands commands, RowAt rowAt)
    : m_view(view)
    , m_browser(browser)
    , m_items(items)
    , m_commands(std::move(commands))
    , m_rowAt(std::move(rowAt))
{
    // Queued: the view takes the new listing in first, which would clear a
    // selection made before it.
    for (auto signal : {&FileBrowserManager::currentDirectoryChanged, &FileBrowserManager::visibleItemsChanged,
                        &FileBrowserManager::isLoadingChanged})
        QObject::connect(browser, signal, view, [this] {
            selectFirstOnArrival();
            placeCursorOnArrival();
        }, Qt::QueuedConnection);
    // Another folder, or a selection, takes over from the folder left.
    QObject::connect(browser, &FileBrowserManager::currentDirectoryChanged, view, [this] {
        const QUrl shown = m_browser->currentDirectory();
        if (m_cursor && !isEnclosedBy(*m_cursor, shown))
            m_cursor.reset();
        if (m_leaving && !isEnclosedBy(*m_leaving, shown))
            m_leaving.reset();
    });
    QObject::connect(browser, &FileBrowserManager::selectionChanged, view, [this] {
        if (m_cursor && !m_browser->selection().isEmpty())
            m_cursor.reset();
        m_view->viewport()->update();
    });
}

void ListingInteraction::selectFirstOnArrival()
{
    if (!m_entering || !m_browser || m_browser->currentDirectory() != *m_entering)
        return;
    // Once its listing is in whole: until then the folder left may still be
    // shown, or the first of a part.
    if (m_browser->isLoading())
        return;
    const QList<FileItem> items = m_browser->visibleItems();
    if (items.isEmpty()) {
        m_entering.reset();
    } else if (m_entering->isParentOf(items.constFirst().url)) {
        m_entering.reset();
        if (m_browser->selection().isEmpty())
            m_browser->setSelection({items.constFirst().url});
    }
}

void ListingInteraction::placeCursorOnArrival()
{
    if (!m_leaving || !m_browser || m_browser->isLoading() || !isEnclosedBy(*m_leaving, m_browser->currentDirectory()))
        return;
    const qsizetype row = m_browser->visibleRow(*m_leaving);
    if (row < 0)
        return;
    m_cursor = m_leaving;
    m_leaving.reset();
    // Current without being selected: the selection stays cleared, as a
    // change of folder leaves it.
    const QModelIndex index = m_view->model()->index(int(row), 0);
    m_view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    m_view->scrollTo(index);
    m_view->viewport()->update();
}

int ListingInteraction::cursorRow() const
{
    if (!m_cursor || !m_browser || !m_browser->selection().isEmpty())
        return -1;
    return int(m_browser->visibleRow(*m_cursor));
}

QList<int> ListingInteraction::selectedRows() const
{
    QList<int> rows;
    for (const QUrl &url : m_browser->selection()) {
        const qsizetype row = m_browser->visibleRow(url);
        if (row >= 0)
            rows.append(int(row));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

QItemSelection ListingInteraction::rowSelection(const QList<int> &rows, int lastColumn) const
{
    const QAbstractItemModel *model = m_view->model();
    QItemSelection selection;
    for (qsizetype i = 0; i < rows.size();) {
        qsizetype j = i;
        while (j + 1 < rows.size() && rows.at(j + 1) == rows.at(j) + 1)
            ++j;
        selection.select(model->index(rows.at(i), 0), model->index(rows.at(j), lastColumn));
        i = j + 1;
    }
    return selection;
}

bool ListingInteraction::handleSharedKey(QKeyEvent *event)
{
    // A folder entered by keys arrives with its first item current and
    // selected, as file managers do, so that the next key acts on something.
    const QList<FileItem> selected = m_browser->selectedItems();
    const bool entering = event->key() == Qt::Key_Down && (event->modifiers() & Qt::ControlModifier)
                          && !selected.isEmpty() && selected.constFirst().isPlainFolder()
                          && !selected.constFirst().isSymbolicLink;
    const QUrl target = entering ? selected.constFirst().url : QUrl();
    // The folder left by Ctrl+Up or Alt+Up is where the keys go on from.
    const bool leaving = event->key() == Qt::Key_Up && (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    const QUrl left = m_browser->currentDirectory();
    // Space on the item the keys are on, with nothing selected, selects it
    // (the next Space previews it).
    if (event->key() == Qt::Key_Space && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier
        && !m_browser->previewURL() && cursorRow() >= 0) {
        m_browser->setSelection({*m_cursor});
        return true;
    }
    switch (BrowserKeys::handle(*m_browser, *event)) {
    case BrowserKeys::Outcome::handled:
        if (entering) {
            m_entering = target;
            selectFirstOnArrival();
        }
        if (leaving) {
            m_leaving = left;
            m_cursor.reset();
        }
        return true;
    case BrowserKeys::Outcome::ignored: event->ignore(); return true;
    case BrowserKeys::Outcome::notShared: break;
    }
    return false;
}

FileContextMenu *ListingInteraction::contextMenuAt(const QPoint &position)
{
    const int row = m_rowAt(position);
    QList<FileItem> items;
    if (row >= 0) {
        const FileItem item = m_items->item(row);
        items = m_browser->selection().contains(item.url) ? m_browser->selectedItems() : QList<FileItem>{item};
    }
    auto *menu = new FileContextMenu(m_browser, items, m_commands, m_view);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    return menu;
}

void ListingInteraction::popUpContextMenu(QContextMenuEvent *event)
{
    contextMenuAt(m_view->viewport()->mapFrom(m_view, event->pos()))->popup(event->globalPos());
}

// Only the pressed item travels, and only as a copy: a file manager that
// takes the drop must never remove the item from the vault.
void ListingInteraction::startDrag(int row)
{
    FileTransfer::startDrag(m_view, {m_items->item(row).url});
}

void ListingInteraction::dragEnter(QDragEnterEvent *event)
{
    if (fileUrls(*event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void ListingInteraction::dragMove(QDragMoveEvent *event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

// Onto a folder the files go into it; anywhere else, into the folder shown.
void ListingInteraction::drop(QDropEvent *event)
{
    const int row = m_rowAt(event->position().toPoint());
    std::optional<QUrl> destination;
    if (row >= 0) {
        const FileItem item = m_items->item(row);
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

void ListingInteraction::copy()
{
    FileTransfer::copyToClipboard(m_browser->selectedItems());
}

void ListingInteraction::paste()
{
    FileTransfer::paste(*m_browser);
}

void ListingInteraction::deleteSelection()
{
    if (m_commands.requestDelete)
        m_commands.requestDelete(m_browser->selectedItems());
}

void ListingInteraction::selectAll()
{
    BrowserKeys::selectAll(*m_browser);
}
