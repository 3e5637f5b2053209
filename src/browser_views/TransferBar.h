#pragma once

#include <QPointer>
#include <QWidget>

class FileBrowserManager;
class FileOperation;
class QVBoxLayout;

// The running file operations, one row each with its title, progress and a
// cancel button; operations without a title have no row.
class TransferBar : public QWidget
{
    Q_OBJECT

public:
    explicit TransferBar(FileBrowserManager *browser, QWidget *parent = nullptr);

    // Whether any operation has a row.
    bool hasRows() const { return m_rows > 0; }
    int rowCount() const { return m_rows; }
    static void cancel(FileOperation *operation);

Q_SIGNALS:
    void rowsChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();

    QPointer<FileBrowserManager> m_browser;
    QVBoxLayout *m_layout;
    int m_rows = 0;
};
