#pragma once

#include <QImage>
#include <QWidget>

// The shadow of a card, drawn by a transparent sibling placed beneath it and
// larger than it by the blur on every side.
class CardShadow : public QWidget
{
    Q_OBJECT

public:
    CardShadow(qreal radius, QWidget *parent);

    // The rectangle of the card the shadow belongs to, in parent coordinates.
    void follow(const QRect &cardGeometry);
    static int margin();
    // A blurred rounded rectangle of `size` (the card's) in black, alpha 1,
    // with `margin()` of blur around it.
    static QImage render(const QSize &size, qreal radius);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_radius;
    QImage m_image;
    QSize m_imageFor;
};
