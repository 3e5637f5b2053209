#pragma once

#include "platform/Workspace.h"

#include <QDBusConnection>

#include <optional>

// The freedesktop desktop: files open through QDesktopServices (xdg-open and
// the portals behind it); items are revealed through the file manager's
// org.freedesktop.FileManager1.ShowItems, and when no file manager answers
// that call, the folder of the first item is opened instead.
class DesktopWorkspace final : public Workspace
{
public:
    // The session bus, connected on first use only.
    DesktopWorkspace() = default;
    explicit DesktopWorkspace(QDBusConnection bus);

    void openURL(const QUrl &url) override;
    void activateFileViewerSelectingURLs(const QList<QUrl> &urls) override;

    static constexpr const char *fileManagerService = "org.freedesktop.FileManager1";
    static constexpr const char *fileManagerPath = "/org/freedesktop/FileManager1";
    static constexpr const char *fileManagerInterface = "org.freedesktop.FileManager1";

private:
    std::optional<QDBusConnection> m_bus;
};
