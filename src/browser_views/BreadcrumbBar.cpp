#include "browser_views/BreadcrumbBar.h"

#include "browser/FileBrowserManager.h"
#include "browser_views/CrumbButton.h"
#include "browser_views/ShownFileName.h"
#include "design/ShownVaultName.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/SymbolView.h"
#include "design/TextStyle.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>

BreadcrumbBar::BreadcrumbBar(FileBrowserManager *browser, const QString &rootName, QWidget *parent)
    : QWidget(parent)
    , m_browser(browser)
    , m_rootName(rootName)
{
    setAccessibleName(tr("Path"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(8);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    m_scroll->viewport()->setAutoFillBackground(false);
    // The crumbs are the stops for Tab, not the strip that holds them.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_row = new QWidget;
    m_row->setAutoFillBackground(false);
    m_rowLayout = new QHBoxLayout(m_row);
    m_rowLayout->setContentsMargins(0, 0, 0, 0);
    m_rowLayout->setSpacing(2);
    m_scroll->setWidget(m_row);
    // setWidget() turns the row's background on; the card shows through.
    m_row->setAutoFillBackground(false);
    m_scroll->setAutoFillBackground(false);
    m_scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Tab stops at the crumbs, never at the strip that holds them.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // As tall as a crumb whatever it shows: crumbs made later are not laid
    // out yet, and the bar never changes height with its content.
    m_scroll->setFixedHeight(CrumbButton::rowHeight());
    layout->addWidget(m_scroll, 1);
    layout->addSpacing(8);
    m_count = new StyledLabel(QString(), TextStyles::font(TextStyle::caption), Palette::inkSecondary, this);
    m_count->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    layout->addWidget(m_count);
    m_search = new StyledLabel(tr("Search results"), TextStyles::font(TextStyle::callout), Palette::inkSecondary, m_row);

    connect(browser, &FileBrowserManager::breadcrumbsChanged, this, &BreadcrumbBar::rebuild);
    connect(browser, &FileBrowserManager::isSearchingChanged, this, &BreadcrumbBar::rebuild);
    connect(browser, &FileBrowserManager::selectedItemsChanged, this, &BreadcrumbBar::refreshCount);
    connect(browser, &FileBrowserManager::visibleItemsChanged, this, &BreadcrumbBar::refreshCount);
    rebuild();
    refreshCount();
}

QList<CrumbButton *> BreadcrumbBar::crumbs() const
{
    return m_row->findChildren<CrumbButton *>(QString(), Qt::FindDirectChildrenOnly);
}

QString BreadcrumbBar::countText(qsizetype selected, qsizetype visible)
{
    if (selected > 0)
        return tr("%1 of %2 selected").arg(selected).arg(visible);
    return visible == 1 ? tr("1 item") : tr("%1 items").arg(visible);
}

void BreadcrumbBar::setRootName(const QString &rootName)
{
    if (rootName == m_rootName)
        return;
    m_rootName = rootName;
    rebuild();
}

void BreadcrumbBar::rebuild()
{
    if (!m_browser)
        return;
    while (QLayoutItem *item = m_rowLayout->takeAt(0)) {
        if (QWidget *widget = item->widget(); widget && widget != m_search) {
            // A crumb may be the sender of the click that led here.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    const QList<QUrl> folders = m_browser->breadcrumbs();
    for (qsizetype i = 0; i < folders.size(); ++i) {
        if (i > 0) {
            auto *separator = new SymbolView(QStringLiteral("chevron.right"), 9, Palette::inkSecondary, m_row);
            separator->setColor(Palette::inkSecondary, 0.6);
            m_rowLayout->addWidget(separator);
        }
        const bool root = i == 0;
        // The root is the vault, named as everywhere else; folders as files are.
        const QString name = root ? shownVaultName(m_rootName) : shownFileName(folders.at(i).fileName());
        m_rowLayout->addWidget(new CrumbButton(m_browser, folders.at(i), name, root, i == folders.size() - 1, m_row));
    }
    if (m_browser->isSearching()) {
        m_rowLayout->addSpacing(6);
        m_rowLayout->addWidget(m_search);
        m_search->show();
    } else {
        m_search->hide();
    }
    m_rowLayout->addStretch(1);
    // The folder shown stays in sight at the end of a long path.
    QMetaObject::invokeMethod(this, [this] { m_scroll->horizontalScrollBar()->setValue(m_scroll->horizontalScrollBar()->maximum()); },
                              Qt::QueuedConnection);
}

void BreadcrumbBar::refreshCount()
{
    if (m_browser)
        // What is shown: a selected item that a search or the hidden files
        // leave out is not counted (nor acted on).
        m_count->setText(countText(m_browser->selectedItems().size(), m_browser->visibleItems().size()));
}
