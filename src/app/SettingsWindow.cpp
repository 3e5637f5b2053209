/*
 * A settings window in which a bar of checkable tabs, grouped exclusively with the Page values as
 * their ids, picks which one of the pages inside a scroll area is visible. Each page begins as a
 * placeholder until setPage swaps in real content. The event filter moves with the content, so a
 * layout request from the current page refits the window once the event loop comes round.
 * fitToPage makes the window as tall as the tab bar plus the page, capped at the room on screen,
 * and turns on scrolling only when the page is cut.
 */
#include "SettingsWindow.h"

#include "AppModel.h"

#include "design/Appearance.h"
#include "design/ButtonPainting.h"
#include "design/ChoiceAccessibility.h"
#include "design/FocusRing.h"
#include "design/Painting.h"
#include "design/Palette.h"
#include "design/QuietPlaceholder.h"
#include "design/Symbols.h"
#include "design/TextStyle.h"
#include "design/WindowPlacement.h"
#include "model/Localized.h"

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// Shared by the bar's fixed height, the tab's height (64 - 12 = 52, inside the bar's 6-point
// margins) and the height sum in fitToPage.
constexpr int tabBarHeight = 64;

// A tab of the window's bar: a symbol above its name.
class SettingsTab : public QAbstractButton
{
public:
    SettingsTab(const QString &text, const QString &symbol, QWidget *parent)
        : QAbstractButton(parent)
        , m_symbol(symbol)
    {
        setText(text);
        setAccessibleName(text);
        // Checkable so that the exclusive button group can keep exactly one tab checked.
        setCheckable(true);
        setFocusPolicy(Qt::StrongFocus);
        FocusRing::install();
        ChoiceAccessibility::mark(this, ChoiceAccessibility::Role::pageTab);
    }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(labelFont());
        // At least 72 wide, otherwise the text plus 12 on each side: a label 80 wide gives 104.
        return QSize(std::max(72, metrics.horizontalAdvance(text()) + 24), tabBarHeight - 12);
    }

protected:
    QFont labelFont() const { return TextStyles::font(TextStyle::callout, QFont::Medium); }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isChecked() || isDown())
            Painting::fill(painter, Painting::roundedRect(rect(), 8), resolved(Palette::pressedFill));
        const QColor color = resolved(isChecked() ? Palette::accent : Palette::inkSecondary);
        // The symbol sits in the band from 6 to 28 and the label from 30 to 2 above the bottom, so
        // the two never overlap.
        Symbols::paint(painter, QRectF(0, 6, width(), 22), m_symbol, color, 20);
        painter.setFont(labelFont());
        painter.setPen(resolved(isChecked() ? Palette::ink : Palette::inkSecondary));
        painter.drawText(QRectF(0, 30, width(), height() - 32), Qt::AlignHCenter | Qt::AlignVCenter, text());
        ButtonPainting::paintFocusRing(painter, *this, 8, resolved(Palette::accent));
    }

private:
    QString m_symbol;
};

// What holds the pages, in a scroll area: it takes its height at the width
// it is given. Its least height (what the page would take at its narrowest)
// would have a page that fits scroll.
class PageHolder : public QWidget
{
public:
    using QWidget::QWidget;
    QSize minimumSizeHint() const override { return {}; }
};

// The bar behind the tabs, on the surface colour with a hairline below.
class TabBar : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), resolved(Palette::surface));
        painter.fillRect(QRectF(0, height() - 1, width(), 1), resolved(Palette::hairline));
    }
};
} // namespace

SettingsWindow::SettingsWindow(AppModel &model, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_model(model)
    , m_tabs(new QButtonGroup(this))
{
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(localized("Settings"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *bar = new TabBar;
    bar->setFixedHeight(tabBarHeight);
    ChoiceAccessibility::markTabList(bar);
    auto *tabs = new QHBoxLayout(bar);
    tabs->setContentsMargins(0, 6, 0, 6);
    tabs->setSpacing(4);
    tabs->addStretch(1);
    // The order follows the Page values 0, 1, 2, so the index in m_pages and the button id both
    // equal int(page); page(), setPage() and showPage() rely on this.
    const struct {
        Page page;
        QString text;
        const char *symbol;
    } entries[] = {
        {Page::general, localized("General"), "gearshape"},
        {Page::security, localized("Security"), "lock.shield"},
        {Page::about, localized("About"), "info.circle"},
    };
    auto *pages = new PageHolder;
    m_pageHolder = new QVBoxLayout(pages);
    m_pageHolder->setContentsMargins(0, 0, 0, 0);
    for (const auto &entry : entries) {
        auto *tab = new SettingsTab(entry.text, QString::fromLatin1(entry.symbol), bar);
        m_tabs->addButton(tab, int(entry.page));
        tabs->addWidget(tab);
        QWidget *standIn = new QuietPlaceholder(QString::fromLatin1(entry.symbol), entry.text, QString());
        m_pages.append(standIn);
        m_pageHolder->addWidget(standIn);
        // Every placeholder starts hidden; the showPage call at the end of the constructor reveals
        // one.
        standIn->hide();
    }
    tabs->addStretch(1);
    m_tabs->setExclusive(true);
    connect(m_tabs, &QButtonGroup::idClicked, this, [this](int id) { showPage(Page(id)); });
    layout->addWidget(bar);
    m_pageArea = new QScrollArea;
    m_pageArea->setWidget(pages);
    // Resizable so that the holder always takes the viewport's width, the width fitToPage measures
    // at.
    m_pageArea->setWidgetResizable(true);
    m_pageArea->setFrameShape(QFrame::NoFrame);
    m_pageArea->viewport()->setAutoFillBackground(false);
    m_pageArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes from control to control, the page scrolling to each.
    m_pageArea->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(m_pageArea);
    setFixedWidth(pageWidth);
    // Must come after m_pageArea exists, because fitToPage reads it.
    showPage(Page::general);

    // It closes as the desktop's other settings windows do.
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto *closing = new QAction(this);
        closing->setShortcut(keys);
        // Limited to this window, so Escape and Ctrl+W reach other windows as usual.
        closing->setShortcutContext(Qt::WindowShortcut);
        connect(closing, &QAction::triggered, this, &QWidget::close);
        addAction(closing);
    }
}

// The new content takes the old page's place in the layout, so the order of the pages stays the
// same. It is shown only if its page is the current one.
void SettingsWindow::setPage(Page page, QWidget *content)
{
    QWidget *old = m_pages.at(int(page));
    m_pageHolder->replaceWidget(old, content);
    m_pages[int(page)] = content;
    old->removeEventFilter(this);
    old->hide();
    // Deleted on the next turn of the event loop rather than at once.
    old->deleteLater();
    content->setParent(m_pageArea->widget());
    // The filter follows the page, so eventFilter can react to its layout requests.
    content->installEventFilter(this);
    content->setVisible(page == m_current);
    fitToPage();
}

QWidget *SettingsWindow::page(Page page) const
{
    return m_pages.at(int(page));
}

void SettingsWindow::showPage(Page page)
{
    m_current = page;
    // setChecked does not emit clicked, so this does not loop back through idClicked.
    m_tabs->button(int(page))->setChecked(true);
    for (qsizetype i = 0; i < m_pages.size(); ++i)
        m_pages.at(i)->setVisible(i == int(page));
    fitToPage();
}

QAbstractButton *SettingsWindow::tab(Page page) const
{
    return m_tabs->button(int(page));
}

void SettingsWindow::bringForward()
{
    // Only a hidden window is reset to General and announced; a visible one is just raised.
    if (!isVisible()) {
        emit aboutToOpen();
        showPage(Page::general);
        // m_placed makes the centring happen once. m_opener becomes null if the opener is
        // destroyed, and then nothing is placed.
        if (!m_placed && m_opener && m_opener->isVisible()) {
            placeOver(*this, *m_opener);
            m_placed = true;
        }
    }
    show();
    raise();
    activateWindow();
}

bool SettingsWindow::eventFilter(QObject *watched, QEvent *event)
{
    // A page that grows or shrinks (a message shown under a switch) takes the
    // window with it.
    if (watched == m_pages.at(int(m_current)) && event->type() == QEvent::LayoutRequest)
        QTimer::singleShot(0, this, &SettingsWindow::fitToPage);
    return QWidget::eventFilter(watched, event);
}

void SettingsWindow::fitToPage()
{
    QWidget *current = m_pages.at(int(m_current));
    // Measured at pageWidth, the window's fixed width. With a page of 400 and room of 700, the
    // total 464 fits: no scroll bar and a height of 464. With a page of 800, the total 864 does
    // not: the height is 700 and the page scrolls.
    const int pageHeight = current->hasHeightForWidth() ? current->heightForWidth(pageWidth) : current->sizeHint().height();
    const int room = roomHeight(*this);
    // A scroll bar only where the page is cut: shown, it would narrow a page
    // that fits until it no longer did.
    m_pageArea->setVerticalScrollBarPolicy(tabBarHeight + pageHeight <= room ? Qt::ScrollBarAlwaysOff
                                                                             : Qt::ScrollBarAsNeeded);
    setFixedHeight(std::min(tabBarHeight + pageHeight, room));
    // Grown downwards, it would leave the screen.
    keepOnScreen(*this);
}
