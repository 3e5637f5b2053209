#pragma once

#include <QAbstractButton>

class QVariantAnimation;

class Transition;

// An on/off switch: a capsule track, in the accent while on, with a round
// knob that slides across it (eased over 0.15 s). A click anywhere on it or
// Space flips it. Screen readers get a check box (what the desktop's
// accessibility bus reads as a control with on and off) named by its
// accessible name (the label of the row it stands in), its state, and each
// change of it. While busy (its change being carried out) it keeps the
// focus and stays enabled, takes no presses, and spins an arc in the knob.
class ToggleSwitch : public QAbstractButton
{
    Q_OBJECT

public:
    explicit ToggleSwitch(const QString &accessibleName = QString(), QWidget *parent = nullptr);

    // 0 at the off end ... 1 at the on end, moving while the knob slides.
    qreal knobPosition() const;
    bool isBusy() const { return m_busy; }
    void setBusy(bool busy);
    static constexpr int animationMilliseconds = 150;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    // Every change of state, also one made with signals blocked.
    void checkStateSet() override;
    void nextCheckState() override;
    bool hitButton(const QPoint &position) const override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void followState();
    void followBusy();

    Transition *m_transition;
    QVariantAnimation *m_spin;
    bool m_busy = false;
};
