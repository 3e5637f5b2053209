#pragma once

#include "SettingsPage.h"

#include "model/AppSettings.h"

#include <QList>

class QComboBox;
class ToggleSwitch;
class VaultManager;

// The Security page: when vaults lock by themselves, and whether files may
// be previewed. Each control writes its field of the settings at once.
class SecuritySettingsPage : public SettingsPage
{
    Q_OBJECT

public:
    explicit SecuritySettingsPage(VaultManager &manager, QWidget *parent = nullptr);

    QComboBox *idlePicker() const { return m_idle; }
    // The four lock switches in the page's order, then the previews switch.
    QList<ToggleSwitch *> switches() const { return m_switches; }

private:
    void showSettings();

    VaultManager &m_manager;
    QComboBox *m_idle;
    QList<ToggleSwitch *> m_switches;
    QList<bool AppSettings::*> m_fields;
};
