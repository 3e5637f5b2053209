// Renders the settings window at each of its pages, in the light and the
// dark appearance, to PNG files (scripts/screenshots): General also with the
// reason a change of the login item failed. The model runs over the tests'
// fakes. For looking at, not a test.

#include "AppFixture.h"

#include "app/Application.h"
#include "app/SettingsWindow.h"

#include "design/Appearance.h"
#include "platform/FakeLoginItem.h"
#include "sheets/GeneralSettings.h"
#include "sheets/GeneralSettingsPage.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QIcon>

namespace {
void settle(int milliseconds = 200)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool save(QWidget &window, const QString &folder, const QString &name)
{
    settle();
    const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!window.grab().save(file)) {
        qWarning("could not write %s", qPrintable(file));
        return false;
    }
    qInfo("%s", qPrintable(file));
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/resources/ostrim-vault.svg")));
    Appearance::installStyle();
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(folder);
    bool ok = true;

    for (const bool dark : {false, true}) {
        Appearance::shared().setDark(dark);
        const QString suffix = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        VaultFixture fixture;
        ScriptedPanels panels;
        auto login = std::make_shared<FakeLoginItem>(true);
        AppDelegate::Parts parts = fakeApplicationParts(fixture, panels);
        parts.loginItem = login;
        Application app(std::move(parts), Application::Integration{});
        awaitTask(app.model().start());
        SettingsWindow &settings = app.settingsWindow();
        settings.bringForward();
        const QList<std::pair<SettingsWindow::Page, QString>> pages = {
            {SettingsWindow::Page::general, QStringLiteral("general")},
            {SettingsWindow::Page::security, QStringLiteral("security")},
            {SettingsWindow::Page::about, QStringLiteral("about")},
        };
        for (const auto &[page, name] : pages) {
            settings.showPage(page);
            ok &= save(settings, folder, QStringLiteral("settings-%1").arg(name) + suffix);
        }

        // The desktop refused the change: the reason under the switch.
        settings.showPage(SettingsWindow::Page::general);
        login->failure = QStringLiteral("The autostart entry couldn’t be removed. Permission denied");
        static_cast<GeneralSettingsPage *>(settings.page(SettingsWindow::Page::general))->settings()->setOpenAtLogin(false);
        ok &= save(settings, folder, QStringLiteral("settings-general-login-error") + suffix);
    }
    return ok ? 0 : 1;
}
