/*
 * Holds one shared light or dark setting, turns it into the application palette and emits changed
 * on each switch; resolved maps an appearance colour to a QColor for a given or the current
 * appearance.
 */
#include "Appearance.h"

#include "FocusStyle.h"
#include "Palette.h"

#include <QApplication>
#include <QStyleFactory>

Appearance &Appearance::shared()
{
    // Created on first call and never deleted, so it outlives every widget that connects to it.
    static Appearance *appearance = new Appearance;
    return *appearance;
}

void Appearance::setDark(bool dark)
{
    // Setting the same value neither reapplies the palette nor emits.
    if (m_dark == dark)
        return;
    m_dark = dark;
    applyPalette();
    emit changed();
}

void Appearance::installStyle()
{
    // Only a QApplication has widget styles; Fusion is wrapped in FocusStyle before the palette is
    // applied.
    if (auto *application = qobject_cast<QApplication *>(QCoreApplication::instance()))
        application->setStyle(new FocusStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
    shared().applyPalette();
}

void Appearance::applyPalette() const
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        QApplication::setPalette(palette(m_dark));
}

QPalette Appearance::palette(bool dark)
{
    const auto match = dark ? AppearanceColor::Match::dark : AppearanceColor::Match::light;
    const auto c = [match](const AppearanceColor &color, qreal opacity = 1.0) {
        return resolved(color, match, opacity);
    };
    QPalette p;
    p.setColor(QPalette::Window, c(Palette::canvas));
    p.setColor(QPalette::WindowText, c(Palette::ink));
    p.setColor(QPalette::Base, c(Palette::fieldFill));
    p.setColor(QPalette::AlternateBase, c(Palette::canvas));
    p.setColor(QPalette::Text, c(Palette::ink));
    p.setColor(QPalette::PlaceholderText, c(Palette::inkSecondary));
    p.setColor(QPalette::Button, c(Palette::surface));
    p.setColor(QPalette::ButtonText, c(Palette::ink));
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, c(Palette::selection));
    p.setColor(QPalette::HighlightedText, c(Palette::white));
    p.setColor(QPalette::Link, c(Palette::accentText));
    p.setColor(QPalette::LinkVisited, c(Palette::accentText));
    p.setColor(QPalette::ToolTipBase, c(Palette::surface));
    p.setColor(QPalette::ToolTipText, c(Palette::ink));
    p.setColor(QPalette::Light, c(Palette::surface));
    p.setColor(QPalette::Midlight, c(Palette::pressedFill));
    p.setColor(QPalette::Mid, c(Palette::hairline));
    p.setColor(QPalette::Dark, c(Palette::hairline));
    // The shadow is black, alpha 160 in dark and 60 in light.
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, dark ? 160 : 60));
    // Disabled text in each text role takes the secondary ink; a disabled selection takes the
    // hairline.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c(Palette::inkSecondary));
    p.setColor(QPalette::Disabled, QPalette::Highlight, c(Palette::hairline));
    return p;
}

QColor resolved(const AppearanceColor &color, AppearanceColor::Match match, qreal opacity)
{
    QColor result = QColor::fromRgb(color.resolvedArgb(match));
    // The opacity sets the alpha outright, e.g. 0.5 gives half alpha whatever resolvedArgb held.
    result.setAlphaF(float(opacity));
    return result;
}

QColor resolved(const AppearanceColor &color, qreal opacity)
{
    // Uses the shared appearance's current match.
    return resolved(color, Appearance::shared().match(), opacity);
}
