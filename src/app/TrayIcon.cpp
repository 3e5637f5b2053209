/*
 * Puts the application's window icon in the tray, with a context menu that shares the menu bar's
 * lock-all and quit actions. A click, a double-click or the menu's first item emits
 * openWindowRequested.
 */
#include "TrayIcon.h"

#include "MenuCommands.h"

#include "model/Localized.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

TrayIcon::TrayIcon(MenuCommands &commands, QObject *parent)
    : QObject(parent)
    , m_menu(new QMenu)
    , m_icon(new QSystemTrayIcon(QApplication::windowIcon(), this))
{
    QAction *open = m_menu->addAction(localized("Open Window"));
    connect(open, &QAction::triggered, this, &TrayIcon::openWindowRequested);
    // The same actions as the menu bar's: their enabled states follow the model.
    m_menu->addAction(commands.lockAllVaults);
    m_menu->addSeparator();
    m_menu->addAction(commands.quit);
    m_icon->setContextMenu(m_menu);
    m_icon->setToolTip(localized("Ostrim Vault"));
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit openWindowRequested();
    });
    m_icon->show();
}

TrayIcon::~TrayIcon()
{
    delete m_menu;
}

bool TrayIcon::isAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}
