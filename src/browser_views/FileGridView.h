#pragma once

#include "browser_views/BrowserCommands.h"
#include "browser_views/ListingInteraction.h"

#include <QListView>
#include <QPointer>
#include <QUrl>

#include <optional>

class FileBrowserManager;
class FileContextMenu;
class FileItemModel;
class GridTileDelegate;
class RenameEditor;

// The listing as tiles, over the browser's item model. The tiles are all of
// one size, so the view places them by arithmetic alone: a row's tile follows
// from its number, and a listing that adds or removes rows costs nothing that
// grows with the folder. It is a list view for what assistive technology
// reads of it, but the list view's own layout, which places every item again
// after each change, never runs.
// Columns adapt to the width: as many as fit, each 116 to 132 wide and 12
// apart, the tiles centred in them and the grid centred when its columns
// are as wide as they go. Selection is the browser's, kept by the grid's own rules: a plain click
// selects one item and sets the anchor, Ctrl toggles, Shift selects the
// range from the anchor; arrows step one item sideways and four vertically
// whatever the number of columns. Items open on a double-click only, and
// typed letters select nothing.
class FileGridView : public QListView
{
    Q_OBJECT

public:
    static constexpr int spacing = 12;
    static constexpr int verticalStep = 4;
    static constexpr int minimumColumn = 116;
    static constexpr int maximumColumn = 132;
    static constexpr int margin = 16;

    FileGridView(FileBrowserManager *browser, FileItemModel *model, BrowserCommands commands,
                 QWidget *parent = nullptr);

    std::optional<QUrl> anchor() const { return m_anchor; }
    int columnCount() const { return fit().columns; }
    int columnWidth() const { return fit().columnWidth; }
    RenameEditor *renameEditor() const { return m_rename; }

    void selectOnly(const QUrl &url);
    void toggleSelection(const QUrl &url);
    void extendSelection(const QUrl &url);
    void moveSelection(Qt::Key arrow);

    // The menu a right-click at `position` (viewport coordinates) opens.
    FileContextMenu *contextMenuAt(const QPoint &position);
    // The rectangle of an item's tile in viewport coordinates.
    QRect tileRect(int row) const;

    void keyboardSearch(const QString &) override {}

    QRect visualRect(const QModelIndex &index) const override;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint &point) const override;
    void doItemsLayout() override;

public slots:
    // The window's Edit menu reaches the listing through these: the
    // selection to the clipboard, the clipboard's files into the folder
    // shown, the selection to the delete confirmation, every visible item.
    void copy();
    void paste();
    void deleteSelection();
    void selectAll() override;

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex &index) const override;
    void setSelection(const QRect &rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection &selection) const override;
    void updateGeometries() override;
    QSize viewportSizeHint() const override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent *event) override;
    void rowsInserted(const QModelIndex &parent, int first, int last) override;
    void rowsAboutToBeRemoved(const QModelIndex &parent, int first, int last) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // How the tiles sit across the width: the number of columns, their
    // width, and the left edge of the first in viewport coordinates.
    struct Fit {
        int width = -1;
        int columns = 1;
        int columnWidth = minimumColumn;
        int left = margin;
    };
    const Fit &fit() const;
    // A row's cell (its column wide, a tile high) in content coordinates.
    QRect cellRect(int row) const;
    int contentHeight() const;
    // The rows whose cells meet the band from `top` to `bottom` of the viewport.
    std::pair<int, int> rowsBetween(int top, int bottom) const;
    void rowsChanged(int first);
    void mirrorSelection();
    // The row whose tile holds `position`, -1 beside the tiles.
    int tileAt(const QPoint &position) const;

    QPointer<FileBrowserManager> m_browser;
    FileItemModel *m_model;
    GridTileDelegate *m_delegate;
    ListingInteraction m_interaction;
    RenameEditor *m_rename;
    std::optional<QUrl> m_anchor;
    QPersistentModelIndex m_pressed;
    QPoint m_pressPosition;
    mutable Fit m_fit;
};
