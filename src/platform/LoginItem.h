#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

// The application's own entry among what the desktop starts at login. The
// desktop holds the state; nothing of it is kept in the settings.
class LoginItem
{
public:
    virtual ~LoginItem() = default;

    // Whether the desktop will start the application at the next login.
    virtual QCoro::Task<bool> isEnabled() = 0;
    // Adds or removes the entry: none when done, else the reason, for the user.
    virtual QCoro::Task<std::optional<QString>> setEnabled(bool enabled) = 0;
};
