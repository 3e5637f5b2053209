#pragma once

#include <QDateTime>
#include <QString>

namespace Theme {
// "Good morning" from 5 to 11 o'clock, "Good afternoon" from 12 to 17,
// "Good evening" otherwise, by the local hour of `now`.
QString greeting(const QDateTime &now = QDateTime::currentDateTime());
QString greetingForHour(int hour);
} // namespace Theme
