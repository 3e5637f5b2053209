#pragma once

#include <QAbstractButton>

class Transition;

// An on/off switch: a capsule track, in the accent while on, with a round
// knob that slides across it (eased over 0.15 s). A click anywhere on it or
// Space flips it. Screen readers get a toggle named by its accessible name
// (the label of the row it stands in) with its on/off state.
class ToggleSwitch : public QAbstractButton
{
    Q_OBJECT

public:
    explicit ToggleSwitch(const QString &accessibleName = QString(), QWidget *parent = nullptr);

    // 0 at the off end ... 1 at the on end, moving while the knob slides.
    qreal knobPosition() const;
    static constexpr int animationMilliseconds = 150;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    // Every change of state, also one made with signals blocked.
    void checkStateSet() override;
    void nextCheckState() override;

private:
    void followState();

    Transition *m_transition;
};
