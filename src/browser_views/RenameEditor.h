#pragma once

#include "model/FileItem.h"

#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>

class FileBrowserManager;
class QAbstractItemView;
#include <QLineEdit>

// The inline name editor of a grid or list: shown over the name of the item
// that the browser's renamingID names, while the view is shown. It is the
// view's own child, found again by URL after every change of the rows, so a
// listing (the folder watcher reloads all through an import) never closes it
// nor touches its text. Return and the loss of focus commit, Escape cancels;
// the browser renames at most once, as only the first commit finds the edit
// still running.
class RenameEditor : public QObject
{
    Q_OBJECT

public:
    // `nameRect` gives the name's rectangle in viewport coordinates for an
    // index of the view's model in column 0.
    RenameEditor(QAbstractItemView *view, FileBrowserManager *browser,
                 std::function<QRect(const QModelIndex &)> nameRect, Qt::Alignment alignment);

    QLineEdit *editor() const { return m_editor; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void follow();
    void close();
    void place();
    void commit();
    void cancel();
    void dropStaleEdit();

    QAbstractItemView *m_view;
    QPointer<FileBrowserManager> m_browser;
    std::function<QRect(const QModelIndex &)> m_nameRect;
    Qt::Alignment m_alignment;
    QPointer<QLineEdit> m_editor;
    FileItem m_item;
};
