/*
 * Keeps the General page's state: three settings are read from and written through the vault
 * manager, and the login item is read and changed by detached coroutines. Each coroutine reaches
 * the page only through a QPointer and checks it after every await, because the page may be
 * destroyed while the desktop answers. The busy flag is set before a coroutine starts and cleared
 * when it ends, and setOpenAtLogin ignores clicks while it is set, so only one read or change runs
 * at a time. The show and set helpers emit only when the value really changes.
 */
#include "GeneralSettings.h"

#include "SheetsLogging.h"

#include "platform/LoginItem.h"
#include "vaults/VaultManager.h"

#include <QDir>

GeneralSettings::GeneralSettings(VaultManager &manager, LoginItem *loginItem, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_loginItem(loginItem)
{
    connect(&manager, &VaultManager::settingsChanged, this, &GeneralSettings::settingsChanged);
    if (!m_loginItem)
        return;
    // Busy until the first read returns, so a click cannot overlap the initial read.
    setLoginItemBusy(true);
    startDetached(readLoginItem(this, m_loginItem), sheetsLog(), "reading the login item");
}

QCoro::Task<> GeneralSettings::readLoginItem(QPointer<GeneralSettings> self, LoginItem *item)
{
    const bool enabled = co_await item->isEnabled();
    if (!self)
        co_return;
    self->showOpenAtLogin(enabled);
    self->setLoginItemBusy(false);
}

GeneralSettings::~GeneralSettings() = default;

QUrl GeneralSettings::defaultLocation() const
{
    return QUrl::fromLocalFile(m_manager.settings().defaultLocationPath.value_or(fallbackLocation()));
}

QString GeneralSettings::fallbackLocation()
{
    return QDir::homePath() + QStringLiteral("/Vaults");
}

void GeneralSettings::chooseDefaultLocation(const QUrl &folder)
{
    // The path is captured by value for the manager's update; a URL that is not a local file gives
    // an empty path, and that is stored as the chosen value.
    m_manager.updateSettings([path = folder.toLocalFile()](AppSettings &settings) { settings.defaultLocationPath = path; });
}

BrowserViewMode GeneralSettings::defaultViewMode() const
{
    return m_manager.settings().defaultViewMode;
}

void GeneralSettings::setDefaultViewMode(BrowserViewMode mode)
{
    m_manager.updateSettings([mode](AppSettings &settings) { settings.defaultViewMode = mode; });
}

AppearancePreference GeneralSettings::appearance() const
{
    return m_manager.settings().appearance;
}

void GeneralSettings::setAppearance(AppearancePreference appearance)
{
    m_manager.updateSettings([appearance](AppSettings &settings) { settings.appearance = appearance; });
}

void GeneralSettings::setOpenAtLogin(bool on)
{
    // A click is dropped when there is no login item or while a read or change is still running.
    if (!m_loginItem || m_loginItemBusy)
        return;
    // The new position is shown at once, before the desktop answers; only a failure later moves
    // it.
    showOpenAtLogin(on);
    setLoginItemBusy(true);
    startDetached(changeLoginItem(this, m_loginItem, on), sheetsLog(), "changing the login item");
}

QCoro::Task<> GeneralSettings::changeLoginItem(QPointer<GeneralSettings> self, LoginItem *item, bool on)
{
    // 1. Change the item; the page may close meanwhile.
    const std::optional<QString> failure = co_await item->setEnabled(on);
    if (!self)
        co_return;
    // 2. Done: no reason stays shown.
    if (!failure) {
        self->showLoginError({});
        self->setLoginItemBusy(false);
        co_return;
    }
    // 3. Refused: the reason, and the switch shows what the desktop will really do.
    self->showLoginError(*failure);
    // The item is asked again rather than the old position being restored, because after a refusal
    // its real state is not known here.
    const bool enabled = co_await item->isEnabled();
    // Checked again: the page may have closed during this second await as well.
    if (!self)
        co_return;
    self->showOpenAtLogin(enabled);
    self->setLoginItemBusy(false);
}

void GeneralSettings::showOpenAtLogin(bool on)
{
    // Returning early on an equal value keeps the page's redraw from running for values that did
    // not change.
    if (m_openAtLogin == on)
        return;
    m_openAtLogin = on;
    emit openAtLoginChanged();
}

void GeneralSettings::showLoginError(const QString &error)
{
    if (m_loginError == error)
        return;
    m_loginError = error;
    emit loginErrorChanged();
}

void GeneralSettings::setLoginItemBusy(bool busy)
{
    if (m_loginItemBusy == busy)
        return;
    m_loginItemBusy = busy;
    emit loginItemBusyChanged();
}
