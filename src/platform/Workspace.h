#pragma once

#include <QList>
#include <QUrl>

// Hands files to the desktop: opening one with its default application and
// showing items in the file manager. Callers never rely on the outcome.
class Workspace
{
public:
    virtual ~Workspace() = default;

    // Opens a file with the application the desktop associates with it.
    virtual void openURL(const QUrl &url) = 0;

    // Shows the file manager with the given items selected.
    virtual void activateFileViewerSelectingURLs(const QList<QUrl> &urls) = 0;

    // The process-wide instance that talks to the real desktop.
    static Workspace &system();
};
