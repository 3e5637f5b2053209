#include "ToggleSwitch.h"

#include "Appearance.h"
#include "ButtonPainting.h"
#include "Painting.h"
#include "Palette.h"
#include "Transition.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QPainter>

namespace {
// Room around the track for the focus ring, a point clear of it.
constexpr int ringRoom = 3;
constexpr QSize trackSize(38, 22);
constexpr int knobInset = 2;

// A toggle button, as desktop toolkits report their switches: pressing it
// flips the state that it reports as checked.
class ToggleSwitchAccessible : public QAccessibleWidget
{
public:
    explicit ToggleSwitchAccessible(ToggleSwitch *toggle)
        : QAccessibleWidget(toggle, QAccessible::Button)
    {
    }

    QAccessible::State state() const override
    {
        QAccessible::State result = QAccessibleWidget::state();
        result.checkable = true;
        result.checked = toggle()->isChecked();
        return result;
    }

    QStringList actionNames() const override
    {
        return QStringList{toggleAction(), pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &name) override
    {
        if (!widget()->isEnabled())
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
    if (className == QLatin1String("ToggleSwitch") && object && object->isWidgetType())
        return new ToggleSwitchAccessible(static_cast<ToggleSwitch *>(object));
    return nullptr;
}
} // namespace

ToggleSwitch::ToggleSwitch(const QString &accessibleName, QWidget *parent)
    : QAbstractButton(parent)
    , m_transition(new Transition(animationMilliseconds, false, this))
{
    static const bool installed = (QAccessible::installFactory(toggleSwitchFactory), true);
    Q_UNUSED(installed);
    setCheckable(true);
    setAccessibleName(accessibleName);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_transition, &Transition::progressChanged, this, qOverload<>(&QWidget::update));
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
    if (!isEnabled())
        painter.setOpacity(0.45);
    const qreal position = knobPosition();
    const QRectF track(QRectF(rect()).center() - QPointF(trackSize.width(), trackSize.height()) / 2, trackSize);
    Painting::fill(painter, Painting::capsule(track), resolved(Painting::blend(Palette::hairline, Palette::accent, position)));

    const qreal knob = track.height() - 2 * knobInset;
    const qreal travel = track.width() - 2 * knobInset - knob;
    const QRectF knobRect(track.left() + knobInset + travel * position, track.top() + knobInset, knob, knob);
    // A soft shadow under the knob lifts it off the track.
    painter.setPen(Qt::NoPen);
    painter.setBrush(resolved(Palette::black, 0.16));
    painter.drawEllipse(knobRect.translated(0, 0.75).adjusted(-0.5, -0.5, 0.5, 0.5));
    painter.setBrush(resolved(Palette::white));
    painter.drawEllipse(knobRect);

    painter.setOpacity(1.0);
    ButtonPainting::paintFocusRing(painter, *this, height() / 2.0, resolved(Palette::accent));
}

void ToggleSwitch::checkStateSet()
{
    followState();
}

void ToggleSwitch::nextCheckState()
{
    QAbstractButton::nextCheckState();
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
    setProperty("keyboardFocus", event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason);
    QAbstractButton::focusInEvent(event);
}
