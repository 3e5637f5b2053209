#pragma once

// Include only from tests that link vault_platform.
#include "platform/Workspace.h"

// Records what the code under test hands to the desktop, and opens nothing.
class RecordingWorkspace final : public Workspace
{
public:
    void openURL(const QUrl &url) override { opened.append(url); }
    void activateFileViewerSelectingURLs(const QList<QUrl> &urls) override { revealed.append(urls); }

    QList<QUrl> opened;
    QList<QList<QUrl>> revealed;
};
