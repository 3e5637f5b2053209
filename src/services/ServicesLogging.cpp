/*
 * Defines the services log category; by default it shows only warnings and above.
 */
#include "ServicesLogging.h"

Q_LOGGING_CATEGORY(servicesLog, "vault.services", QtWarningMsg)
