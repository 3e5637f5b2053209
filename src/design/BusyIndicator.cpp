/*
 * Draws a spinner from a looping animation that turns an angle from 0 to 360 degrees every 900 ms.
 * Each step stores the angle and repaints, and the paint draws a faint full ring with a 100-degree
 * arc on top at that angle. The animation starts on show and stops on hide, so a hidden indicator
 * causes no repaints.
 */
#include "BusyIndicator.h"

#include "Appearance.h"
#include "Palette.h"

#include <QCoreApplication>
#include <QPainter>

BusyIndicator::BusyIndicator(int size, QWidget *parent)
    : QWidget(parent)
    , m_color(Palette::inkSecondary)
{
    setFixedSize(size, size);
    setAccessibleName(QCoreApplication::translate("Vault", "Busy"));
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(360.0);
    m_animation.setDuration(900);
    m_animation.setLoopCount(-1);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_angle = value.toReal();
        update();
    });
}

void BusyIndicator::setColor(const AppearanceColor &color)
{
    m_color = color;
    update();
}

void BusyIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_animation.start();
}

void BusyIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_animation.stop();
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is an eighth of the width but at least 1.5; the default 16-pixel size gives 2.
    const qreal pen = std::max(1.5, width() / 8.0);
    // Inset by half the pen so the whole stroke stays inside the widget.
    const QRectF ring = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    painter.setPen(QPen(resolved(m_color, 0.25), pen));
    painter.drawEllipse(ring);
    painter.setPen(QPen(resolved(m_color), pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts angles in sixteenths of a degree, counter-clockwise.
    painter.drawArc(ring, int(-m_angle * 16), 100 * 16);
}
