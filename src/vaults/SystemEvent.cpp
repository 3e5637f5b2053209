/*
 * Gives each SystemEvent case its enumerator name as text.
 */
#include "SystemEvent.h"

namespace SystemEvents {

QString rawValue(SystemEvent event)
{
    switch (event) {
    case SystemEvent::screenLocked: return QStringLiteral("screenLocked");
    case SystemEvent::willSleep: return QStringLiteral("willSleep");
    case SystemEvent::didWake: return QStringLiteral("didWake");
    case SystemEvent::sessionResignedActive: return QStringLiteral("sessionResignedActive");
    case SystemEvent::appResignedActive: return QStringLiteral("appResignedActive");
    case SystemEvent::volumeUnmounted: return QStringLiteral("volumeUnmounted");
    }
    // Reached only for a value outside the enum's cases, such as one cast from an integer; it then
    // gives an empty string.
    return {};
}

} // namespace SystemEvents
