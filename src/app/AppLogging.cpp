/*
 * Defines the vault.app logging category, with warnings on by default.
 */
#include "AppLogging.h"

Q_LOGGING_CATEGORY(appLog, "vault.app", QtWarningMsg)
