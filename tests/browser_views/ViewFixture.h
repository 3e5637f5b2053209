#pragma once

#include "BrowserFixture.h"

#include "browser/FileItemModel.h"
#include "browser_views/BrowserCommands.h"
#include "browser_views/FileGridView.h"
#include "browser_views/FileListView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include <memory>

// The real browser model over a temporary vault, its item model, and a grid
// and a list on it, shown offscreen. What the views ask of the screen around
// them (delete, import, export) is recorded.
struct ViewFixture : BrowserFixture {
    FileItemModel model{browser.get()};
    QList<QList<FileItem>> deleteRequests;
    int importRequests = 0;
    int exportRequests = 0;

    BrowserCommands commands()
    {
        return {[this](QList<FileItem> items) { deleteRequests.append(items); }, [this] { ++importRequests; },
                [this] { ++exportRequests; }};
    }

    // Writes files (a name ending in "/" is a folder) and lists the vault.
    void files(const QStringList &names)
    {
        for (const QString &name : names) {
            if (name.endsWith(QLatin1Char('/')))
                sandbox.folder(QStringLiteral("vault/") + name);
            else
                sandbox.write(QStringLiteral("vault/") + name);
        }
        list();
        settle();
    }

    std::unique_ptr<FileGridView> grid()
    {
        auto view = std::make_unique<FileGridView>(browser.get(), &model, commands());
        // Three columns of tiles.
        view->resize(440, 420);
        view->show();
        if (!QTest::qWaitForWindowExposed(view.get()))
            qFatal("the grid was not shown");
        return view;
    }

    std::unique_ptr<FileListView> table()
    {
        auto view = std::make_unique<FileListView>(browser.get(), &model, commands());
        view->resize(760, 420);
        view->show();
        if (!QTest::qWaitForWindowExposed(view.get()))
            qFatal("the list was not shown");
        return view;
    }

    int row(const QString &name) const
    {
        const QList<FileItem> items = browser->visibleItems();
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (items.at(i).name == name)
                return int(i);
        }
        return -1;
    }
    QUrl visibleUrl(int row) const { return browser->visibleItems().at(row).url; }

    QStringList selectedNames() const
    {
        QStringList result = names(browser->selectedItems());
        result.sort();
        return result;
    }
};

// Sends one key press and tells whether the widget handled it.
inline bool pressKey(QWidget *widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                     const QString &text = QString())
{
    QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(widget, &event);
    return event.isAccepted();
}

// The point of a row in the view's viewport.
inline QPoint pointOf(FileGridView *grid, int row)
{
    return grid->tileRect(row).center();
}
inline QPoint pointOf(FileListView *list, int row)
{
    return list->visualRect(list->model()->index(row, 0)).center();
}

// Drags `data` onto `target` at `point` and drops it there, as the desktop
// does: a drop reaches only a widget that accepted the drag's entering.
// Whether the drop was accepted; `action` receives its drop action.
inline bool dropOn(QWidget *target, const QPoint &point, const QMimeData &data, Qt::DropAction *action = nullptr)
{
    QDragEnterEvent enter(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    if (action)
        *action = drop.dropAction();
    return drop.isAccepted();
}
