// Ostrim Vault: keeps a person's files in encrypted vaults.

#include "app/Application.h"
#include "app/Hardening.h"
#include "app/LogindShutdownInhibitor.h"
#include "app/SingleInstance.h"

#include "design/Appearance.h"
#include "platform/PortalColorSchemeSource.h"

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>

// The order matters: hardening runs before the QApplication exists, and the single-instance claim
// runs before any style, D-Bus object or window is made, so a second launch exits with 0 having
// built none of them.
int main(int argc, char **argv)
{
    // Before anything holds a secret.
    Hardening::apply();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ostrim Vault"));
    QApplication::setOrganizationName(QStringLiteral("Ostrim"));
    QApplication::setDesktopFileName(QStringLiteral("ostrim-vault"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/resources/ostrim-vault.svg")));

    // A later launch brings the running one forward and leaves.
    SingleInstance instance(SingleInstance::defaultSocketPath());
    if (instance.claim(SingleInstance::launchToken()) == SingleInstance::Role::secondary)
        return 0;

    Appearance::installStyle();
    // colorScheme and shutdown live on main's stack; Application receives only their addresses
    // through Integration, so they must outlive exec().
    PortalColorSchemeSource colorScheme(QDBusConnection::sessionBus());
    LogindShutdownInhibitor shutdown(QDBusConnection::systemBus());

    Application::Integration integration;
    integration.colorScheme = &colorScheme;
    integration.shutdown = &shutdown;
    integration.routeSignals = true;
    integration.tray = true;
    integration.sessionManager = true;
    integration.fitToScreen = true;
    Application app(AppDelegate::systemParts(), integration);
    app.listen(instance);
    // exec() runs the event loop until the application quits, and its result becomes the process's
    // exit code.
    app.start();
    return QApplication::exec();
}
