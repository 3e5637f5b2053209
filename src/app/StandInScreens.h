#pragma once

#include "vaults/VaultManager.h"

#include <QListWidget>
#include <QWidget>

class AppModel;
class QuietPlaceholder;

// What the main window shows until the real sidebar and vault screens are
// set: the vaults' names and states, and the selected vault's.
class SidebarStandIn : public QListWidget
{
    Q_OBJECT
public:
    explicit SidebarStandIn(AppModel &model, QWidget *parent = nullptr);

private:
    void refill();
    AppModel &m_model;
    bool m_filling = false;
};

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
