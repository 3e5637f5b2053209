#pragma once

#include "platform/DetachedTask.h"
#include "platform/ErrorLog.h"

#include <QLoggingCategory>

// The log of the vaults library ("vault.vaults"): warnings by default, debug
// output when enabled (QT_LOGGING_RULES="vault.vaults.debug=true").
Q_DECLARE_LOGGING_CATEGORY(vaultsLog)
