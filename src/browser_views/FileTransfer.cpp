/*
 * Packs file URLs into mime data twice, as a URL list and as the GNOME copied-files format, and
 * uses that data for drags and the clipboard. A drag goes through the hook when one is set, and
 * through a real QDrag otherwise. Drops and pastes both end in the browser's import; a drop first
 * checks that no item would land inside itself.
 */
#include "browser_views/FileTransfer.h"

#include "browser/FileBrowserManager.h"
#include "design/FileUrls.h"
#include "model/FileUtilities.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDrag>
#include <QMimeData>

QMimeData *FileTransfer::mimeData(const QList<QUrl> &urls)
{
    auto *data = new QMimeData;
    data->setUrls(urls);
    QByteArray copied = "copy";
    for (const QUrl &url : urls)
        copied += '\n' + url.toEncoded();
    data->setData(QStringLiteral("x-special/gnome-copied-files"), copied);
    return data;
}

namespace {
// A function-local static shared by every caller until it is replaced; an empty hook means the
// real drag.
FileTransfer::DragHook &dragHook()
{
    static FileTransfer::DragHook hook;
    return hook;
}
} // namespace

void FileTransfer::setDragHook(DragHook hook)
{
    dragHook() = std::move(hook);
}

void FileTransfer::startDrag(QObject *source, const QList<QUrl> &urls)
{
    if (dragHook()) {
        // The data is owned here and freed once the hook returns.
        std::unique_ptr<QMimeData> data(mimeData(urls));
        dragHook()(*data, Qt::CopyAction);
        return;
    }
    // The drag is parented to the source and takes the mime data; exec blocks until the drag ends.
    auto *drag = new QDrag(source);
    drag->setMimeData(mimeData(urls));
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void FileTransfer::paste(FileBrowserManager &browser)
{
    // No destination means the folder shown; the third argument is false here, where drop passes
    // true.
    browser.importItems(clipboardFiles(), std::nullopt, false);
}

void FileTransfer::copyToClipboard(const QList<FileItem> &items)
{
    if (items.isEmpty())
        return;
    QList<QUrl> urls;
    urls.reserve(items.size());
    for (const FileItem &item : items)
        urls.append(item.url);
    // Cleared first, then the new data is set; the clipboard takes ownership of the mime data.
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setMimeData(mimeData(urls));
}

QList<QUrl> FileTransfer::clipboardFiles()
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    return data ? fileUrls(*data) : QList<QUrl>();
}

bool FileTransfer::entersItself(const QList<QUrl> &urls, const QUrl &destination)
{
    const QString target = QDir::cleanPath(FileUtilities::filePath(destination));
    for (const QUrl &url : urls) {
        const QString dragged = QDir::cleanPath(FileUtilities::filePath(url));
        if (dragged.isEmpty())
            continue;
        // The slash added after the dragged path keeps a sibling with a shared prefix out:
        // dragging /a/b onto /a/bc passes, onto /a/b/c is refused. The root "/" already ends in a
        // slash.
        if (target == dragged || target.startsWith(dragged == QLatin1String("/") ? dragged : dragged + QLatin1Char('/')))
            return true;
    }
    return false;
}

bool FileTransfer::drop(FileBrowserManager &browser, const QList<QUrl> &urls, const std::optional<QUrl> &destination)
{
    // With no destination, the folder shown is the one checked.
    if (urls.isEmpty() || entersItself(urls, destination.value_or(browser.currentDirectory())))
        return false;
    browser.importItems(urls, destination, true);
    return true;
}
