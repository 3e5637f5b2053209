#include "SheetScaffold.h"

#include "Appearance.h"
#include "Palette.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// A plain panel filled with one palette colour.
class Panel : public QWidget
{
public:
    explicit Panel(const AppearanceColor &color)
        : m_color(color)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), resolved(m_color));
    }

private:
    AppearanceColor m_color;
};
} // namespace

SheetScaffold::SheetScaffold(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_header = new QVBoxLayout;
    m_header->setContentsMargins(24, 22, 24, 16);
    layout->addLayout(m_header);

    auto *body = new QWidget;
    body->setAutoFillBackground(false);
    // The scroll area would give the body at least its minimum size hint,
    // whose wrapped texts are measured at their narrowest: far too tall.
    // Ignored leaves the height to the body's height for the width it has.
    body->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    m_content = new QVBoxLayout(body);
    m_content->setContentsMargins(24, 0, 24, 20);
    m_content->setSpacing(18);
    m_content->setAlignment(Qt::AlignTop);
    m_scroll = new QScrollArea;
    m_scroll->setWidget(body);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    // Tab goes from field to field; the body scrolls to the one that has
    // the focus, and by wheel and scroll bar.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(m_scroll, 1);

    auto *rule = new Panel(Palette::hairline);
    rule->setFixedHeight(1);
    layout->addWidget(rule);

    m_footerPanel = new Panel(Palette::surface);
    m_footer = new QHBoxLayout(m_footerPanel);
    m_footer->setContentsMargins(24, 14, 24, 14);
    m_footer->setSpacing(10);
    layout->addWidget(m_footerPanel);
}

void SheetScaffold::setHeader(QWidget *header)
{
    m_header->addWidget(header);
}

void SheetScaffold::addContent(QWidget *content)
{
    m_content->addWidget(content);
}

void SheetScaffold::reveal(QWidget *widget)
{
    // Later: the body takes the height of what has just appeared in a few
    // rounds of layout requests (the widget's, the body's, the viewport's).
    QTimer::singleShot(0, this, [this, widget = QPointer<QWidget>(widget)] {
        for (int round = 0; round < 3; ++round)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (widget && widget->isVisible())
            m_scroll->ensureWidgetVisible(widget, 0, m_content->contentsMargins().bottom());
    });
}

void SheetScaffold::revealWhenShown(QWidget *widget)
{
    widget->installEventFilter(this);
}

bool SheetScaffold::eventFilter(QObject *watched, QEvent *event)
{
    // Only the widgets given to revealWhenShown() are watched.
    if (event->type() == QEvent::Show && !event->spontaneous() && watched->isWidgetType())
        reveal(static_cast<QWidget *>(watched));
    return QWidget::eventFilter(watched, event);
}

void SheetScaffold::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), resolved(Palette::canvas));
}
