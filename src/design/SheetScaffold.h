#pragma once

#include <QWidget>

class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

// The frame of every sheet: a fixed header, a body that scrolls when it is
// taller than the space between, a hairline, and a fixed footer of buttons
// on the surface. The footer adds no spacer of its own.
class SheetScaffold : public QWidget
{
    Q_OBJECT

public:
    explicit SheetScaffold(QWidget *parent = nullptr);

    void setHeader(QWidget *header);
    void addContent(QWidget *content);
    QVBoxLayout *contentLayout() const { return m_content; }
    QHBoxLayout *footerLayout() const { return m_footer; }
    QScrollArea *scrollArea() const { return m_scroll; }

    // Scrolls the body, once it is laid out anew, so that `widget` (a part
    // of it) is in view: a message must not appear where it cannot be seen.
    void reveal(QWidget *widget);
    // Reveals `widget` each time it appears.
    void revealWhenShown(QWidget *widget);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QVBoxLayout *m_header;
    QScrollArea *m_scroll;
    QVBoxLayout *m_content;
    QWidget *m_footerPanel;
    QHBoxLayout *m_footer;
};
