/*
 * Draws a card's surface and inner hairline itself, while its shadows live in separate CardShadow
 * widgets that are siblings under the same parent, stacked beneath the card. placeShadow creates,
 * moves, shows or deletes them, and event calls it on every parent, move, resize, visibility and
 * stacking change so the shadows track the card. Both are held by QPointer and deleted by the
 * card, since the card is not their parent.
 */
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
    // The shadows belong to the card's parent, so the card must delete them; a QPointer whose
    // widget is already gone is null, and deleting null does nothing.
    delete m_shadow;
    delete m_addedShadow;
}

QWidget *Card::shadow() const
{
    return m_shadow;
}

void Card::addShadow(Shadow shadow)
{
    m_added = shadow;
    // Dropping the old second shadow makes placeShadow build a new one with the new look.
    delete m_addedShadow;
    placeShadow();
}

QWidget *Card::addedShadow() const
{
    return m_addedShadow;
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
    // A card with no parent, or one that is a window, has no sibling layer to hold a shadow.
    if (!parent || isWindow()) {
        delete m_shadow;
        delete m_addedShadow;
        return;
    }
    const auto place = [&](QPointer<CardShadow> &widget, const Shadow &look) {
        // After a reparent, a shadow left under the old parent is replaced by one under the new
        // parent.
        if (widget && widget->parentWidget() != parent)
            delete widget;
        if (!widget)
            widget = new CardShadow(m_radius, look, parent);
        widget->follow(geometry());
        // Visible when the card is, or when the card is not explicitly hidden but its parent is
        // not shown yet, so the shadow appears along with them.
        widget->setVisible(isVisible() || (!isHidden() && !parent->isVisible()));
        widget->stackUnder(this);
    };
    // The wider one lies lowest.
    if (m_added)
        place(m_addedShadow, *m_added);
    // Each call stacks its shadow directly under the card, so the card's own shadow, placed last,
    // lies between the card and the added one.
    place(m_shadow, Shadow{});
}
