#pragma once

#include "model/AppearanceColor.h"

#include <QVariantAnimation>
#include <QWidget>

// A small spinning arc for work under way; it turns only while shown.
class BusyIndicator : public QWidget
{
    Q_OBJECT

public:
    explicit BusyIndicator(int size = 16, QWidget *parent = nullptr);

    void setColor(const AppearanceColor &color);
    bool isSpinning() const { return m_animation.state() == QAbstractAnimation::Running; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    AppearanceColor m_color;
    QVariantAnimation m_animation;
    qreal m_angle = 0;
};
