#pragma once

#include "browser_views/BrowserCommands.h"
#include "browser_views/ListingInteraction.h"

#include <QPointer>
#include <QTableView>

class FileBrowserManager;
class FileContextMenu;
class FileItemModel;
class FileTableModel;
class RenameEditor;

// The listing as a table of four columns (name, date modified, size, kind)
// over the browser's item model. Its selection is the browser's, written as
// the user changes it and drawn again whenever the browser's changes; the
// header sorts through the browser's sort order and shows it. Rows open on a
// double-click only, and typed letters select nothing.
class FileListView : public QTableView
{
    Q_OBJECT

public:
    FileListView(FileBrowserManager *browser, FileItemModel *model, BrowserCommands commands,
                 QWidget *parent = nullptr);

    FileTableModel *tableModel() const { return m_table; }
    RenameEditor *renameEditor() const { return m_rename; }
    FileContextMenu *contextMenuAt(const QPoint &position);

    void keyboardSearch(const QString &) override {}

    // A column's narrowest and first width.
    static int minimumColumnWidth(int column);
    static int idealColumnWidth(int column);

public slots:
    // The window's Edit menu reaches the listing through these: the
    // selection to the clipboard, the clipboard's files into the folder
    // shown, the selection to the delete confirmation, every visible item.
    void copy();
    void paste();
    void deleteSelection();
    void selectAll() override;

protected:
    // The row the table makes current as the keys arrive (not by a click)
    // is selected when no row shown is: the keys act on the selection, and
    // a current row they would pass over invites them.
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    // The row the keys are on without a selection (the folder just left)
    // shows its focus ring.
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void showBrowserSelection();
    void writeSelection();
    void showSortOrder();

    QPointer<FileBrowserManager> m_browser;
    FileTableModel *m_table;
    ListingInteraction m_interaction;
    RenameEditor *m_rename;
    QPersistentModelIndex m_pressed;
    // The user is changing the table's selection: its changes go to the browser.
    bool m_userSelecting = false;
    bool m_showingSelection = false;
};
