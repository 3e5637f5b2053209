#pragma once

class FileBrowserManager;
class QKeyEvent;

// The keys the grid and the list answer alike: Space previews, Return and F2
// rename the one selected item, Ctrl+Up or Alt+Up goes to the enclosing
// folder, Ctrl+Down opens the selection.
namespace BrowserKeys {

enum class Outcome {
    handled,   // the key stops here
    ignored,   // the key travels on to the enclosing views and the menus
    notShared, // the view's own keys decide
};

Outcome handle(FileBrowserManager &browser, const QKeyEvent &event);
// Selects every item shown (hidden items only while they are shown).
void selectAll(FileBrowserManager &browser);

} // namespace BrowserKeys
