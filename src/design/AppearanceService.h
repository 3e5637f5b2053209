#pragma once

#include "model/AppearancePreference.h"

#include <QObject>
#include <QPointer>

#include <optional>

class Appearance;
class ColorSchemeSource;

// Puts the user's appearance preference into effect: light or dark as
// chosen, or for "system" the desktop's preference from the settings portal,
// followed while it changes. Without a portal, or with no preference (0),
// the system appearance is light.
class AppearanceService : public QObject
{
    Q_OBJECT

public:
    AppearanceService(ColorSchemeSource &source, Appearance &appearance, QObject *parent = nullptr);

    AppearancePreference preference() const { return m_preference; }
    void setPreference(AppearancePreference preference);

    // The portal's color-scheme value: 1 is dark; 0, 2, anything else and
    // nothing are light.
    static bool isDark(std::optional<uint> scheme);

signals:
    // A read of the portal finished (tests wait on it).
    void systemSchemeRead();

private:
    void readSystemScheme();
    void systemSchemeChanged(uint value);

    ColorSchemeSource &m_source;
    Appearance &m_appearance;
    AppearancePreference m_preference = AppearancePreference::light;
    // Bumped by every change of preference or of the desktop's scheme, so a
    // read that was overtaken is dropped.
    quint64 m_generation = 0;
};
