#pragma once

#include "model/AppearanceColor.h"

#include <QImage>
#include <QPointF>
#include <QWidget>

#include <optional>

// The full-window background of the unlock and welcome screens: the canvas,
// a grid of faint dots fading out around one point and a soft glow of the
// tint around another. Points are fractions (0...1) of the bounds. It is
// drawn once per size, tint and appearance and kept: the widgets over it
// (a blinking cursor, a spinner) repaint parts of it many times a second.
class AmbientBackdrop : public QWidget
{
    Q_OBJECT

public:
    AmbientBackdrop(const AppearanceColor &tint, QPointF center, QPointF gridCenter, qreal radius, QWidget *parent = nullptr);

    void setTint(const AppearanceColor &tint);

    // The top-left corners of the dots in a view of `size`.
    static QList<QPointF> dotPositions(const QSizeF &size);

    // How often the picture has been drawn anew.
    int renders() const { return m_renders; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Key {
        QSize size;
        qreal ratio = 0;
        bool dark = false;
        bool operator==(const Key &) const = default;
    };
    void render(const Key &key);

    AppearanceColor m_tint;
    QPointF m_center;
    QPointF m_gridCenter;
    qreal m_radius;
    QImage m_picture;
    std::optional<Key> m_pictureKey;
    int m_renders = 0;
};
