#pragma once

#include "model/AppearanceColor.h"

#include <QWidget>

// A thin bar showing a fraction: a track with a tinted fill from the
// leading edge. Its accessible value is the fraction as a percentage.
class Meter : public QWidget
{
    Q_OBJECT

public:
    Meter(double fraction, const AppearanceColor &tint, QWidget *parent = nullptr);

    double fraction() const { return m_fraction; }
    void setFraction(double fraction);
    void setTint(const AppearanceColor &tint);

    // The fill's width in a bar of `width`: none for zero, less or NaN; at
    // least 6 so a tiny fraction still shows; never more than the bar.
    static qreal fillWidth(double fraction, qreal width);
    // The fraction as a whole percentage in the current locale ("42%").
    static QString percentText(double fraction);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_fraction;
    AppearanceColor m_tint;
};
