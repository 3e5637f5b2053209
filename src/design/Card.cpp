#include "Card.h"

#include "Appearance.h"
#include "CardShadow.h"
#include "Painting.h"
#include "Palette.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

Card::Card(qreal padding, qreal radius, QWidget *parent)
    : QWidget(parent)
    , m_padding(padding)
    , m_radius(radius)
    , m_layout(new QVBoxLayout(this))
{
    const int p = qRound(padding);
    m_layout->setContentsMargins(p, p, p, p);
    m_layout->setSpacing(0);
    placeShadow();
}

Card::~Card()
{
    delete m_shadow;
}

QWidget *Card::shadow() const
{
    return m_shadow;
}

void Card::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF bounds = rect();
    Painting::fill(painter, Painting::roundedRect(bounds, m_radius), resolved(Palette::surface));
    Painting::strokeInside(painter, bounds, m_radius, resolved(Palette::hairline));
}

bool Card::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ZOrderChange:
        placeShadow();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void Card::placeShadow()
{
    QWidget *parent = parentWidget();
    if (!parent || isWindow()) {
        delete m_shadow;
        return;
    }
    if (m_shadow && m_shadow->parentWidget() != parent)
        delete m_shadow;
    if (!m_shadow)
        m_shadow = new CardShadow(m_radius, parent);
    m_shadow->follow(geometry());
    m_shadow->setVisible(isVisible() || (!isHidden() && !parent->isVisible()));
    m_shadow->stackUnder(this);
}
