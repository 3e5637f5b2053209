#pragma once

#include "model/AppearancePreference.h"
#include "model/BrowserViewMode.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

class LoginItem;
class VaultManager;

// What the General page edits, without its widgets: three fields of the
// application's settings, each written through the vault manager the moment
// it changes, and the opening at login, which the desktop's login item holds.
// The login item's state is read once, when the page is made; afterwards the
// switch keeps its own position, which goes back to the item's real state
// only when a change fails.
class GeneralSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool openAtLogin READ openAtLogin NOTIFY openAtLoginChanged)
    Q_PROPERTY(QString loginError READ loginError NOTIFY loginErrorChanged)
    Q_PROPERTY(bool loginItemBusy READ isLoginItemBusy NOTIFY loginItemBusyChanged)

public:
    // Without a login item the switch stays off and cannot be turned on.
    GeneralSettings(VaultManager &manager, LoginItem *loginItem, QObject *parent = nullptr);
    ~GeneralSettings() override;

    // The stored default folder for new vaults, else "Vaults" in the home
    // folder, shown but not stored until a folder is chosen.
    QUrl defaultLocation() const;
    static QString fallbackLocation();
    // The user chose a folder: its path is stored, even when it is the one shown.
    void chooseDefaultLocation(const QUrl &folder);
    BrowserViewMode defaultViewMode() const;
    void setDefaultViewMode(BrowserViewMode mode);
    AppearancePreference appearance() const;
    void setAppearance(AppearancePreference appearance);

    bool hasLoginItem() const { return m_loginItem != nullptr; }
    bool openAtLogin() const { return m_openAtLogin; }
    // The reason the last change of the login item failed; empty after one
    // that succeeded.
    QString loginError() const { return m_loginError; }
    // Reading or changing the login item: the switch waits.
    bool isLoginItemBusy() const { return m_loginItemBusy; }
    // The user moved the switch: the item is changed to match.
    void setOpenAtLogin(bool on);

signals:
    // A field of the settings changed, here or anywhere else.
    void settingsChanged();
    void openAtLoginChanged();
    void loginErrorChanged();
    void loginItemBusyChanged();

private:
    // The item outlives the page; the page may not outlive the work.
    static QCoro::Task<> readLoginItem(QPointer<GeneralSettings> self, LoginItem *item);
    static QCoro::Task<> changeLoginItem(QPointer<GeneralSettings> self, LoginItem *item, bool on);
    void showOpenAtLogin(bool on);
    void showLoginError(const QString &error);
    void setLoginItemBusy(bool busy);

    VaultManager &m_manager;
    LoginItem *m_loginItem;
    bool m_openAtLogin = false;
    QString m_loginError;
    bool m_loginItemBusy = false;
};
