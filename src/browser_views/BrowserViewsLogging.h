#pragma once

#include "platform/DetachedTask.h"
#include "platform/ErrorLog.h"

#include <QLoggingCategory>

// The log of the browser views ("vault.browserviews").
Q_DECLARE_LOGGING_CATEGORY(browserViewsLog)
