/*
 * Draws and runs the on/off switch. A Transition follows the checked state and drives both the
 * knob's place and the track's colour. A looping animation spins the busy arc, and it runs only
 * while the switch is busy and visible. Busy blocks presses in three places: mouse hits, the Space
 * and Select keys, and accessible actions. An accessibility factory, installed on the first switch
 * built, presents each ToggleSwitch as a check box.
 */
#include "ToggleSwitch.h"

#include "Appearance.h"
#include "ButtonPainting.h"
#include "Painting.h"
#include "Palette.h"
#include "Transition.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QVariantAnimation>

namespace {
// Room around the track for the focus ring, a point clear of it.
constexpr int ringRoom = 3;
// 38 by 22; with ringRoom on each side the widget becomes 44 by 28.
constexpr QSize trackSize(38, 22);
constexpr int knobInset = 2;

// A check box: the one role with on and off that the desktop's accessibility
// bus carries from Qt (a checkable button still reads as a plain push
// button there). Pressing it flips the state that it reports as checked.
class ToggleSwitchAccessible : public QAccessibleWidget
{
public:
    // Built only by the factory below, after it has matched the class name, so toggle() can cast
    // the widget back.
    explicit ToggleSwitchAccessible(ToggleSwitch *toggle)
        : QAccessibleWidget(toggle, QAccessible::CheckBox)
    {
    }

    QAccessible::State state() const override
    {
        QAccessible::State result = QAccessibleWidget::state();
        result.checkable = true;
        result.checked = toggle()->isChecked();
        result.busy = toggle()->isBusy();
        return result;
    }

    QStringList actionNames() const override
    {
        return QStringList{toggleAction(), pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &name) override
    {
        // Like hitButton and the key handlers, it refuses while busy, and also while disabled.
        if (!widget()->isEnabled() || toggle()->isBusy())
            return;
        if (name == toggleAction() || name == pressAction())
            toggle()->click();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    ToggleSwitch *toggle() const { return static_cast<ToggleSwitch *>(widget()); }
};

QAccessibleInterface *toggleSwitchFactory(const QString &className, QObject *object)
{
    // Any other class gets nullptr, so Qt goes on to ask its other factories.
    if (className == QLatin1String("ToggleSwitch") && object && object->isWidgetType())
        return new ToggleSwitchAccessible(static_cast<ToggleSwitch *>(object));
    return nullptr;
}
} // namespace

ToggleSwitch::ToggleSwitch(const QString &accessibleName, QWidget *parent)
    : QAbstractButton(parent)
    , m_transition(new Transition(animationMilliseconds, false, this))
    , m_spin(new QVariantAnimation(this))
{
    // A function-local static runs this once, on the first switch built; the comma operator turns
    // the call into a bool.
    static const bool installed = (QAccessible::installFactory(toggleSwitchFactory), true);
    Q_UNUSED(installed);
    setCheckable(true);
    setAccessibleName(accessibleName);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_transition, &Transition::progressChanged, this, qOverload<>(&QWidget::update));
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(360.0);
    m_spin->setDuration(900);
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void ToggleSwitch::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    setCursor(busy ? Qt::BusyCursor : Qt::PointingHandCursor);
    followBusy();
    update();
    // Only the busy flag is reported as changed; its new value is read back through state().
    QAccessible::State changed;
    changed.busy = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void ToggleSwitch::followBusy()
{
    // It spins only where it can be seen.
    if (m_busy && isVisible())
        m_spin->start();
    else
        m_spin->stop();
}

bool ToggleSwitch::hitButton(const QPoint &position) const
{
    // While busy no point counts as on the button, so a mouse press starts nothing.
    return !m_busy && QAbstractButton::hitButton(position);
}

void ToggleSwitch::keyPressEvent(QKeyEvent *event)
{
    // A press while busy is taken and dropped, so that it reaches nothing else.
    if (m_busy && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select)) {
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void ToggleSwitch::keyReleaseEvent(QKeyEvent *event)
{
    if (m_busy && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select)) {
        // A press begun before busy set in left the button down; this lifts it again without a
        // click.
        setDown(false);
        event->accept();
        return;
    }
    QAbstractButton::keyReleaseEvent(event);
}

void ToggleSwitch::showEvent(QShowEvent *event)
{
    QAbstractButton::showEvent(event);
    followBusy();
}

void ToggleSwitch::hideEvent(QHideEvent *event)
{
    QAbstractButton::hideEvent(event);
    followBusy();
}

qreal ToggleSwitch::knobPosition() const
{
    return m_transition->progress();
}

QSize ToggleSwitch::sizeHint() const
{
    return trackSize + QSize(2 * ringRoom, 2 * ringRoom);
}

QSize ToggleSwitch::minimumSizeHint() const
{
    return sizeHint();
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Disabled, the track and knob are drawn faded; opacity is reset below so the focus ring is
    // drawn at full strength.
    if (!isEnabled())
        painter.setOpacity(0.45);
    const qreal position = knobPosition();
    // The track is centred, so any room beyond the size hint is shared evenly around it.
    const QRectF track(QRectF(rect()).center() - QPointF(trackSize.width(), trackSize.height()) / 2, trackSize);
    // The track colour blends from hairline to accent as the knob moves, and is fully accent only
    // at position 1.
    Painting::fill(painter, Painting::capsule(track), resolved(Painting::blend(Palette::hairline, Palette::accent, position)));

    const qreal knob = track.height() - 2 * knobInset;
    const qreal travel = track.width() - 2 * knobInset - knob;
    // With knob 22 − 4 = 18 and travel 38 − 4 − 18 = 16, position 0.5 puts the knob's left edge 2
    // + 8 = 10 from the track's.
    const QRectF knobRect(track.left() + knobInset + travel * position, track.top() + knobInset, knob, knob);
    // A soft shadow under the knob lifts it off the track.
    painter.setPen(Qt::NoPen);
    painter.setBrush(resolved(Palette::black, 0.16));
    painter.drawEllipse(knobRect.translated(0, 0.75).adjusted(-0.5, -0.5, 0.5, 0.5));
    painter.setBrush(resolved(Palette::white));
    painter.drawEllipse(knobRect);
    if (m_busy) {
        // A quarter-open arc turning inside the knob.
        QPen arc(resolved(Palette::accent), 2);
        arc.setCapStyle(Qt::RoundCap);
        painter.setPen(arc);
        painter.setBrush(Qt::NoBrush);
        // QPainter angles are in sixteenths of a degree, counterclockwise; negating makes the arc
        // turn clockwise, and the 270-degree span leaves a quarter open.
        const int start = int(-m_spin->currentValue().toReal() * 16);
        painter.drawArc(knobRect.adjusted(4, 4, -4, -4), start, 270 * 16);
    }

    painter.setOpacity(1.0);
    // The ring's corner radius is half the widget's height, 14 at the size hint.
    ButtonPainting::paintFocusRing(painter, *this, height() / 2.0, resolved(Palette::accent));
}

void ToggleSwitch::checkStateSet()
{
    followState();
}

void ToggleSwitch::nextCheckState()
{
    QAbstractButton::nextCheckState();
    // followState may run twice for one click; the transition ignores a state it already has.
    followState();
}

void ToggleSwitch::followState()
{
    // The knob slides only where it can be seen; a switch set before it is
    // shown starts at its place.
    m_transition->setOn(isChecked(), isVisible());
}

void ToggleSwitch::focusInEvent(QFocusEvent *event)
{
    // The property is true only for Tab or Backtab focus and false for a click or setFocus, and it
    // is set anew on each focus-in.
    setProperty("keyboardFocus", event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason);
    QAbstractButton::focusInEvent(event);
}
