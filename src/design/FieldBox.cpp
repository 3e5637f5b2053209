/*
 * Draws the rounded frame around a text field and tracks its focus. The box filters the field's
 * focus-in and focus-out events into setFocused, which drives a Transition, and each progress step
 * repaints. paintEvent blends the border from hairline to accent and thickens it from 1 to 1.5
 * pixels with that progress. A click on the box hands the focus to the field.
 */
#include "FieldBox.h"

#include "Appearance.h"
#include "Painting.h"
#include "Palette.h"
#include "Transition.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>

FieldBox::FieldBox(QWidget *field, int height, QWidget *parent)
    : QWidget(parent)
    , m_field(field)
    , m_layout(new QHBoxLayout(this))
    , m_transition(new Transition(animationMilliseconds, false, this))
{
    // 12 pixels on each side keep the text off the rounded border; there is no vertical margin
    // because the field is centred.
    m_layout->setContentsMargins(12, 0, 12, 0);
    m_layout->setSpacing(0);
    m_layout->addWidget(field, 1, Qt::AlignVCenter);
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Focus given to the box, by Tab for example, goes on to the field.
    setFocusProxy(field);

    // The field draws no frame or background of its own: the box is its look.
    if (auto *edit = qobject_cast<QLineEdit *>(field)) {
        edit->setFrame(false);
        // Only the base is set: the text colours still follow the
        // application's palette when the appearance changes (a style sheet
        // would freeze them).
        QPalette palette = edit->palette();
        palette.setColor(QPalette::Base, Qt::transparent);
        edit->setPalette(palette);
    }
    // The filter is how the box learns of the field's focus, which never lands on the box itself.
    field->installEventFilter(this);

    connect(m_transition, &Transition::progressChanged, this, qOverload<>(&QWidget::update));
}

bool FieldBox::isFocused() const
{
    return m_transition->isOn();
}

qreal FieldBox::focusProgress() const
{
    return m_transition->progress();
}

void FieldBox::setLeading(QWidget *leading, int spacing)
{
    m_layout->insertWidget(0, leading, 0, Qt::AlignVCenter);
    m_layout->insertSpacing(1, spacing);
}

bool FieldBox::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field) {
        if (event->type() == QEvent::FocusIn)
            setFocused(true);
        else if (event->type() == QEvent::FocusOut)
            setFocused(false);
    }
    // The event is never consumed, so the field still gets its own focus events.
    return QWidget::eventFilter(watched, event);
}

void FieldBox::mousePressEvent(QMouseEvent *event)
{
    // A click on the padding around the field focuses it with the mouse reason, the same as a
    // click on the field itself.
    m_field->setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(event);
}

void FieldBox::setFocused(bool focused)
{
    // This guard makes focusedChanged fire only on a real change.
    if (focused == isFocused())
        return;
    m_transition->setOn(focused);
    emit focusedChanged(focused);
}

void FieldBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    Painting::fill(painter, Painting::roundedRect(rect(), 10), resolved(Palette::fieldFill));
    const qreal progress = focusProgress();
    const QColor border = resolved(Painting::blend(Palette::hairline, Palette::accent, progress));
    // At progress 0.5 the border is halfway between hairline and accent and 1.25 pixels wide.
    Painting::strokeInside(painter, rect(), 10, border, 1.0 + 0.5 * progress);
}
