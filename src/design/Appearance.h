#pragma once

#include "model/AppearanceColor.h"

#include <QColor>
#include <QObject>
#include <QPalette>

// The one appearance the whole application is drawn in. Colours are resolved
// against it at paint time; a change replaces the application's palette,
// which sends every widget a palette change and repaints it.
class Appearance : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool dark READ isDark WRITE setDark NOTIFY changed)

public:
    static Appearance &shared();

    bool isDark() const { return m_dark; }
    AppearanceColor::Match match() const { return m_dark ? AppearanceColor::Match::dark : AppearanceColor::Match::light; }
    void setDark(bool dark);

    // Fusion everywhere, so the explicit palettes look the same under every
    // desktop, with our focus ring (FocusStyle); then the palette of the
    // current appearance.
    static void installStyle();
    // The palette Qt's own widgets draw with in each appearance.
    static QPalette palette(bool dark);

signals:
    void changed();

private:
    Appearance() = default;
    void applyPalette() const;

    bool m_dark = false;
};

// The colour to draw with now, with an optional opacity.
QColor resolved(const AppearanceColor &color, qreal opacity = 1.0);
QColor resolved(const AppearanceColor &color, AppearanceColor::Match match, qreal opacity = 1.0);
