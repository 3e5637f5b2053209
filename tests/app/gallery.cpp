// Renders the main window in the light and the dark appearance, with no
// vaults and with a vault selected in each state, to PNG files, for looking
// at (scripts/screenshots). The model runs over the tests' fakes.

#include "AppFixture.h"

#include "app/AppAlert.h"
#include "app/Application.h"
#include "app/MainWindow.h"
#include "app/QuitController.h"
#include "app/TaskStarter.h"
#include "app/UnlockView.h"
#include "app/WelcomeView.h"

#include "design/Appearance.h"
#include "model/VaultState.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMenuBar>

namespace {
bool save(QWidget &window, const QString &folder, const QString &name)
{
    for (int round = 0; round < 10; ++round)
        QCoreApplication::processEvents();
    const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!window.grab().save(file)) {
        qWarning("could not write %s", qPrintable(file));
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    Appearance::installStyle();
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    bool ok = true;

    for (const bool dark : {false, true}) {
        Appearance::shared().setDark(dark);
        const QString suffix = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        {
            VaultFixture fixture;
            ScriptedPanels panels;
            Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
            app.start();
            awaitTask(app.model().start());
            // Outside a test run the application starts loading by itself,
            // and the second start only joins it.
            while (!app.model().vaults()->isLoaded())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            ok &= save(app.mainWindow(), folder, QStringLiteral("main-window-empty") + suffix);
            // A short window: the sidebar's illustration gives way first.
            app.mainWindow().resize(MainWindow::minimumContentSize);
            ok &= save(app.mainWindow(), folder, QStringLiteral("main-window-empty-short") + suffix);
        }
        {
            // Inside a Flatpak sandbox, in a narrow detail area.
            WelcomeView welcome(true);
            welcome.resize(640, 900);
            welcome.show();
            ok &= save(welcome, folder, QStringLiteral("welcome-sandboxed") + suffix);
        }
        {
            VaultFixture fixture;
            QList<VaultRecord> records;
            for (const VaultState state : VaultStates::allCases)
                records << fixture.record(VaultStates::rawValue(state).at(0).toUpper() + VaultStates::rawValue(state).mid(1));
            fixture.writeRegistry(records);
            // The open vaults' volumes: a quarter of their gigabyte used.
            fixture.volumeSpace = StorageProbe::VolumeSpace{1 << 30, 3 * (1 << 28)};
            ScriptedPanels panels;
            Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
            app.start();
            awaitTask(app.model().start());
            // Outside a test run the application starts loading by itself,
            // and the second start only joins it.
            while (!app.model().vaults()->isLoaded())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            const auto vaults = app.model().vaults()->vaults();
            // The open ones for real, with a few files, so that their
            // browser shows; the locking one stays locking until the end.
            std::shared_ptr<FakeDiskImages::Gate> detaching;
            for (qsizetype i = 0; i < vaults.size(); ++i) {
                const VaultState state = VaultStates::allCases.at(size_t(i));
                const VaultManager::Vault &vault = vaults.at(i);
                if (state != VaultState::unlocked && state != VaultState::locking) {
                    vault->moveTo(state);
                    continue;
                }
                const QString store = FakeDiskImages::volumeStore(vault->record().imagePath);
                QDir().mkpath(store + QStringLiteral("/Receipts"));
                for (const QString &name : {QStringLiteral("Budget.xlsx"), QStringLiteral("Passport.pdf"),
                                            QStringLiteral("Notes.txt")}) {
                    QFile file(store + QLatin1Char('/') + name);
                    if (file.open(QIODevice::WriteOnly))
                        file.write(QByteArray(4096, 'x'));
                }
                awaitTask(app.model().vaults()->unlock(vault, SecretBytes::make(QStringLiteral("secret"))));
                if (state == VaultState::locking) {
                    detaching = fixture.disk->hold(QStringLiteral("detach"));
                    TaskStarter::start([](std::shared_ptr<VaultManager> manager, VaultManager::Vault vault) -> QCoro::Task<> {
                        co_await manager->lock(vault);
                    }(app.model().vaults(), vault), "Locking for the gallery");
                    while (!detaching->reached())
                        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
                }
            }
            for (const VaultManager::Vault &vault : vaults) {
                // Their listings are in before the pictures are taken.
                if (const auto browser = vault->browser())
                    while (browser->isLoading())
                        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            }
            for (qsizetype i = 0; i < vaults.size(); ++i) {
                app.model().setSelectedVaultID(vaults.at(i)->id());
                ok &= save(app.mainWindow(), folder,
                           QStringLiteral("main-window-%1").arg(VaultStates::rawValue(vaults.at(i)->state())) + suffix);
            }
            app.model().setSelectedVaultID(QUuid::createUuid());
            ok &= save(app.mainWindow(), folder, QStringLiteral("main-window-no-selection") + suffix);

            // The unlock screen, without and with an error.
            {
                UnlockView unlock(app.model(), vaults.constFirst());
                unlock.resize(860, 700);
                unlock.show();
                ok &= save(unlock, folder, QStringLiteral("unlock") + suffix);
            }
            {
                const VaultManager::Vault failed = vaults.at(6);
                failed->setLastError(VaultError(VaultError::Code::incorrectPassword));
                UnlockView unlock(app.model(), failed);
                unlock.resize(860, 760);
                unlock.show();
                ok &= save(unlock, folder, QStringLiteral("unlock-error") + suffix);
            }

            // The one-time notice of a repaired vault, in the window's alert.
            app.model().setAlertMessage(AppModel::repairedVaultText(vaults.constFirst()->record().name, true));
            ok &= save(*app.mainWindow().alert()->box(), folder, QStringLiteral("repaired-alert") + suffix);
            app.model().setAlertMessage(std::nullopt);

            // The menus, with the locked vault selected.
            app.model().setSelectedVaultID(vaults.constFirst()->id());
            for (QAction *entry : app.mainWindow().menuBar()->actions()) {
                QMenu *menu = entry->menu();
                menu->popup(app.mainWindow().mapToGlobal(QPoint(20, 20)));
                const QString name = entry->text().remove(QLatin1Char('&')).toLower();
                ok &= save(*menu, folder, QStringLiteral("menu-%1").arg(name) + suffix);
                menu->hide();
            }

            // The quit's question: one vault in use, two still busy.
            fixture.disk->failNext(QStringLiteral("detach"), VaultError::busy(QStringLiteral("Preview")));
            app.quitController().setSettleLimit(std::chrono::milliseconds(300));
            app.quitController().requestQuit(QuitController::Source::user);
            while (!app.quitController().alert())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            ok &= save(*app.quitController().alert(), folder, QStringLiteral("quit-alert") + suffix);
            app.quitController().alert()->reject();
            detaching->release();
        }
    }
    return ok ? 0 : 1;
}
