#pragma once

#include <QObject>

class QGraphicsOpacityEffect;
class QVariantAnimation;
class QWidget;

// Shows and hides a widget with a fade (ease-out): it is shown at once and
// fades in, and fades out before it is hidden. The widget's visibility when
// the fader is made is its starting state; from then on the fader alone
// shows and hides it.
class Fader : public QObject
{
    Q_OBJECT

public:
    Fader(QWidget *widget, int milliseconds);

    bool isShown() const { return m_shown; }
    // A change fades; setting the same state again does nothing.
    void setShown(bool shown);

private:
    QWidget *m_widget;
    QGraphicsOpacityEffect *m_effect;
    QVariantAnimation *m_animation;
    bool m_shown;
};
