#pragma once

#include "design/Callout.h"

class VaultManager;

// Tells the user that vaults cannot lock on idle time because no source of
// the session's idle time answers on this desktop; hidden while one does.
// Follows the vault manager as that changes.
class IdleLockingNotice : public Callout
{
    Q_OBJECT

public:
    explicit IdleLockingNotice(VaultManager &manager, QWidget *parent = nullptr);

private:
    void follow(bool available);
};
