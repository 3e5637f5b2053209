/*
 * Defines the "vault.platform" logging category, which shows warnings and above by default.
 */
#include "PlatformLogging.h"

Q_LOGGING_CATEGORY(platformLog, "vault.platform", QtWarningMsg)
