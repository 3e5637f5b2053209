/*
 * Draws a 6-high capsule track with a tinted capsule fill whose width comes from fillWidth, and
 * exposes itself to accessibility as a progress bar. The first Meter made installs a factory that
 * wraps Meter widgets in MeterAccessible. That wrapper has no children, an empty name and
 * percentText of the current fraction as its value. setFraction repaints and sends a value-change
 * event with the same text.
 */
#include "Meter.h"

#include "Appearance.h"
#include "Painting.h"
#include "Palette.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLocale>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {
class MeterAccessible : public QAccessibleWidget
{
public:
    explicit MeterAccessible(Meter *meter)
        : QAccessibleWidget(meter, QAccessible::ProgressBar)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            return Meter::percentText(static_cast<Meter *>(widget())->fraction());
        if (kind == QAccessible::Name)
            return {};
        return QAccessibleWidget::text(kind);
    }
    int childCount() const override { return 0; }
};

QAccessibleInterface *meterFactory(const QString &className, QObject *object)
{
    // The widget check keeps the cast to Meter valid for the object handed in.
    if (className == QLatin1String("Meter") && object && object->isWidgetType())
        return new MeterAccessible(static_cast<Meter *>(object));
    return nullptr;
}
} // namespace

Meter::Meter(double fraction, const AppearanceColor &tint, QWidget *parent)
    : QWidget(parent)
    , m_fraction(fraction)
    , m_tint(tint)
{
    // The static's initializer runs once per process, so the factory is installed once however
    // many meters are made.
    static const bool installed = (QAccessible::installFactory(meterFactory), true);
    Q_UNUSED(installed);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(6);
}

void Meter::setFraction(double fraction)
{
    // NaN never equals itself, so the isnan test keeps a repeated NaN from repainting and
    // announcing again.
    if (fraction == m_fraction || (std::isnan(fraction) && std::isnan(m_fraction)))
        return;
    m_fraction = fraction;
    update();
    QAccessibleValueChangeEvent event(this, percentText(fraction));
    QAccessible::updateAccessibility(&event);
}

void Meter::setTint(const AppearanceColor &tint)
{
    m_tint = tint;
    update();
}

qreal Meter::fillWidth(double fraction, qreal width)
{
    if (!(fraction > 0)) // also NaN
        return 0;
    // Example: fraction 0.01 in a 120-wide bar gives 1.2, raised to 6; fraction 1.5 is capped at
    // 1, giving 120; a bar narrower than 6 gets its own width.
    return std::min(width, std::max(6.0, width * std::min(fraction, 1.0)));
}

QString Meter::percentText(double fraction)
{
    // Not a number reads as empty, infinities as an empty or a full bar.
    double shown = fraction;
    if (std::isnan(shown))
        shown = 0;
    else if (std::isinf(shown))
        shown = shown > 0 ? 1 : 0;
    const QLocale locale;
    // Example: 0.426 gives 42.6, rounded to 43, shown as "43%" in an English locale; finite values
    // past 1 or below 0 are not clamped, so 1.5 reads "150%".
    return locale.toString(std::round(shown * 100), 'f', 0) + locale.percent();
}

QSize Meter::sizeHint() const
{
    return QSize(120, 6);
}

QSize Meter::minimumSizeHint() const
{
    return QSize(6, 6);
}

void Meter::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF bounds(0, 0, width(), 6);
    Painting::fill(painter, Painting::capsule(bounds), resolved(Palette::pressedFill));
    const qreal fill = fillWidth(m_fraction, bounds.width());
    if (fill > 0)
        Painting::fill(painter, Painting::capsule(QRectF(0, 0, fill, 6)), resolved(m_tint));
}
