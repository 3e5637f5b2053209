#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

class AppModel;
class QAbstractButton;
class QButtonGroup;
class QScrollArea;
class QVBoxLayout;

// The application's settings window: a row of tabs over one page at a time
// (General, Security, About), 520 wide and as tall as the page shown where
// its screen has the room (the page scrolls in what there is), and kept on
// that screen as it grows. The pages are set by the application; until then
// a stand-in shows.
class SettingsWindow : public QWidget
{
    Q_OBJECT
public:
    enum class Page { general, security, about };
    static constexpr int pageWidth = 520;

    explicit SettingsWindow(AppModel &model, QWidget *parent = nullptr);

    // Replaces a page; the window owns it.
    void setPage(Page page, QWidget *content);
    QWidget *page(Page page) const;
    void showPage(Page page);
    Page currentPage() const { return m_current; }
    QAbstractButton *tab(Page page) const;
    QScrollArea *pageArea() const { return m_pageArea; }
    // Shows the window, first at the General page, and brings it forward:
    // the first time centred over `opener` (see setOpener), after that
    // where the user left it.
    void bringForward();
    // The window it opens over (it must outlive this one).
    void setOpener(QWidget *opener) { m_opener = opener; }

signals:
    // The window is about to show after being hidden (a page may be renewed).
    void aboutToOpen();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fitToPage();

    AppModel &m_model;
    QButtonGroup *m_tabs;
    QScrollArea *m_pageArea;
    QVBoxLayout *m_pageHolder;
    QList<QWidget *> m_pages;
    Page m_current = Page::general;
    QPointer<QWidget> m_opener;
    bool m_placed = false;
};
