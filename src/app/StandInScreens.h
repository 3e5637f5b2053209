#pragma once

#include "vaults/VaultManager.h"

#include <QWidget>

class QuietPlaceholder;

// What the main window shows for a vault until the real vault screens are
// set: the vault's name and state.
class VaultScreenStandIn : public QWidget
{
    Q_OBJECT
public:
    explicit VaultScreenStandIn(VaultManager::Vault vault, QWidget *parent = nullptr);

private:
    void refresh();
    VaultManager::Vault m_vault;
    QuietPlaceholder *m_placeholder = nullptr;
};
