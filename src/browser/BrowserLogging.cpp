/*
 * Defines the browser library's logging category and its warning default.
 */
#include "BrowserLogging.h"

Q_LOGGING_CATEGORY(browserLog, "vault.browser", QtWarningMsg)
