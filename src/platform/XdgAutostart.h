#pragma once

#include "LoginItem.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Opening at login through the freedesktop autostart folders. The user's
// entry, $XDG_CONFIG_HOME/autostart/<id>.desktop, overrides one of the same
// name in the system's folders ($XDG_CONFIG_DIRS, each with "autostart"), as
// the desktop reads them. An entry starts the application unless it says
// Hidden=true or X-GNOME-Autostart-enabled=false. Turning on writes the
// user's entry; turning off removes it, or, when a system entry of that name
// exists (which would start the application anyway), writes one that hides
// it. The files are small and local, but they are read and written off the
// main thread all the same.
class XdgAutostart final : public LoginItem
{
public:
    // What the entry starts and how the desktop names it.
    struct Application {
        // The desktop file's name without ".desktop".
        QString id;
        QString name;
        QString executable;
        QString icon;
    };

    XdgAutostart(Application application, QString configHome, QStringList configDirs);
    // The folders the environment names: XDG_CONFIG_HOME (else ~/.config)
    // and XDG_CONFIG_DIRS (else /etc/xdg); relative paths are ignored.
    static XdgAutostart forUser(Application application);

    QString userEntryPath() const;
    // The first system entry of the application's name, if any.
    QString systemEntryPath() const;

    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<std::optional<QString>> setEnabled(bool enabled) override;

    // The same, blocking.
    bool readEnabled() const;
    std::optional<QString> writeEnabled(bool enabled) const;

    // Whether an entry with this text starts its application.
    static bool startsApplication(const QByteArray &entry);
    // The Exec value that runs `program` without arguments: quoted, with the
    // characters the desktop entry format reserves escaped.
    static QString execValue(const QString &program);

private:
    QByteArray entryText(bool hidden) const;

    Application m_application;
    QString m_configHome;
    QStringList m_configDirs;
};
