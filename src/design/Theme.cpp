/*
 * Turns the local hour into one of three localized greetings.
 */
#include "Theme.h"

#include "model/Localized.h"

namespace Theme {

QString greetingForHour(int hour)
{
    if (hour >= 5 && hour <= 11)
        return localized("Good morning");
    if (hour >= 12 && hour <= 17)
        return localized("Good afternoon");
    // Hours 18 to 23 and 0 to 4 land here, and so does any hour outside 0 to 23.
    return localized("Good evening");
}

QString greeting(const QDateTime &now)
{
    return greetingForHour(now.toLocalTime().time().hour());
}

} // namespace Theme
