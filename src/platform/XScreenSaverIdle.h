#pragma once

#include <QByteArray>

#include <memory>
#include <optional>

// The X server's idle time through the MIT-SCREEN-SAVER extension. libX11
// and libXss are loaded when a display is opened, so that the application
// runs where they or an X server are missing.
class XScreenSaverIdle
{
public:
    // Opens `display` (the DISPLAY variable when empty). Unusable when the
    // libraries, the display or the extension are missing.
    explicit XScreenSaverIdle(const QByteArray &display = {});
    ~XScreenSaverIdle();
    XScreenSaverIdle(const XScreenSaverIdle &) = delete;
    XScreenSaverIdle &operator=(const XScreenSaverIdle &) = delete;

    bool isUsable() const;
    // Seconds since the server last saw input; nothing when unusable.
    std::optional<double> idleSeconds() const;

private:
    struct Library;
    std::unique_ptr<Library> m_library;
};
