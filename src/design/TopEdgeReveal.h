#pragma once

#include <QWidget>

class QGraphicsOpacityEffect;
class Transition;

// Holds one widget that comes and goes with a fade and a move from, or to,
// its top edge (eased out), while the room it takes in the layout, with a
// gap below it, grows or shrinks along: what follows it moves with it
// instead of jumping. Hidden, it takes no room at all. It starts shown.
class TopEdgeReveal : public QWidget
{
    Q_OBJECT

public:
    TopEdgeReveal(QWidget *content, int gapBelow, int milliseconds, QWidget *parent = nullptr);

    QWidget *content() const { return m_content; }
    bool isShown() const;
    // 0 hidden ... 1 shown, moving while it comes or goes.
    qreal progress() const;
    // Without `animated` it is there, or gone, at once.
    void setShown(bool shown, bool animated = true);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    int contentHeight() const;
    void follow(qreal progress);
    void placeContent();

    QWidget *m_content;
    int m_gap;
    Transition *m_transition;
    QGraphicsOpacityEffect *m_effect;
};
