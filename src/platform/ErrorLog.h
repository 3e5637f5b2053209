#pragma once

#include <QLoggingCategory>

// Logs the exception being handled, for a handler that drops it: a warning
// with `context` and the exception's type. The exception's own text can name
// files inside an unlocked vault, so it is logged only when debug output is
// enabled for the category. Call only inside a catch block; never throws.
void logDroppedError(const QLoggingCategory &category, const char *context) noexcept;
