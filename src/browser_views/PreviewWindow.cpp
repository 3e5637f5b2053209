/*
 * Shows the browser's preview URL in its own top-level window and follows it as it changes. On
 * previewURLChanged, follow cancels the read under way and starts a new one through loadInto.
 * present then puts the result on one of three stacked pages, dropping it if the URL has moved on.
 * Document pages are drawn by stepPage through pageInto from the bytes kept in m_content, and
 * m_pageGeneration lets only the latest request show. Keys and the close button act by clearing or
 * changing the browser's preview URL, which brings control back to follow.
 */
#include "browser_views/PreviewWindow.h"

#include "browser/FileBrowserManager.h"
#include "browser_views/PreviewLoader.h"
#include "browser_views/ShownFileName.h"
#include "browser_views/BrowserViewsLogging.h"
#include "design/Appearance.h"
#include "design/ByteCountFormat.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/TextStyle.h"
#include "design/WindowPlacement.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// `reading` is held until the file is read: a lock waits for it.
QCoro::Task<> loadInto(QPointer<PreviewWindow> window, QUrl url, QUrl root, std::shared_ptr<std::atomic_bool> cancelled,
                       std::shared_ptr<void> reading, std::function<void(const QUrl &, const PreviewContent &)> done)
{
    // The read runs on a worker, and this coroutine resumes only when it ends.
    const PreviewContent content = co_await PreviewLoader::load(url, root, cancelled);
    // The token is released as soon as the read ends, before the result is shown, so whatever
    // waits on it is not held up by the window.
    reading.reset();
    // If the window was destroyed meanwhile, or the read was cancelled by a newer request, the
    // result is dropped.
    if (window && !cancelled->load())
        done(url, content);
}

QCoro::Task<> pageInto(QPointer<PreviewWindow> window, QByteArray document, int page,
                       std::function<void(const QImage &)> done)
{
    const QImage image = co_await PreviewLoader::loadPage(std::move(document), page);
    // Only the window's survival is checked here. Whether the page is still wanted is left to the
    // callback.
    if (window)
        done(image);
}
} // namespace

PreviewWindow::PreviewWindow(FileBrowserManager *browser, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_browser(browser)
{
    setWindowTitle(tr("Preview"));
    resize(760, 560);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    layout->addWidget(m_pages);

    m_imagePage = new QScrollArea(m_pages);
    m_imagePage->setAlignment(Qt::AlignCenter);
    m_imagePage->setFrameShape(QFrame::NoFrame);
    // The label is created without a parent, and setWidget gives the scroll area ownership of it.
    m_image = new QLabel;
    m_image->setAlignment(Qt::AlignCenter);
    m_imagePage->setWidget(m_image);
    // widgetResizable lets the label fill the viewport, so a small image stays centred.
    m_imagePage->setWidgetResizable(true);
    // Resizes of the viewport reach eventFilter, which refits a document page to the new width.
    m_imagePage->viewport()->installEventFilter(this);
    m_pages->addWidget(m_imagePage);

    m_text = new QPlainTextEdit(m_pages);
    m_text->setReadOnly(true);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Text keeps clear of the window's edges.
    m_text->document()->setDocumentMargin(20);
    m_pages->addWidget(m_text);

    m_infoPage = new QWidget(m_pages);
    auto *info = new QVBoxLayout(m_infoPage);
    info->setAlignment(Qt::AlignCenter);
    m_infoName = new StyledLabel(QString(), TextStyles::font(TextStyle::title3, QFont::DemiBold), Palette::ink, m_infoPage);
    m_infoName->setAlignment(Qt::AlignHCenter);
    m_infoDetail = new StyledLabel(QString(), TextStyles::font(TextStyle::callout), Palette::inkSecondary, m_infoPage);
    m_infoDetail->setAlignment(Qt::AlignHCenter);
    info->addWidget(m_infoName);
    info->addWidget(m_infoDetail);
    m_pages->addWidget(m_infoPage);

    m_pageLabel = new StyledLabel(QString(), TextStyles::font(TextStyle::caption), Palette::inkSecondary, this);
    m_pageLabel->setAlignment(Qt::AlignHCenter);
    m_pageLabel->setContentsMargins(0, 6, 0, 8);
    m_pageLabel->hide();
    layout->addWidget(m_pageLabel);

    // The scroll area and text view take no focus, so arrows, Page Up and Down, Space and Escape
    // reach keyPressEvent instead of scrolling.
    for (QWidget *child : {static_cast<QWidget *>(m_imagePage), static_cast<QWidget *>(m_text)})
        child->setFocusPolicy(Qt::NoFocus);
    setFocusPolicy(Qt::StrongFocus);

    connect(browser, &FileBrowserManager::previewURLChanged, this, &PreviewWindow::follow);
    follow();
}

PreviewWindow::~PreviewWindow()
{
    // Marks the last read cancelled, so the result still coming from the worker is not delivered.
    if (m_cancelled)
        m_cancelled->store(true);
}

void PreviewWindow::follow()
{
    if (!m_browser)
        return;
    const std::optional<QUrl> url = m_browser->previewURL();
    // The previous read is cancelled first and the page generation moves on, so neither a late
    // file nor a late page from the old URL can be shown.
    if (m_cancelled)
        m_cancelled->store(true);
    m_cancelled.reset();
    ++m_pageGeneration;
    // With no URL the window hides, and m_shownURL is cleared so page steps stop.
    if (!url) {
        m_loading = false;
        m_shownURL.reset();
        hide();
        return;
    }
    m_loading = true;
    m_cancelled = std::make_shared<std::atomic_bool>(false);
    setWindowTitle(shownFileName(url->fileName()));
    // The window goes in as a QPointer and the browser's useVault() token travels with the read.
    // present runs only if the read was neither cancelled nor outlived the window.
    loadInto(this, *url, m_browser->root(), m_cancelled, m_browser->useVault(),
             [this](const QUrl &loaded, const PreviewContent &content) { present(loaded, content); });
    // A window that is already visible keeps its place and size when stepping to another file.
    if (!isVisible()) {
        placeOverMainWindow();
        QWidget::show();
        raise();
        activateWindow();
    }
}

// Where the user is looking: over the window it opens from.
void PreviewWindow::placeOverMainWindow()
{
    if (parentWidget())
        placeOver(*this, *parentWidget());
}

void PreviewWindow::present(const QUrl &url, const PreviewContent &content)
{
    // A result for a URL other than the current preview is dropped, even if it arrives
    // uncancelled.
    if (!m_browser || m_browser->previewURL() != url)
        return;
    m_loading = false;
    m_shownURL = url;
    // m_content is stored before the page is shown, because fitDocumentPage draws only while
    // m_content is a document.
    m_content = content;
    switch (content.kind) {
    case PreviewContent::Kind::image:
        m_image->setPixmap(QPixmap::fromImage(content.image));
        m_pages->setCurrentWidget(m_imagePage);
        break;
    case PreviewContent::Kind::document:
        showDocumentPage(content.image);
        break;
    case PreviewContent::Kind::text:
        // An ellipsis line marks text that was cut at the read limit.
        m_text->setPlainText(content.truncated ? content.text + QStringLiteral("\n…") : content.text);
        m_pages->setCurrentWidget(m_text);
        break;
    case PreviewContent::Kind::info:
        m_infoName->setText(shownFileName(content.name));
        // Folders show only their kind, and files add their size after a dash.
        m_infoDetail->setText(content.isFolder ? content.kindDescription
                                               : tr("%1 — %2").arg(content.kindDescription, formatByteCount(content.size)));
        m_pages->setCurrentWidget(m_infoPage);
        break;
    }
    m_page = 0;
    m_wantedPage = 0;
    // A page draw still running for the previous file is dropped by its generation check.
    ++m_pageGeneration;
    // The page label appears only for documents of two or more pages.
    const bool pages = content.kind == PreviewContent::Kind::document && content.pageCount > 1;
    m_pageLabel->setVisible(pages);
    if (pages)
        m_pageLabel->setText(tr("Page %1 of %2").arg(1).arg(content.pageCount));
    emit contentShown();
}

QImage PreviewWindow::shownImage() const
{
    return m_image->pixmap().toImage();
}

void PreviewWindow::showDocumentPage(const QImage &page)
{
    m_documentPage = page;
    m_pages->setCurrentWidget(m_imagePage);
    fitDocumentPage(true);
}

// A page is read at the window's width, and follows it when it changes.
void PreviewWindow::fitDocumentPage(bool anew)
{
    if (m_documentPage.isNull() || m_content.kind != PreviewContent::Kind::document)
        return;
    // The width is the viewport's width minus 48, at least 200 and never above the page's drawn
    // width. E.g. a 760 viewport and a 989-pixel page give 712, and a 180 viewport gives 200.
    const int width = std::min(std::max(200, m_imagePage->viewport()->width() - 48), m_documentPage.width());
    // On a resize the page is rescaled only when its target width actually changed, while a new
    // page is always drawn.
    if (!anew && m_image->pixmap().width() == width)
        return;
    m_image->setPixmap(QPixmap::fromImage(m_documentPage.scaledToWidth(width, Qt::SmoothTransformation)));
}

bool PreviewWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The filter only watches: the event is passed on unchanged.
    if (watched == m_imagePage->viewport() && event->type() == QEvent::Resize)
        fitDocumentPage();
    return QWidget::eventFilter(watched, event);
}

// The latest request wins: a page drawn after the user stepped further, or
// after another file came up, is dropped.
void PreviewWindow::stepPage(int by)
{
    if (!m_shownURL || m_content.kind != PreviewContent::Kind::document || m_content.pageCount < 2)
        return;
    // Stepping counts from the page last asked for, not the one shown, so quick presses add up. It
    // stops at the first and last page without wrapping.
    const int target = std::clamp(m_wantedPage + by, 0, m_content.pageCount - 1);
    if (target == m_wantedPage)
        return;
    m_wantedPage = target;
    // Each request takes a new generation. The callback shows its page only if no later request,
    // file change or present came after it.
    const quint64 generation = ++m_pageGeneration;
    const QUrl url = *m_shownURL;
    startDetached(pageInto(this, m_content.document, target,
                           [this, generation, url, target](const QImage &image) {
                               // A null image, from a page that cannot be drawn, leaves the
                               // current page and label as they are.
                               if (generation != m_pageGeneration || m_shownURL != url || image.isNull())
                                   return;
                               m_page = target;
                               showDocumentPage(image);
                               m_pageLabel->setText(tr("Page %1 of %2").arg(target + 1).arg(m_content.pageCount));
                               emit pageShown();
                           }),
                  browserViewsLog(), "preview page");
}

void PreviewWindow::step(int by)
{
    const QList<QUrl> urls = m_browser->previewableURLs();
    const std::optional<QUrl> current = m_browser->previewURL();
    if (urls.isEmpty() || !current)
        return;
    const qsizetype at = urls.indexOf(*current);
    // A current URL missing from the list jumps to the first item. Otherwise the step is clamped
    // at the ends, so Left on the first item stays there.
    const qsizetype next = at < 0 ? 0 : std::clamp<qsizetype>(at + by, 0, urls.size() - 1);
    m_browser->setPreviewURL(urls.at(next));
}

void PreviewWindow::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left: step(-1); return;
    case Qt::Key_Right: step(1); return;
    case Qt::Key_Up:
    case Qt::Key_PageUp: stepPage(-1); return;
    case Qt::Key_Down:
    case Qt::Key_PageDown: stepPage(1); return;
    case Qt::Key_Space:
    case Qt::Key_Escape:
        // Space and Escape close the preview by clearing the URL, and follow then hides the
        // window.
        if (m_browser)
            m_browser->setPreviewURL(std::nullopt);
        return;
    default: QWidget::keyPressEvent(event);
    }
}

void PreviewWindow::closeEvent(QCloseEvent *event)
{
    // The URL is cleared so the browser no longer holds a preview the user closed, and follow then
    // finds no URL and hides.
    if (m_browser && m_browser->previewURL())
        m_browser->setPreviewURL(std::nullopt);
    event->accept();
}

void PreviewWindow::paintEvent(QPaintEvent *)
{
    // The whole window is filled with the colour resolved from Palette::surface.
    QPainter(this).fillRect(rect(), resolved(Palette::surface));
}
