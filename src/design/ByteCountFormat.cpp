/*
 * Formats a signed byte count for display. Zero gets its own wording, magnitudes under 1000 are
 * exact bytes, and anything larger is divided by 1000 until it rounds below 1000 in a unit, up to
 * EB. The number is then printed in the current locale with that unit's decimals, and any trailing
 * zeros are trimmed.
 */
#include "ByteCountFormat.h"

#include "model/Localized.h"

#include <QLocale>

#include <array>
#include <cmath>

QString formatByteCount(qint64 bytes)
{
    if (bytes == 0)
        return localized("Zero KB");
    const QLocale locale;
    const double magnitude = std::abs(double(bytes));
    // Under 1000 in magnitude the exact count is shown, singular only for 1 and -1.
    if (magnitude < 1000) {
        return bytes == 1 || bytes == -1 ? localized("%1 byte").arg(locale.toString(bytes))
                                         : localized("%1 bytes").arg(locale.toString(bytes));
    }
    struct Unit {
        const char *name;
        int decimals;
    };
    static constexpr std::array<Unit, 6> units = {
        Unit{"KB", 0}, Unit{"MB", 1}, Unit{"GB", 2}, Unit{"TB", 2}, Unit{"PB", 2}, Unit{"EB", 2},
    };
    double value = double(bytes) / 1000;
    size_t unit = 0;
    // Move up a unit also when rounding would show 1000 of this one.
    while (unit + 1 < units.size()) {
        const double scale = std::pow(10.0, units[unit].decimals);
        if (std::abs(std::round(value * scale) / scale) < 1000)
            break;
        value /= 1000;
        ++unit;
    }
    const double scale = std::pow(10.0, units[unit].decimals);
    const double rounded = std::round(value * scale) / scale;
    QString number = locale.toString(rounded, 'f', units[unit].decimals);
    if (units[unit].decimals > 0) {
        // Drop trailing zeros, and the separator when nothing is left after it.
        const QString separator = locale.decimalPoint();
        // Example: "2.50" becomes "2.5", and "3.00" loses both zeros and then its separator to
        // become "3".
        while (number.endsWith(locale.zeroDigit()) && number.contains(separator))
            number.chop(locale.zeroDigit().size());
        if (number.endsWith(separator))
            number.chop(separator.size());
    }
    return number + QLatin1Char(' ') + QLatin1String(units[unit].name);
}
