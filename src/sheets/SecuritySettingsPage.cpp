/*
 * Builds the Security page from cards of controls. Each change goes straight through
 * VaultManager::updateSettings, and every control is shown again from the manager's settings on
 * each settingsChanged. The idle picker maps an item index to a position in
 * IdleTimeouts::allCases. Each switch is paired by position with a pointer to its bool field in
 * AppSettings, so writing and showing a switch use the same field.
 */
#include "SecuritySettingsPage.h"
#include "IdleLockingNotice.h"

#include "design/Callout.h"
#include "design/Palette.h"
#include "design/SectionCard.h"
#include "design/SettingRow.h"
#include "design/TextStyle.h"
#include "design/ToggleSwitch.h"
#include "model/IdleTimeout.h"
#include "model/Localized.h"
#include "vaults/VaultManager.h"

#include <QComboBox>

SecuritySettingsPage::SecuritySettingsPage(VaultManager &manager, QWidget *parent)
    : SettingsPage(parent)
    , m_manager(manager)
{
    auto *locking = new SectionCard(localized("Automatic locking"),
                                    localized("“Immediately” locks as soon as you switch away from Ostrim Vault. "
                                              "Each vault can override this."));
    const QString idleLabel = localized("Lock when your computer is idle");
    m_idle = new QComboBox;
    m_idle->setAccessibleName(idleLabel);
    m_idle->setFont(TextStyles::font(TextStyle::body));
    m_idle->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Items are added in allCases order, so item i is allCases[i], and the activated handler
    // relies on this. showSettings takes the enum's integer value as the index, so the enum's
    // values and the allCases order must agree.
    for (const IdleTimeout timeout : IdleTimeouts::allCases)
        m_idle->addItem(IdleTimeouts::displayName(timeout));
    locking->addRow(new SettingRow(idleLabel, localized("No keyboard, mouse or touchpad use in any app."),
                                   QStringLiteral("timer"), false, m_idle));

    // One switch row: its label, its symbol name, and a pointer to the AppSettings bool it reads
    // and writes.
    struct Switch {
        QString label;
        const char *symbol;
        bool AppSettings::*field;
    };
    // Appends the toggle and its field together, which keeps m_switches and m_fields parallel.
    // showSettings walks both lists by the same index.
    const auto addSwitch = [this](SectionCard *card, const Switch &row, bool divider) {
        auto *toggle = new ToggleSwitch(row.label);
        card->addRow(new SettingRow(row.label, QString(), QString::fromLatin1(row.symbol), divider, toggle));
        m_switches.append(toggle);
        m_fields.append(row.field);
        // The field pointer is captured by value, so each handler writes only its own row's field,
        // using the state the click reports.
        connect(toggle, &ToggleSwitch::clicked, this, [this, field = row.field](bool on) {
            m_manager.updateSettings([field, on](AppSettings &settings) { settings.*field = on; });
        });
    };
    const QList<Switch> lockSwitches = {
        {localized("When the screen locks"), "lock.display", &AppSettings::lockOnScreenLock},
        {localized("When the computer goes to sleep"), "moon", &AppSettings::lockOnSleep},
        {localized("When switching to another user"), "person.2", &AppSettings::lockOnSessionSwitch},
        {localized("When Ostrim Vault quits"), "xmark.app", &AppSettings::lockOnExit},
    };
    // This order fixes the order of switches(): these four rows come first, and the previews
    // switch is added after them.
    for (const Switch &row : lockSwitches)
        addSwitch(locking, row, true);
    addBlock(locking);
    addBlock(new IdleLockingNotice(manager));

    auto *previews = new SectionCard(localized("Previews"),
                                     localized("Ostrim Vault never creates thumbnails. Previews are drawn in memory by "
                                               "Ostrim Vault itself, which writes no temporary files outside the vault."));
    addSwitch(previews, {localized("Allow previews"), "eye", &AppSettings::previewsEnabled}, false);
    addBlock(previews);

    addBlock(new Callout(QStringLiteral("info.circle.fill"),
                         localized("If another app is using a file in the vault, locking fails and Ostrim Vault keeps "
                                   "showing it as unlocked. Automatic locking can’t run if Ostrim Vault is force quit, "
                                   "crashes, or the computer loses power."),
                         Palette::info, Palette::infoSoft));

    connect(m_idle, &QComboBox::activated, this, [this](int index) {
        const IdleTimeout timeout = IdleTimeouts::allCases.at(size_t(index));
        m_manager.updateSettings([timeout](AppSettings &settings) { settings.idleTimeout = timeout; });
    });
    // Any settings change, including one this page just made, shows all controls again.
    connect(&manager, &VaultManager::settingsChanged, this, &SecuritySettingsPage::showSettings);
    showSettings();
}

void SecuritySettingsPage::showSettings()
{
    const AppSettings &settings = m_manager.settings();
    m_idle->setCurrentIndex(int(settings.idleTimeout));
    for (qsizetype i = 0; i < m_switches.size(); ++i)
        m_switches.at(i)->setChecked(settings.*m_fields.at(i));
}
