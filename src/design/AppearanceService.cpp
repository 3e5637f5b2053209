/*
 * Applies the chosen appearance preference to Appearance: light and dark set it at once, while
 * system reads the scheme from ColorSchemeSource asynchronously and then follows its changed
 * signal. A generation counter, bumped on every preference change and every scheme change, lets a
 * read that finishes after something newer be dropped instead of overwriting the newer state.
 */
#include "AppearanceService.h"

#include "Appearance.h"

#include "platform/ColorSchemeSource.h"

#include <QCoro/QCoroTask>

AppearanceService::AppearanceService(ColorSchemeSource &source, Appearance &appearance, QObject *parent)
    : QObject(parent)
    , m_source(source)
    , m_appearance(appearance)
{
    connect(&m_source, &ColorSchemeSource::changed, this, &AppearanceService::systemSchemeChanged);
}

bool AppearanceService::isDark(std::optional<uint> scheme)
{
    return scheme == 1u;
}

void AppearanceService::setPreference(AppearancePreference preference)
{
    m_preference = preference;
    ++m_generation;
    switch (preference) {
    case AppearancePreference::light: m_appearance.setDark(false); break;
    case AppearancePreference::dark: m_appearance.setDark(true); break;
    case AppearancePreference::system: readSystemScheme(); break;
    }
}

void AppearanceService::readSystemScheme()
{
    // The coroutine holds the service only as a QPointer, so if the service is destroyed while the
    // read is pending, the check after the await finds null and stops.
    [](QPointer<AppearanceService> self, quint64 generation) -> QCoro::Task<void> {
        // 1. Ask the portal.
        const std::optional<uint> scheme = co_await self->m_source.read();
        // 2. Apply it unless the service is gone or something newer came.
        if (!self)
            co_return;
        // Example: a read starts at generation 3, a scheme change arrives meanwhile and bumps it
        // to 4, so the stale result is ignored; systemSchemeRead is still emitted either way.
        if (generation == self->m_generation && self->m_preference == AppearancePreference::system)
            self->m_appearance.setDark(isDark(scheme));
        emit self->systemSchemeRead();
    }(this, m_generation);
}

void AppearanceService::systemSchemeChanged(uint value)
{
    // Bumped even when the preference is not system, since any read still pending is older than
    // this signal.
    ++m_generation;
    if (m_preference == AppearancePreference::system)
        m_appearance.setDark(isDark(value));
}
