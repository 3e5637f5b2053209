#pragma once

#include "browser_views/BrowserCommands.h"
#include "model/FileItem.h"

#include <QMenu>
#include <QPointer>

class FileBrowserManager;

// The context menu of the listing: the actions for the items pointed at, or,
// with no items, for the folder shown. Built anew each time it opens.
class FileContextMenu : public QMenu
{
    Q_OBJECT

public:
    FileContextMenu(FileBrowserManager *browser, QList<FileItem> items, BrowserCommands commands,
                    QWidget *parent = nullptr);

    const QList<FileItem> &items() const { return m_items; }
    // The entry of that text; none when the menu has no such entry.
    QAction *entry(const QString &text) const;
    // The entries' texts in order, an empty text for each divider.
    QStringList entryTexts() const;

private:
    void buildItemMenu();
    void buildFolderMenu();
    void openItems();

    QPointer<FileBrowserManager> m_browser;
    QList<FileItem> m_items;
    BrowserCommands m_commands;
};
