#pragma once

#include "DetachedTask.h"
#include "ErrorLog.h"

#include <QLoggingCategory>

// The log of the platform library ("vault.platform"): warnings by default, debug
// output when enabled (QT_LOGGING_RULES="vault.platform.debug=true").
Q_DECLARE_LOGGING_CATEGORY(platformLog)
