#pragma once

#include "platform/DetachedTask.h"
#include "platform/ErrorLog.h"

#include <QLoggingCategory>

// The log of the sheets ("vault.sheets").
Q_DECLARE_LOGGING_CATEGORY(sheetsLog)
