/*
 * Builds the General page from three cards and binds them to a GeneralSettings object that it
 * owns. User input goes one way, from the widgets into the settings object. What is shown comes
 * back through showSettings and showLoginItem: these run again on every change signal and once at
 * the end of construction. Each redraw reads the whole state, so it does not depend on which
 * signal fired.
 */
#include "GeneralSettingsPage.h"

#include "GeneralSettings.h"
#include "SegmentedPicker.h"

#include "design/FolderPickerRow.h"
#include "design/Palette.h"
#include "design/SectionCard.h"
#include "design/SettingRow.h"
#include "design/StyledLabel.h"
#include "design/ToggleSwitch.h"
#include "model/Localized.h"

#include <QVBoxLayout>

GeneralSettingsPage::GeneralSettingsPage(VaultManager &manager, LoginItem *loginItem, FolderChooser &chooser,
                                         QWidget *parent)
    : SettingsPage(parent)
    , m_settings(new GeneralSettings(manager, loginItem, this))
{
    auto *vaults = new SectionCard(localized("New vaults"), QString());
    m_location = new FolderPickerRow(localized("Default location"), m_settings->defaultLocation(), false, chooser);
    vaults->addRow(m_location);
    addBlock(vaults);

    auto *appearance = new SectionCard(localized("Appearance"), QString());
    // The segment order must match BrowserViewModes::allCases: the chosen index is looked up
    // there, and the mode's integer value is shown back as the selected index.
    m_view = new SegmentedPicker(localized("Default view"), {{localized("List"), QStringLiteral("list.bullet")},
                                                             {localized("Grid"), QStringLiteral("square.grid.2x2")}});
    appearance->addRow(new SettingRow(localized("Default view"), QString(), QStringLiteral("rectangle.grid.1x2"), false, m_view));
    // The same rule applies here: System, Light and Dark must follow
    // AppearancePreferences::allCases and the enum's integer values.
    m_theme = new SegmentedPicker(localized("Theme"),
                                  {{localized("System"), QString()}, {localized("Light"), QString()}, {localized("Dark"), QString()}});
    appearance->addRow(new SettingRow(localized("Theme"), QString(), QStringLiteral("circle.lefthalf.filled"), true, m_theme));
    addBlock(appearance);

    // The card's footer comes and goes with the login item's error, so it
    // sits below the card here, set as a section card sets its own.
    auto *startup = new QWidget;
    auto *startupLayout = new QVBoxLayout(startup);
    startupLayout->setContentsMargins(0, 0, 0, 0);
    startupLayout->setSpacing(8);
    auto *startupCard = new SectionCard(localized("Startup"), QString());
    const QString openLabel = localized("Open Ostrim Vault at login");
    m_openAtLogin = new ToggleSwitch(openLabel);
    startupCard->addRow(new SettingRow(openLabel, QString(), QStringLiteral("power"), false, m_openAtLogin));
    startupLayout->addWidget(startupCard);
    // Caption text in the secondary ink; it stays empty and hidden until a change of the login
    // item fails.
    m_loginError = new StyledLabel(QString(), TextStyles::font(TextStyle::caption), Palette::inkSecondary);
    m_loginError->setWraps(true);
    m_loginError->setContentsMargins(4, 0, 4, 0);
    startupLayout->addWidget(m_loginError);
    addBlock(startup);

    connect(m_location, &FolderPickerRow::folderChosen, m_settings, &GeneralSettings::chooseDefaultLocation);
    connect(m_view, &SegmentedPicker::chosen, m_settings,
            [this](int index) { m_settings->setDefaultViewMode(BrowserViewModes::allCases.at(size_t(index))); });
    connect(m_theme, &SegmentedPicker::chosen, m_settings,
            [this](int index) { m_settings->setAppearance(AppearancePreferences::allCases.at(size_t(index))); });
    // Only the user's clicks change the login item.
    connect(m_openAtLogin, &ToggleSwitch::clicked, m_settings, &GeneralSettings::setOpenAtLogin);
    // Any settings change, made on this page or elsewhere, redraws all three fields.
    connect(m_settings, &GeneralSettings::settingsChanged, this, &GeneralSettingsPage::showSettings);
    // All three login-item signals lead to the same redraw, which reads every field of the state
    // each time.
    for (auto signal : {&GeneralSettings::openAtLoginChanged, &GeneralSettings::loginErrorChanged,
                        &GeneralSettings::loginItemBusyChanged})
        connect(m_settings, signal, this, &GeneralSettingsPage::showLoginItem);
    // Gives the pickers, the folder row and the switch their first state before the page is shown.
    showSettings();
    showLoginItem();
}

void GeneralSettingsPage::showSettings()
{
    // Only a folder the user chooses is stored, never the fallback shown here.
    m_location->setUrl(m_settings->defaultLocation());
    m_view->setSelected(int(m_settings->defaultViewMode()));
    m_theme->setSelected(int(m_settings->appearance()));
}

void GeneralSettingsPage::showLoginItem()
{
    // The position held by GeneralSettings: while a change is running, this is the requested
    // position, not yet confirmed by the desktop.
    m_openAtLogin->setChecked(m_settings->openAtLogin());
    // Busy, not disabled, while the desktop's entry is written: a disabled
    // switch would hand the keyboard focus on to the next control.
    m_openAtLogin->setEnabled(m_settings->hasLoginItem());
    m_openAtLogin->setBusy(m_settings->isLoginItemBusy());
    m_loginError->setText(m_settings->loginError());
    // Hidden when empty, so the layout leaves no gap for it below the card.
    m_loginError->setVisible(!m_settings->loginError().isEmpty());
}
