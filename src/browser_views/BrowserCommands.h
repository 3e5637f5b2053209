#pragma once

#include "model/FileItem.h"

#include <QList>

#include <functional>

// What the listing asks of the screen around it: the delete confirmation and
// the application's import and export panels. Any of them may be empty.
struct BrowserCommands {
    std::function<void(QList<FileItem>)> requestDelete;
    std::function<void()> importFiles;
    std::function<void()> exportSelection;
};
