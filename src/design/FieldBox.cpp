#include "FieldBox.h"

#include "Appearance.h"
#include "Painting.h"
#include "Palette.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>

namespace {
QColor mix(const QColor &from, const QColor &to, qreal t)
{
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                            float(from.greenF() + (to.greenF() - from.greenF()) * t),
                            float(from.blueF() + (to.blueF() - from.blueF()) * t));
}
} // namespace

FieldBox::FieldBox(QWidget *field, int height, QWidget *parent)
    : QWidget(parent)
    , m_field(field)
    , m_layout(new QHBoxLayout(this))
{
    m_layout->setContentsMargins(12, 0, 12, 0);
    m_layout->setSpacing(0);
    m_layout->addWidget(field, 1, Qt::AlignVCenter);
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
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
    field->installEventFilter(this);

    m_animation.setDuration(animationMilliseconds);
    m_animation.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_progress = value.toReal();
        update();
    });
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
    return QWidget::eventFilter(watched, event);
}

void FieldBox::mousePressEvent(QMouseEvent *event)
{
    m_field->setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(event);
}

void FieldBox::setFocused(bool focused)
{
    if (focused == m_focused)
        return;
    m_focused = focused;
    m_animation.stop();
    m_animation.setStartValue(m_progress);
    m_animation.setEndValue(focused ? 1.0 : 0.0);
    m_animation.start();
    emit focusedChanged(focused);
}

void FieldBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    Painting::fill(painter, Painting::roundedRect(rect(), 10), resolved(Palette::fieldFill));
    const QColor border = mix(resolved(Palette::hairline), resolved(Palette::accent), m_progress);
    Painting::strokeInside(painter, rect(), 10, border, 1.0 + 0.5 * m_progress);
}
