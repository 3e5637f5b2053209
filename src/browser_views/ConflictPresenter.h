#pragma once

#include <QObject>
#include <QPointer>

class ConflictSheet;
class FileBrowserManager;
class QWidget;

// Shows the browser's pending name-conflict question as a sheet over
// `window`, a new sheet for each prompt, and closes it when the browser
// withdraws the question.
class ConflictPresenter : public QObject
{
    Q_OBJECT

public:
    ConflictPresenter(FileBrowserManager *browser, QWidget *window);

    ConflictSheet *sheet() const { return m_sheet; }

private:
    void follow();

    QPointer<FileBrowserManager> m_browser;
    QWidget *m_window;
    QPointer<ConflictSheet> m_sheet;
};
