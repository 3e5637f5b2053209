/*
 * Maps each system tool to its program's path: fixed system paths on macOS, and on other systems
 * paths set when the build is configured.
 */
#include "SystemTool.h"

QString SystemTools::defaultPath(SystemTool tool)
{
    switch (tool) {
    case SystemTool::diskutil:
#if defined(Q_OS_MACOS)
        return QStringLiteral("/usr/sbin/diskutil");
#else
        return QStringLiteral(VAULT_DISKUTIL_PATH);
#endif
    case SystemTool::hdiutil:
#if defined(Q_OS_MACOS)
        return QStringLiteral("/usr/bin/hdiutil");
#else
        return QStringLiteral(VAULT_HDIUTIL_PATH);
#endif
    }
    return {};
}
