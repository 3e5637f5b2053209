/*
 * Defines the browser views' log category; by default only warnings and worse are shown.
 */
#include "BrowserViewsLogging.h"

Q_LOGGING_CATEGORY(browserViewsLog, "vault.browserviews", QtWarningMsg)
