#pragma once

#include <QList>
#include <QUrl>

#include <functional>
#include <optional>

class FileBrowserManager;
struct FileItem;
class QMimeData;

// File URLs in and out of the listing: drags, drops and the clipboard.
namespace FileTransfer {
// The files as a file manager reads them: text/uri-list, and
// x-special/gnome-copied-files marked as a copy (never a cut).
QMimeData *mimeData(const QList<QUrl> &urls);
// Drags the files out of `source`, offering a copy only. Tests take the
// drag through the hook instead of the desktop's drag loop.
using DragHook = std::function<void(const QMimeData &data, Qt::DropActions actions)>;
void startDrag(QObject *source, const QList<QUrl> &urls);
void setDragHook(DragHook hook);
// Copies the clipboard's files into the folder shown; a paste never moves.
void paste(FileBrowserManager &browser);
// Puts the items' files on the clipboard; nothing for an empty list.
void copyToClipboard(const QList<FileItem> &items);
// The local files on the clipboard (text/uri-list first).
QList<QUrl> clipboardFiles();
// Whether `destination` is one of `urls` or lies inside one of them.
bool entersItself(const QList<QUrl> &urls, const QUrl &destination);
// Hands dropped files to the browser as an import (items of the vault move,
// others are copied in) into `destination`, the folder shown when none.
// Refused, and nothing is asked, when nothing arrived or when the
// destination is a dropped item or inside one.
bool drop(FileBrowserManager &browser, const QList<QUrl> &urls, const std::optional<QUrl> &destination);
} // namespace FileTransfer
