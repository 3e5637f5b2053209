/*
 * Defines the vaults log category, which shows warnings and above unless enabled.
 */
#include "VaultsLogging.h"

Q_LOGGING_CATEGORY(vaultsLog, "vault.vaults", QtWarningMsg)
