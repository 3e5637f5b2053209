#pragma once

#include "platform/DetachedTask.h"
#include "platform/ErrorLog.h"

#include <QLoggingCategory>

// The log of the model library ("vault.model"): warnings by default, debug
// output when enabled (QT_LOGGING_RULES="vault.model.debug=true").
Q_DECLARE_LOGGING_CATEGORY(modelLog)
