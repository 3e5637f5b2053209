#pragma once

#include <QDateTime>
#include <QString>

// Dates and percentages as the user's locale writes them, through ICU.
namespace LocaleFormat {
// Year, abbreviated month, day, hour (with the locale's day period where it
// counts twelve hours) and minute, in the locale's order.
QString dateTime(const QDateTime &date, const QString &locale = QString());
// A whole percentage ("42 %", "42%", "%42" by locale).
QString percent(double fraction, const QString &locale = QString());
} // namespace LocaleFormat
