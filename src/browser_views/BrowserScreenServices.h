#pragma once

#include <functional>

class Workspace;

// What the browser screen needs from the application around it. Any of the
// functions may be empty; the workspace may be absent.
struct BrowserScreenServices {
    std::function<void()> lock;           // lock this vault
    std::function<void()> refreshStorage; // refresh this vault's storage figures
    std::function<void()> newFolder;
    std::function<void()> importFiles;
    std::function<void()> exportSelection;
    std::function<void()> openVaultSettings;
    Workspace *workspace = nullptr;
};
