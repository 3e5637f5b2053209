#pragma once

#include "model/VaultState.h"

#include <QString>

// The text a vault's state is shown with ("Locked", "Unlocking…", ...).
QString vaultStateLabel(VaultState state);
