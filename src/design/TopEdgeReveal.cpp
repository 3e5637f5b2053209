/*
 * Wraps one content widget, sliding it down from above its own top edge while fading it in, and
 * reports a height that grows with the same progress. A Transition that starts on drives follow,
 * which sets the opacity, hides the content once it is fully gone, places it and asks the layout
 * to measure again.
 */
#include "TopEdgeReveal.h"

#include "Transition.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>

#include <cmath>

TopEdgeReveal::TopEdgeReveal(QWidget *content, int gapBelow, int milliseconds, QWidget *parent)
    : QWidget(parent)
    , m_content(content)
    , m_gap(gapBelow)
    , m_transition(new Transition(milliseconds, true, this))
    , m_effect(new QGraphicsOpacityEffect(content))
{
    // As a child the content is clipped to this widget's shrinking height.
    content->setParent(this);
    // Off while it stands still: the content is then drawn directly.
    m_effect->setEnabled(false);
    content->setGraphicsEffect(m_effect);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(m_transition, &Transition::progressChanged, this, &TopEdgeReveal::follow);
}

bool TopEdgeReveal::isShown() const
{
    return m_transition->isOn();
}

qreal TopEdgeReveal::progress() const
{
    return m_transition->progress();
}

void TopEdgeReveal::setShown(bool shown, bool animated)
{
    // Shown before the transition starts so it is seen as it grows; hiding waits for the end, in
    // follow.
    if (shown)
        m_content->show();
    m_transition->setOn(shown, animated && isVisible());
}

int TopEdgeReveal::contentHeight() const
{
    return m_content->hasHeightForWidth() ? m_content->heightForWidth(width()) : m_content->sizeHint().height();
}

QSize TopEdgeReveal::sizeHint() const
{
    // Content 40 high, gap 8, progress 0.5: lround(0.5 × 48) = 24.
    return QSize(m_content->sizeHint().width(), int(std::lround(progress() * (contentHeight() + m_gap))));
}

QSize TopEdgeReveal::minimumSizeHint() const
{
    return QSize(m_content->minimumSizeHint().width(), sizeHint().height());
}

void TopEdgeReveal::follow(qreal progress)
{
    const bool moving = progress > 0 && progress < 1;
    m_effect->setEnabled(moving);
    m_effect->setOpacity(progress);
    if (progress == 0 && !isShown())
        m_content->hide();
    placeContent();
    updateGeometry();
}

void TopEdgeReveal::placeContent()
{
    const int height = contentHeight();
    // At progress 0.25 and height 40 the content's top is at −30, so only its lowest 10 rows show.
    m_content->setGeometry(0, int(std::lround(-(1 - progress()) * height)), width(), height);
}

bool TopEdgeReveal::event(QEvent *event)
{
    // The content asks for another size: the room follows.
    if (event->type() == QEvent::LayoutRequest) {
        placeContent();
        updateGeometry();
    }
    return QWidget::event(event);
}

void TopEdgeReveal::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeContent();
}
