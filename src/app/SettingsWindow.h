#pragma once

#include <QWidget>

class AppModel;
class QStackedWidget;

// The application's settings window; its pages (General first) are set by
// the settings screens. Until then a stand-in page shows.
class SettingsWindow : public QWidget
{
    Q_OBJECT
public:
    enum class Page { general };

    explicit SettingsWindow(AppModel &model, QWidget *parent = nullptr);

    void setPage(Page page, QWidget *content);
    void showPage(Page page);
    // Shows the window, first at the General page, and brings it forward.
    void bringForward();

private:
    AppModel &m_model;
    QStackedWidget *m_pages;
};
