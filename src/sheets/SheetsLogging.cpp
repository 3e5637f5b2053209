#include "SheetsLogging.h"

// Messages below warning level are off for this category by default.
Q_LOGGING_CATEGORY(sheetsLog, "vault.sheets", QtWarningMsg)
