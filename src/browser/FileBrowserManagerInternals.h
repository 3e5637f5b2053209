// Helpers the parts of FileBrowserManager's implementation share; private to
// src/browser, each defined in the file of the part that uses it most.
#pragma once

#include "browser/ConflictDecision.h"

#include <QUrl>

namespace FileBrowserManagerInternals {

QUrl standardized(const QUrl &url);
QUrl deletingLastPathComponent(const QUrl &url);

// The answer to every question once the browser is closed or gone.
constexpr ConflictDecision cancelForAll{ConflictResolution::cancel, true};

} // namespace FileBrowserManagerInternals
