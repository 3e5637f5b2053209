#pragma once

#include <QObject>

class QVariantAnimation;

// The way between a view's two looks: a progress from 0 (off) to 1 (on)
// that follows its state with an ease-out over a fixed time. A change that
// comes while one is under way turns back from where the progress stands.
class Transition : public QObject
{
    Q_OBJECT

public:
    Transition(int milliseconds, bool on, QObject *parent);

    bool isOn() const { return m_on; }
    qreal progress() const { return m_progress; }
    // Without `animated` the progress jumps to the end (a view not shown yet).
    void setOn(bool on, bool animated = true);

signals:
    void progressChanged(qreal progress);

private:
    void moveTo(qreal progress);

    QVariantAnimation *m_animation;
    bool m_on;
    qreal m_progress;
};
