#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QUrl>

class FileBrowserManager;

// One folder of the path bar: a symbol and a name, clickable and a drop
// target for files, which it imports into its folder.
class CrumbButton : public QAbstractButton
{
    Q_OBJECT

public:
    CrumbButton(FileBrowserManager *browser, const QUrl &folder, const QString &name, bool isRoot, bool isCurrent,
                QWidget *parent = nullptr);

    QUrl folder() const { return m_folder; }
    bool isCurrent() const { return m_current; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The name as drawn: cut with an ellipsis when the crumb is too narrow.
    QString shownText() const;
    // A crumb's height, the same for every crumb.
    static int rowHeight();
    // A crumb grows no wider than this; a longer name is cut at its end.
    static constexpr int maximumWidth = 240;

protected:
    void paintEvent(QPaintEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    static QFont labelFont(bool current);
    QRectF nameRect() const;

    QPointer<FileBrowserManager> m_browser;
    QUrl m_folder;
    bool m_root;
    bool m_current;
};
