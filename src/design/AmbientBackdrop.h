#pragma once

#include "model/AppearanceColor.h"

#include <QPointF>
#include <QWidget>

// The full-window background of the unlock and welcome screens: the canvas,
// a grid of faint dots fading out around one point and a soft glow of the
// tint around another. Points are fractions (0...1) of the bounds.
class AmbientBackdrop : public QWidget
{
    Q_OBJECT

public:
    AmbientBackdrop(const AppearanceColor &tint, QPointF center, QPointF gridCenter, qreal radius, QWidget *parent = nullptr);

    void setTint(const AppearanceColor &tint);

    // The top-left corners of the dots in a view of `size`.
    static QList<QPointF> dotPositions(const QSizeF &size);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppearanceColor m_tint;
    QPointF m_center;
    QPointF m_gridCenter;
    qreal m_radius;
};
