/*
 * Sorts a key press into one of three outcomes for the grid and the list, and acts on the browser
 * for the keys they share. selectAll replaces the whole selection with the URLs of the items
 * shown.
 */
#include "BrowserKeys.h"

#include "browser/FileBrowserManager.h"

#include <QKeyEvent>
#include <QSet>

BrowserKeys::Outcome BrowserKeys::handle(FileBrowserManager &browser, const QKeyEvent &event)
{
    // The keypad flag is dropped, so Enter or an arrow on the keypad counts as the same key with
    // no modifier.
    const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
    const bool control = modifiers & Qt::ControlModifier;
    const bool alt = modifiers & Qt::AltModifier;
    switch (event.key()) {
    case Qt::Key_Space:
        if (modifiers != Qt::NoModifier)
            return Outcome::notShared;
        browser.toggleQuickLook();
        return Outcome::handled;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F2:
        // Renaming starts only for exactly one selected item, and not while a rename is under way.
        // Otherwise the key travels on.
        if (modifiers == Qt::NoModifier && !browser.renamingID() && browser.selectedItems().size() == 1) {
            browser.setRenamingID(browser.selectedItems().first().url);
            return Outcome::handled;
        }
        return Outcome::ignored;
    case Qt::Key_Up:
        // Up with neither Ctrl nor Alt is left to the view, which moves its own selection.
        if (!control && !alt)
            return Outcome::notShared;
        browser.goUp();
        return Outcome::handled;
    case Qt::Key_Down: {
        // Without Ctrl, Down also stays with the view. With Ctrl it opens the first selected item,
        // and does nothing when nothing is selected.
        if (!control)
            return Outcome::notShared;
        const QList<FileItem> selected = browser.selectedItems();
        if (selected.isEmpty())
            return Outcome::ignored;
        browser.open(selected.first());
        return Outcome::handled;
    }
    default:
        return Outcome::notShared;
    }
}

void BrowserKeys::selectAll(FileBrowserManager &browser)
{
    QSet<QUrl> all;
    for (const FileItem &item : browser.visibleItems())
        all.insert(item.url);
    browser.setSelection(all);
}
