#pragma once

#include <QObject>

class MenuCommands;
class QMenu;
class QSystemTrayIcon;

// Where the desktop has a system tray: an icon whose menu offers "Open
// Window", "Lock All Vaults" and "Quit", so that the application, which
// keeps running with its window closed, can be reached and ended.
class TrayIcon : public QObject
{
    Q_OBJECT
public:
    explicit TrayIcon(MenuCommands &commands, QObject *parent = nullptr);
    ~TrayIcon() override;

    static bool isAvailable();
    QMenu *menu() const { return m_menu; }

signals:
    void openWindowRequested();

private:
    QMenu *m_menu;
    QSystemTrayIcon *m_icon;
};
