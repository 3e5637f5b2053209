/*
 * Builds the listing's context menu from the items it is given: with items, entries that open,
 * preview, rename, duplicate, copy, export, reveal and delete them; with none, entries that create
 * a folder, import files and toggle hidden files. Each handler captures the guarded browser
 * pointer and its own copy of the items, and checks the pointer before use, so a handler that runs
 * after the browser is gone does nothing. Export, import and delete go through optional callbacks
 * from BrowserCommands, and each is skipped when its callback is empty.
 */
#include "browser_views/FileContextMenu.h"

#include "browser/FileBrowserManager.h"
#include "browser_views/FileTransfer.h"
#include "browser_views/BrowserViewsLogging.h"

FileContextMenu::FileContextMenu(FileBrowserManager *browser, QList<FileItem> items, BrowserCommands commands,
                                 QWidget *parent)
    : QMenu(parent)
    , m_browser(browser)
    , m_items(std::move(items))
    , m_commands(std::move(commands))
{
    // The entries are fixed once here; the menu is not rebuilt if the items or the browser change
    // while it is open.
    if (m_items.isEmpty())
        buildFolderMenu();
    else
        buildItemMenu();
}

QAction *FileContextMenu::entry(const QString &text) const
{
    // Dividers are skipped, and the first entry whose text matches wins.
    for (QAction *action : actions()) {
        if (!action->isSeparator() && action->text() == text)
            return action;
    }
    return nullptr;
}

QStringList FileContextMenu::entryTexts() const
{
    QStringList texts;
    // A divider yields an empty string, so each text sits at the same position as its action in
    // actions().
    for (QAction *action : actions())
        texts.append(action->isSeparator() ? QString() : action->text());
    return texts;
}

void FileContextMenu::buildItemMenu()
{
    addAction(tr("Open"), this, &FileContextMenu::openItems);
    const bool single = m_items.size() == 1;
    // Preview is offered only for a single item that is not a plain folder, and only while the
    // browser has previews enabled.
    if (single && m_browser->previewsEnabled() && !m_items.first().isPlainFolder()) {
        const QUrl url = m_items.first().url;
        // The item is selected before the preview URL is set, so the previewed item is also the
        // selected one.
        addAction(tr("Preview"), this, [browser = m_browser, url] {
            if (!browser)
                return;
            browser->setSelection({url});
            browser->setPreviewURL(url);
        });
    }
    addSeparator();
    if (single) {
        const QUrl url = m_items.first().url;
        addAction(tr("Rename"), this, [browser = m_browser, url] {
            if (browser)
                browser->setRenamingID(url);
        });
    }
    // Duplicate and Copy act on the whole list, one item or many.
    addAction(tr("Duplicate"), this, [browser = m_browser, items = m_items] {
        if (browser)
            browser->duplicate(items);
    });
    addAction(tr("Copy"), this, [items = m_items] { FileTransfer::copyToClipboard(items); });
    addSeparator();
    // The export callback takes no arguments, so the items are made the selection first. The
    // selection changes even when no export callback is given.
    addAction(tr("Export…"), this, [browser = m_browser, items = m_items, exportSelection = m_commands.exportSelection] {
        if (!browser)
            return;
        QSet<QUrl> urls;
        for (const FileItem &item : items)
            urls.insert(item.url);
        browser->setSelection(urls);
        if (exportSelection)
            exportSelection();
    });
    addAction(tr("Show in File Manager"), this, [browser = m_browser, items = m_items] {
        if (browser)
            browser->revealInFinder(items);
    });
    addSeparator();
    // Deletion goes through the callback so the screen can confirm it first; an empty callback
    // makes the entry do nothing.
    addAction(tr("Delete…"), this, [items = m_items, requestDelete = m_commands.requestDelete] {
        if (requestDelete)
            requestDelete(items);
    });
}

void FileContextMenu::buildFolderMenu()
{
    addAction(tr("New Folder"), this, [browser = m_browser] {
        // The folder is created without waiting; startDetached logs a failure under "new folder".
        if (browser)
            startDetached(browser->createFolder(), browserViewsLog(), "new folder");
    });
    addAction(tr("Import Files…"), this, [importFiles = m_commands.importFiles] {
        if (importFiles)
            importFiles();
    });
    addSeparator();
    QAction *hidden = addAction(tr("Show Hidden Files"));
    hidden->setCheckable(true);
    // The check mark starts from the browser's current setting, and toggling it writes the new
    // state straight back.
    hidden->setChecked(m_browser->showHidden());
    connect(hidden, &QAction::toggled, this, [browser = m_browser](bool on) {
        if (browser)
            browser->setShowHidden(on);
    });
}

void FileContextMenu::openItems()
{
    for (const FileItem &item : std::as_const(m_items)) {
        // The pointer is checked before each item, so the loop stops if the browser is destroyed
        // while items are being opened.
        if (!m_browser)
            return;
        m_browser->open(item);
    }
}
