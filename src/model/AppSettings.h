#pragma once

#include "AppearancePreference.h"
#include "BrowserViewMode.h"
#include "IdleTimeout.h"

#include <QString>

#include <optional>

// The application's settings; a new value holds the defaults.
struct AppSettings
{
    // The folder offered for new vaults.
    std::optional<QString> defaultLocationPath;
    BrowserViewMode defaultViewMode = BrowserViewMode::list;
    AppearancePreference appearance = AppearancePreference::system;
    // The idle time of every vault that follows the application's.
    IdleTimeout idleTimeout = IdleTimeout::fiveMinutes;
    bool lockOnScreenLock = true;
    bool lockOnSleep = true;
    bool lockOnSessionSwitch = true;
    bool lockOnExit = true;
    bool previewsEnabled = true;

    bool operator==(const AppSettings &) const = default;
};

size_t qHash(const AppSettings &settings, size_t seed = 0);
