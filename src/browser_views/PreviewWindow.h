#pragma once

#include "browser_views/PreviewContent.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <memory>
#include <optional>

class FileBrowserManager;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QStackedWidget;
class StyledLabel;

// The preview of the browser's previewURL, in a window of our own: shown
// while the URL is present, stepping with Left and Right through the
// previewable items, closed by Space, Escape or its close button (which
// clears the URL). Each file is read off the main thread; stepping on
// cancels the read under way and drops its result. A document turns its
// pages with Up and Down (or Page Up and Page Down), each drawn off the main
// thread from the bytes read once.
class PreviewWindow : public QWidget
{
    Q_OBJECT

public:
    explicit PreviewWindow(FileBrowserManager *browser, QWidget *parent = nullptr);
    ~PreviewWindow() override;

    // The URL whose content is shown, once it has been read.
    std::optional<QUrl> shownURL() const { return m_shownURL; }
    const PreviewContent &content() const { return m_content; }
    bool isLoading() const { return m_loading; }
    // The page of a document shown, from 0.
    int page() const { return m_page; }
    StyledLabel *pageLabel() const { return m_pageLabel; }
    // What the image page shows (an image or a document's page).
    QImage shownImage() const;

Q_SIGNALS:
    void contentShown();
    void pageShown();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void follow();
    void placeOverMainWindow();
    void step(int by);
    void present(const QUrl &url, const PreviewContent &content);
    void stepPage(int by);
    void showDocumentPage(const QImage &page);
    // `anew`: another page; otherwise only the width may have changed.
    void fitDocumentPage(bool anew = false);

    QPointer<FileBrowserManager> m_browser;
    QStackedWidget *m_pages;
    QScrollArea *m_imagePage;
    QLabel *m_image;
    // The document page as drawn, scaled to the window's width when shown.
    QImage m_documentPage;
    QPlainTextEdit *m_text;
    QWidget *m_infoPage;
    StyledLabel *m_infoName;
    StyledLabel *m_infoDetail;
    StyledLabel *m_pageLabel;
    std::optional<QUrl> m_shownURL;
    PreviewContent m_content;
    bool m_loading = false;
    int m_page = 0;
    int m_wantedPage = 0;
    quint64 m_pageGeneration = 0;
    quint64 m_generation = 0;
    std::shared_ptr<std::atomic_bool> m_cancelled;
};
