/*
 * Hashes the settings over all nine members that operator== compares, so equal settings hash
 * alike.
 */
#include "AppSettings.h"

#include <QHashFunctions>

size_t qHash(const AppSettings &settings, size_t seed)
{
    // A missing folder adds 0; a present one is hashed with seed 1.
    const size_t location = settings.defaultLocationPath ? qHash(*settings.defaultLocationPath, 1) : 0;
    return qHashMulti(seed, location, settings.defaultViewMode, settings.appearance, settings.idleTimeout,
                      settings.lockOnScreenLock, settings.lockOnSleep, settings.lockOnSessionSwitch,
                      settings.lockOnExit, settings.previewsEnabled);
}
