#pragma once

#include "SettingsPage.h"

class FolderChooser;
class FolderPickerRow;
class GeneralSettings;
class LoginItem;
class SegmentedPicker;
class StyledLabel;
class ToggleSwitch;
class VaultManager;

// The General page: the default folder for new vaults, the default view and
// the theme, and opening the application at login, whose failure shows
// under its switch.
class GeneralSettingsPage : public SettingsPage
{
    Q_OBJECT

public:
    // `loginItem` (none: the switch stays off and disabled) and `chooser`
    // must outlive the page.
    GeneralSettingsPage(VaultManager &manager, LoginItem *loginItem, FolderChooser &chooser, QWidget *parent = nullptr);

    GeneralSettings *settings() const { return m_settings; }
    FolderPickerRow *locationRow() const { return m_location; }
    SegmentedPicker *viewPicker() const { return m_view; }
    SegmentedPicker *themePicker() const { return m_theme; }
    ToggleSwitch *openAtLoginSwitch() const { return m_openAtLogin; }
    StyledLabel *loginErrorLabel() const { return m_loginError; }

private:
    void showSettings();
    void showLoginItem();

    GeneralSettings *m_settings;
    FolderPickerRow *m_location;
    SegmentedPicker *m_view;
    SegmentedPicker *m_theme;
    ToggleSwitch *m_openAtLogin;
    StyledLabel *m_loginError;
};
