#pragma once

#include "platform/DetachedTask.h"
#include "platform/ErrorLog.h"

#include <QLoggingCategory>

// The log of the application ("vault.app"): warnings by default, debug
// output when enabled (QT_LOGGING_RULES="vault.app.debug=true").
Q_DECLARE_LOGGING_CATEGORY(appLog)
