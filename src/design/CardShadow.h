#pragma once

#include "Card.h"

#include <QImage>
#include <QWidget>

// The shadow of a card, drawn by a transparent sibling placed beneath it and
// larger than it by the blur on every side.
class CardShadow : public QWidget
{
    Q_OBJECT

public:
    CardShadow(qreal radius, Card::Shadow look, QWidget *parent);

    // The rectangle of the card the shadow belongs to, in parent coordinates.
    void follow(const QRect &cardGeometry);
    // The room the blur takes around the shape.
    static int margin(qreal blur = Card::shadowBlur);
    // A blurred rounded rectangle of `size` (the card's) in black, alpha 1,
    // with `margin(blur)` of blur around it.
    static QImage render(const QSize &size, qreal radius, qreal blur = Card::shadowBlur);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_radius;
    Card::Shadow m_look;
    QImage m_image;
    QSize m_imageFor;
};
