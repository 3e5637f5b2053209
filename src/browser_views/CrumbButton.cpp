#include "browser_views/CrumbButton.h"

#include "browser/FileBrowserManager.h"
#include "browser_views/FileTransfer.h"
#include "design/Appearance.h"
#include "design/FileUrls.h"
#include "design/Painting.h"
#include "design/Palette.h"
#include "design/Symbols.h"
#include "design/TextStyle.h"

#include <QDropEvent>
#include <QMimeData>
#include <QPainter>

namespace {
constexpr int symbolSide = 14;
} // namespace

CrumbButton::CrumbButton(FileBrowserManager *browser, const QUrl &folder, const QString &name, bool isRoot,
                         bool isCurrent, QWidget *parent)
    : QAbstractButton(parent)
    , m_browser(browser)
    , m_folder(folder)
    , m_root(isRoot)
    , m_current(isCurrent)
{
    setText(name);
    setAccessibleName(name);
    setCursor(Qt::PointingHandCursor);
    setAcceptDrops(true);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_browser)
            m_browser->navigate(m_folder);
    });
}

QFont CrumbButton::labelFont() const
{
    return TextStyles::font(TextStyle::callout, m_current ? QFont::DemiBold : QFont::Normal);
}

QSize CrumbButton::sizeHint() const
{
    const QFontMetrics metrics(labelFont());
    return {7 + symbolSide + 5 + metrics.horizontalAdvance(text()) + 7, std::max(metrics.height(), symbolSide) + 8};
}

void CrumbButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_current)
        Painting::fill(painter, Painting::roundedRect(rect(), 7), resolved(Palette::pressedFill));
    const QRectF symbol(7, (height() - symbolSide) / 2.0, symbolSide, symbolSide);
    Symbols::paint(painter, symbol, m_root ? QStringLiteral("lock.shield") : QStringLiteral("folder"),
                   resolved(m_root ? Palette::accent : Palette::info), symbolSide);
    painter.setFont(labelFont());
    painter.setPen(resolved(m_current ? Palette::ink : Palette::inkSecondary));
    painter.drawText(QRectF(symbol.right() + 5, 0, width() - symbol.right() - 5 - 7, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
}

void CrumbButton::dragEnterEvent(QDragEnterEvent *event)
{
    if (fileUrls(*event->mimeData()).isEmpty())
        return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void CrumbButton::dragMoveEvent(QDragMoveEvent *event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void CrumbButton::dropEvent(QDropEvent *event)
{
    if (!m_browser || !FileTransfer::drop(*m_browser, fileUrls(*event->mimeData()), m_folder))
        return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}
