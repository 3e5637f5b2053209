/*
 * Fades a widget through an opacity effect driven by a variant animation. setShown records the
 * target state and starts the fade. The animation's finished handler turns the effect off, and it
 * hides the widget when the fade was outward.
 */
#include "Fader.h"

#include <QGraphicsOpacityEffect>
#include <QVariantAnimation>
#include <QWidget>

Fader::Fader(QWidget *widget, int milliseconds)
    : QObject(widget)
    , m_widget(widget)
    , m_effect(new QGraphicsOpacityEffect(widget))
    , m_animation(new QVariantAnimation(this))
    , m_shown(!widget->isHidden())
{
    // Off while it stands still: the widget is then drawn directly.
    m_effect->setEnabled(false);
    widget->setGraphicsEffect(m_effect);
    m_animation->setDuration(milliseconds);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { m_effect->setOpacity(value.toReal()); });
    connect(m_animation, &QVariantAnimation::finished, this, [this] {
        m_effect->setEnabled(false);
        // Checked only at the end, so a fade-out that is reversed before it finishes never hides
        // the widget.
        if (!m_shown)
            m_widget->setVisible(false);
    });
}

void Fader::setShown(bool shown)
{
    if (shown == m_shown)
        return;
    m_shown = shown;
    // A fade under way turns back from where it is.
    const qreal from = m_animation->state() == QAbstractAnimation::Running ? m_effect->opacity() : (shown ? 0.0 : 1.0);
    m_animation->stop();
    m_effect->setOpacity(from);
    m_effect->setEnabled(true);
    if (shown)
        m_widget->setVisible(true);
    m_animation->setStartValue(from);
    m_animation->setEndValue(shown ? 1.0 : 0.0);
    m_animation->start();
}
