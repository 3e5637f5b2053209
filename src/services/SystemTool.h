#pragma once

#include <QList>
#include <QString>

// The system tools the disk image service runs.
enum class SystemTool {
    diskutil,
    hdiutil,
};

namespace SystemTools {

inline QList<SystemTool> allCases() { return {SystemTool::diskutil, SystemTool::hdiutil}; }

inline QString name(SystemTool tool)
{
    switch (tool) {
    case SystemTool::diskutil:
        return QStringLiteral("diskutil");
    case SystemTool::hdiutil:
        return QStringLiteral("hdiutil");
    }
    return {};
}

// Where the tool lives on this system. On Linux these are our own stand-in
// programs; their place is fixed when the application is configured.
QString defaultPath(SystemTool tool);

} // namespace SystemTools
