/*
 * Draws one breadcrumb as a symbol and a name. A click navigates the browser to the crumb's
 * folder, and dropped file URLs go to FileTransfer::drop with that folder as the destination. The
 * width comes from the measured name, capped at maximumWidth, and the height from rowHeight().
 * sizeHint, nameRect and paintEvent share the same 7-point padding, 14-point symbol and 5-point
 * gap.
 */
#include "browser_views/CrumbButton.h"

#include "browser/FileBrowserManager.h"
#include "browser_views/FileTransfer.h"
#include "design/Appearance.h"
#include "design/ButtonPainting.h"
#include "design/FileUrls.h"
#include "design/FocusRing.h"
#include "design/Painting.h"
#include "design/Palette.h"
#include "design/Symbols.h"
#include "design/TextStyle.h"

#include <QDropEvent>
#include <QMimeData>
#include <QPainter>

#include <cmath>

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
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setAcceptDrops(true);
    setFocusPolicy(Qt::TabFocus);
    FocusRing::install();
    // Decided once, from the name given here: the tooltip appears only when the width cap will cut
    // the name.
    if (sizeHint().width() >= maximumWidth)
        setToolTip(name);
    connect(this, &QAbstractButton::clicked, this, [this] {
        // The browser is held through QPointer, so a click after it is gone does nothing.
        if (m_browser)
            m_browser->navigate(m_folder);
    });
}

QFont CrumbButton::labelFont(bool current)
{
    return TextStyles::font(TextStyle::callout, current ? QFont::DemiBold : QFont::Normal);
}

int CrumbButton::rowHeight()
{
    // Measured in the demibold font, so current and other crumbs share one height. That height is
    // the taller of the text and the symbol, plus 4 points above and below.
    return std::max(QFontMetrics(labelFont(true)).height(), symbolSide) + 8;
}

QSize CrumbButton::sizeHint() const
{
    // Rounded up, so that the name fits its own width uncut.
    const int name = int(std::ceil(QFontMetricsF(labelFont(m_current)).horizontalAdvance(text()))) + 1;
    // For example, a name measuring 60.3 points becomes ceil 61 + 1 = 62, so the crumb is 7 + 14 +
    // 5 + 62 + 7 = 95 points wide, below the 240 cap.
    return {std::min(7 + symbolSide + 5 + name + 7, maximumWidth), rowHeight()};
}

QSize CrumbButton::minimumSizeHint() const
{
    // The minimum equals the hint, so a layout never squeezes a crumb below its capped natural
    // width.
    return sizeHint();
}

QRectF CrumbButton::nameRect() const
{
    // The name starts after the padding, symbol and gap, and ends 7 points before the right edge.
    return QRectF(7 + symbolSide + 5, 0, width() - (7 + symbolSide + 5) - 7, height());
}

QString CrumbButton::shownText() const
{
    return QFontMetrics(labelFont(m_current)).elidedText(text(), Qt::ElideRight, int(nameRect().width()));
}

void CrumbButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Only the current crumb gets a rounded fill behind it.
    if (m_current)
        Painting::fill(painter, Painting::roundedRect(rect(), 7), resolved(Palette::pressedFill));
    const QRectF symbol(7, (height() - symbolSide) / 2.0, symbolSide, symbolSide);
    Symbols::paint(painter, symbol, m_root ? QStringLiteral("lock.shield") : QStringLiteral("folder"),
                   resolved(m_root ? Palette::accent : Palette::info), symbolSide);
    painter.setFont(labelFont(m_current));
    painter.setPen(resolved(m_current ? Palette::ink : Palette::inkSecondary));
    painter.drawText(nameRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
    ButtonPainting::paintFocusRing(painter, *this, 7, resolved(Palette::accent));
}

void CrumbButton::dragEnterEvent(QDragEnterEvent *event)
{
    // A drag with no file URLs is refused, so this crumb is not a target for it.
    if (fileUrls(*event->mimeData()).isEmpty())
        return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void CrumbButton::dragMoveEvent(QDragMoveEvent *event)
{
    // Enter has already filtered the drag, so every move is accepted as a copy.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void CrumbButton::dropEvent(QDropEvent *event)
{
    // Refused when the browser is gone or FileTransfer::drop declines the URLs.
    if (!m_browser || !FileTransfer::drop(*m_browser, fileUrls(*event->mimeData()), m_folder))
        return event->ignore();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}
