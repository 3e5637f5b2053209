#include "Transition.h"

#include <QVariantAnimation>

// Holds a progress between 0 and 1 and an animation toward the current end. moveTo is the one
// place that stores the progress and emits progressChanged.
Transition::Transition(int milliseconds, bool on, QObject *parent)
    : QObject(parent)
    , m_animation(new QVariantAnimation(this))
    , m_on(on)
    , m_progress(on ? 1.0 : 0.0)
{
    m_animation->setDuration(milliseconds);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { moveTo(value.toReal()); });
    // The last step lands exactly on the end, whatever the timer did.
    connect(m_animation, &QVariantAnimation::finished, this, [this] { moveTo(m_on ? 1.0 : 0.0); });
}

void Transition::setOn(bool on, bool animated)
{
    if (on == m_on)
        return;
    m_on = on;
    m_animation->stop();
    const qreal end = on ? 1.0 : 0.0;
    if (!animated) {
        moveTo(end);
        return;
    }
    // Starting from the present progress, not from 0 or 1, lets a reversal mid-way turn back
    // smoothly.
    m_animation->setStartValue(m_progress);
    m_animation->setEndValue(end);
    m_animation->start();
}

void Transition::moveTo(qreal progress)
{
    // An equal value emits nothing, so landing on the end when the animation finishes repeats no
    // signal.
    if (progress == m_progress)
        return;
    m_progress = progress;
    emit progressChanged(progress);
}
