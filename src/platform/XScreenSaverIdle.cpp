/*
 * Reads the X server's idle time by loading libX11 and libXss at run time with dlopen, so the
 * program never links against them. The constructor loads both libraries, resolves each function
 * into Library, opens the display and checks for the extension. It keeps the Library only when
 * every step succeeds, so a non-null m_library means all of them are ready. idleSeconds allocates
 * an info record, queries the root window and frees the record again whether or not the query
 * succeeded.
 */
#include "XScreenSaverIdle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <dlfcn.h>

// The functions we take from the two libraries, and the open display.
struct XScreenSaverIdle::Library {
    void *x11 = nullptr;
    void *xss = nullptr;
    Display *display = nullptr;

    decltype(&::XOpenDisplay) openDisplay = nullptr;
    decltype(&::XCloseDisplay) closeDisplay = nullptr;
    decltype(&::XDefaultRootWindow) defaultRootWindow = nullptr;
    decltype(&::XFree) free = nullptr;
    decltype(&::XScreenSaverQueryExtension) queryExtension = nullptr;
    decltype(&::XScreenSaverAllocInfo) allocInfo = nullptr;
    decltype(&::XScreenSaverQueryInfo) queryInfo = nullptr;

    ~Library()
    {
        if (display && closeDisplay)
            closeDisplay(display);
        // The libraries stay loaded: Xlib registers handlers that would dangle.
    }

    template<typename F>
    static bool find(void *library, const char *name, F &function)
    {
        // dlsym gives null for a missing symbol, which leaves the pointer null and makes load
        // fail.
        function = reinterpret_cast<F>(::dlsym(library, name));
        return function != nullptr;
    }

    bool load()
    {
        x11 = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
        // libXss is only tried once libX11 has opened. load fails unless both libraries and all
        // seven functions are found.
        xss = x11 ? ::dlopen("libXss.so.1", RTLD_LAZY | RTLD_LOCAL) : nullptr;
        return xss && find(x11, "XOpenDisplay", openDisplay) && find(x11, "XCloseDisplay", closeDisplay)
            && find(x11, "XDefaultRootWindow", defaultRootWindow) && find(x11, "XFree", free)
            && find(xss, "XScreenSaverQueryExtension", queryExtension) && find(xss, "XScreenSaverAllocInfo", allocInfo)
            && find(xss, "XScreenSaverQueryInfo", queryInfo);
    }
};

XScreenSaverIdle::XScreenSaverIdle(const QByteArray &display)
{
    auto library = std::make_unique<Library>();
    // Each early return destroys the local Library, which closes the display if it was opened, and
    // leaves m_library null.
    if (!library->load())
        return;
    // A null name makes Xlib use the DISPLAY variable.
    library->display = library->openDisplay(display.isEmpty() ? nullptr : display.constData());
    if (!library->display)
        return;
    int eventBase = 0;
    int errorBase = 0;
    if (!library->queryExtension(library->display, &eventBase, &errorBase))
        return;
    m_library = std::move(library);
}

XScreenSaverIdle::~XScreenSaverIdle() = default;

bool XScreenSaverIdle::isUsable() const
{
    return m_library != nullptr;
}

std::optional<double> XScreenSaverIdle::idleSeconds() const
{
    if (!m_library)
        return std::nullopt;
    XScreenSaverInfo *info = m_library->allocInfo();
    if (!info)
        return std::nullopt;
    std::optional<double> seconds;
    if (m_library->queryInfo(m_library->display, m_library->defaultRootWindow(m_library->display), info))
        seconds = double(info->idle) / 1000.0;
    m_library->free(info);
    return seconds;
}
