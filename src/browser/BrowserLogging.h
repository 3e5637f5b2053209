#pragma once

#include "platform/DetachedTask.h"
#include "platform/ErrorLog.h"

#include <QLoggingCategory>

// The log of the browser library ("vault.browser"): warnings by default, debug
// output when enabled (QT_LOGGING_RULES="vault.browser.debug=true").
Q_DECLARE_LOGGING_CATEGORY(browserLog)
