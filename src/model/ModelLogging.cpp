/*
 * Defines the model log category; messages below warnings stay hidden unless enabled.
 */
#include "ModelLogging.h"

Q_LOGGING_CATEGORY(modelLog, "vault.model", QtWarningMsg)
