#include "IdleLockingNotice.h"

#include "design/Palette.h"
#include "model/Localized.h"
#include "vaults/VaultManager.h"

IdleLockingNotice::IdleLockingNotice(VaultManager &manager, QWidget *parent)
    : Callout(QStringLiteral("exclamationmark.triangle.fill"),
              localized("Idle locking isn’t available on this desktop."), Palette::alert, Palette::alertSoft, parent)
{
    connect(&manager, &VaultManager::idleLockingAvailableChanged, this,
            [this, &manager] { follow(manager.idleLockingAvailable()); });
    // Shown with the page unless hidden now: not shown by itself, which
    // would open it as a window of its own before it has a parent.
    if (manager.idleLockingAvailable())
        hide();
}

void IdleLockingNotice::follow(bool available)
{
    setVisible(!available);
}
