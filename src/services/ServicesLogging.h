#pragma once

#include "platform/DetachedTask.h"
#include "platform/ErrorLog.h"

#include <QLoggingCategory>

// The log of the services library ("vault.services"): warnings by default, debug
// output when enabled (QT_LOGGING_RULES="vault.services.debug=true").
Q_DECLARE_LOGGING_CATEGORY(servicesLog)
