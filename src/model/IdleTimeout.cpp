/*
 * Maps each IdleTimeout case to the raw text it is stored under and to the localised label shown
 * in settings. fromRawValue inverts rawValue by trying every case in allCases, so a stored text
 * reads back to the case that wrote it only while each raw text differs from the others.
 */
#include "IdleTimeout.h"

#include "Localized.h"

namespace IdleTimeouts {

QString rawValue(IdleTimeout timeout)
{
    switch (timeout) {
    case IdleTimeout::immediately: return QStringLiteral("immediately");
    case IdleTimeout::oneMinute: return QStringLiteral("oneMinute");
    case IdleTimeout::fiveMinutes: return QStringLiteral("fiveMinutes");
    case IdleTimeout::tenMinutes: return QStringLiteral("tenMinutes");
    case IdleTimeout::fifteenMinutes: return QStringLiteral("fifteenMinutes");
    case IdleTimeout::thirtyMinutes: return QStringLiteral("thirtyMinutes");
    case IdleTimeout::oneHour: return QStringLiteral("oneHour");
    case IdleTimeout::never: return QStringLiteral("never");
    }
    // Reached only for a value outside the enum's cases, such as one cast from a stray integer;
    // the empty text it gives matches no case in fromRawValue.
    return {};
}

std::optional<IdleTimeout> fromRawValue(const QString &raw)
{
    // A linear, case-sensitive search over the eight cases: "fiveMinutes" matches on the third
    // try, while "FiveMinutes" or an empty text gives nullopt.
    for (IdleTimeout timeout : allCases)
        if (rawValue(timeout) == raw)
            return timeout;
    return std::nullopt;
}

QString displayName(IdleTimeout timeout)
{
    switch (timeout) {
    case IdleTimeout::immediately: return localized("Immediately");
    case IdleTimeout::oneMinute: return localized("After 1 minute");
    case IdleTimeout::fiveMinutes: return localized("After 5 minutes");
    case IdleTimeout::tenMinutes: return localized("After 10 minutes");
    case IdleTimeout::fifteenMinutes: return localized("After 15 minutes");
    case IdleTimeout::thirtyMinutes: return localized("After 30 minutes");
    case IdleTimeout::oneHour: return localized("After 1 hour");
    case IdleTimeout::never: return localized("Never");
    }
    return {};
}

} // namespace IdleTimeouts
