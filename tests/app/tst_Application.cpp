#include "AppFixture.h"

#include "app/Application.h"
#include "app/FingerprintPromptDialog.h"
#include "app/MainWindow.h"
#include "app/MenuCommands.h"
#include "app/QuitController.h"
#include "app/SettingsWindow.h"
#include "app/TrayIcon.h"
#include "sheets/CreateVaultSheet.h"
#include "sheets/VaultSettingsSheet.h"

#include <QAction>
#include <QProcess>

#include <cstdio>
#include <QMenu>
#include <QSignalSpy>

namespace {
// Under a test harness (XCTestConfigurationFilePath set), run as a child
// process: the window opens, nothing loads.
int runUnderHarness()
{
    VaultFixture fixture;
    fixture.writeRegistry({fixture.record(QStringLiteral("One"))});
    ScriptedPanels panels;
    Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
    app.start();
    // Whatever start() would have posted has run by the second turn.
    for (int turn = 0; turn < 2; ++turn) {
        bool posted = false;
        QTimer::singleShot(0, [&posted] { posted = true; });
        while (!posted)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    const bool welcome = app.mainWindow().detail() == MainWindow::Detail::welcome;
    std::printf("shown=%s loaded=%s monitors=%s welcome=%s\n", app.mainWindow().isVisible() ? "yes" : "no",
                app.model().vaults()->isLoaded() ? "yes" : "no", app.model().autoLock()->isStarted() ? "yes" : "no",
                welcome ? "yes" : "no");
    return 0;
}
} // namespace

class tst_Application : public QObject
{
    Q_OBJECT

private slots:
    void buildingStartsNothing()
    {
        VaultFixture fixture;
        fixture.writeRegistry({fixture.record(QStringLiteral("One"))});
        ScriptedPanels panels;
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        QVERIFY(!app.model().vaults()->isLoaded());
        QVERIFY(!app.model().autoLock()->isStarted());
        QVERIFY(!app.model().isStarted());
        QVERIFY(fixture.disk->calls.isEmpty());
        QVERIFY(!app.mainWindow().isVisible());
        QCOMPARE(app.mainWindow().windowTitle(), QStringLiteral("Ostrim Vault"));

        // The fingerprint check gets a window over the main window.
        auto prompt = std::dynamic_pointer_cast<FingerprintPromptDialog>(fixture.biometry.prompt());
        QVERIFY(prompt);
        prompt->open(QStringLiteral("unlock “One”"), [] {});
        QCOMPARE(prompt->dialog()->parentWidget(), &app.mainWindow());
        prompt->close();
    }

    void startShowsTheWindowAndLoads()
    {
        VaultFixture fixture;
        fixture.writeRegistry({fixture.record(QStringLiteral("One"))});
        ScriptedPanels panels;
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        app.start();
        QVERIFY(app.mainWindow().isVisible());
        QTRY_VERIFY(app.model().vaults()->isLoaded());
        QTRY_VERIFY(app.model().autoLock()->isStarted());
        QCOMPARE(app.model().selectedVaultID(), app.model().vaults()->vaults().constFirst()->id());
    }

    // A task still under way at quitting (here the start, held at its look
    // at the attached images) keeps the vault manager alive past the
    // application: what was changed last is on disk all the same.
    void changesMadeJustBeforeQuittingAreSaved()
    {
        VaultFixture fixture;
        fixture.writeRegistry({fixture.record(QStringLiteral("One"))});
        ScriptedPanels panels;
        const auto held = fixture.disk->hold(QStringLiteral("attachedImages"));
        {
            Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
            app.start();
            const std::shared_ptr<VaultManager> vaults = app.model().vaults();
            QTRY_VERIFY(vaults->isLoaded());
            const VaultManager::Vault vault = vaults->vaults().constFirst();
            // The second write waits for the first to be heard on this thread.
            vaults->updateRecord(vault, [](VaultRecord &record) { record.name = QStringLiteral("Two"); });
            vaults->updateRecord(vault, [](VaultRecord &record) { record.name = QStringLiteral("Three"); });
        }
        const FileUtilities::MainThreadFileAccess reading;
        const auto stored = fixture.repository().readRegistry();
        QVERIFY(stored.has_value());
        QCOMPARE(stored->vaults.constFirst().name, QStringLiteral("Three"));
        held->release();
    }

    void closingTheWindowLeavesTheApplicationRunning()
    {
        VaultFixture fixture;
        ScriptedPanels panels;
        QGuiApplication::setQuitOnLastWindowClosed(true);
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        app.start();
        QVERIFY(QTest::qWaitForWindowExposed(&app.mainWindow()));
        QSignalSpy quitting(QCoreApplication::instance(), &QCoreApplication::aboutToQuit);
        QSignalSpy decided(&app, &Application::quitting);

        QVERIFY(app.mainWindow().close());
        QVERIFY(!app.mainWindow().isVisible());
        // Give a quit on the last window's closing the chance to happen.
        bool posted = false;
        QTimer::singleShot(0, [&posted] { posted = true; });
        QTRY_VERIFY(posted);
        QCOMPARE(quitting.count(), 0);
        QCOMPARE(decided.count(), 0);
        QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
    }

    void newVaultOpensTheCreateSheet()
    {
        VaultFixture fixture;
        ScriptedPanels panels;
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        app.start();
        app.commands().newVault->trigger();
        auto *sheet = qobject_cast<CreateVaultSheet *>(app.mainWindow().createSheet());
        QVERIFY(sheet);
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        sheet->reject();
        QVERIFY(!app.model().isShowingCreateSheet());
    }

    // The vault settings sheet for the target vault; its work reports to the
    // window's alert, and closing it clears the target.
    void vaultSettingsOpenTheVaultSettingsSheet()
    {
        VaultFixture fixture;
        fixture.writeRegistry({fixture.record(QStringLiteral("One"))});
        ScriptedPanels panels;
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        app.start();
        QTRY_VERIFY(app.model().vaults()->isLoaded());
        const auto vault = app.model().vaults()->vaults().constFirst();
        app.model().setVaultSettingsTarget(vault);
        auto *sheet = qobject_cast<VaultSettingsSheet *>(app.mainWindow().vaultSettingsSheet());
        QVERIFY(sheet);
        QCOMPARE(sheet->form()->vault(), vault);
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        sheet->form()->actions().showAlert(QStringLiteral("The tool failed."));
        QCOMPARE(app.model().alertMessage(), QStringLiteral("The tool failed."));
        sheet->accept();
        QVERIFY(!app.model().vaultSettingsTarget());
    }

    void settingsOpenAtGeneralAndAnswerTheShortcuts()
    {
        VaultFixture fixture;
        ScriptedPanels panels;
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        app.commands().settings->trigger();
        QVERIFY(app.settingsWindow().isVisible());
        QCOMPARE(app.settingsWindow().windowTitle(), QStringLiteral("Settings"));
        QVERIFY(app.settingsWindow().actions().contains(app.commands().quit));
        QVERIFY(app.settingsWindow().actions().contains(app.commands().lockAllVaults));
    }

    void theTrayOffersOpenLockAllAndQuit()
    {
        VaultFixture fixture;
        ScriptedPanels panels;
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        TrayIcon tray(app.commands());
        QStringList items;
        for (QAction *action : tray.menu()->actions())
            if (!action->isSeparator())
                items << action->text();
        QCOMPARE(items, (QStringList{QStringLiteral("Open Window"), QStringLiteral("Lock All Vaults"), QStringLiteral("Quit")}));
        // Lock All follows the model like the menu bar's.
        QVERIFY(!tray.menu()->actions().at(1)->isEnabled());

        QSignalSpy opened(&tray, &TrayIcon::openWindowRequested);
        tray.menu()->actions().constFirst()->trigger();
        QCOMPARE(opened.count(), 1);
    }

    void underATestHarnessTheWindowOpensAndNothingLoads()
    {
        QProcess child;
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert(QStringLiteral("XCTestConfigurationFilePath"), QString());
        variables.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(variables);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput(), QByteArray("shown=yes loaded=no monitors=no welcome=yes\n"));
    }

    void quitEndsTheApplicationThroughTheDecision()
    {
        VaultFixture fixture;
        ScriptedPanels panels;
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        QSignalSpy quitting(&app, &Application::quitting);
        app.commands().quit->trigger();
        QTRY_COMPARE(quitting.count(), 1);
        QVERIFY(!app.quitController().isDeciding());
    }
};

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    if (qEnvironmentVariableIsSet("XCTestConfigurationFilePath"))
        return runUnderHarness();
    tst_Application test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_Application.moc"
