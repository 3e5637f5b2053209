/*
 * Tests the application object end to end in one process. Each test builds an Application from
 * fake parts over a VaultFixture and may call start(). It then drives commands, sheets, file
 * dialogs or the tray and checks the model, the window and the disk. Building alone must start
 * nothing, while start() shows the window and loads the registry, the monitors and the selection.
 * ChoosingApplication replaces the scripted panels with real DialogPanels, so Qt file dialogs
 * appear and are answered by typing a path. main() is also a child-process entry: with
 * XCTestConfigurationFilePath set it runs runUnderHarness, whose printed line one test launches
 * and compares.
 */
#include "AppFixture.h"

#include "app/Application.h"
#include "app/DialogAnswer.h"
#include "app/TaskStarter.h"
#include "app/FingerprintPromptDialog.h"
#include "app/MainWindow.h"
#include "app/MenuCommands.h"
#include "app/QuitController.h"
#include "app/SettingsWindow.h"
#include "app/TrayIcon.h"
#include "app/UnavailableVaultView.h"
#include "app/VaultDetailView.h"
#include "browser/FileBrowserManager.h"
#include "design/SecondaryButton.h"
#include "sheets/CreateVaultSheet.h"
#include "sheets/VaultSettingsSheet.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QProcess>

#include <cstdio>
#include <QMenu>
#include <QSignalSpy>

namespace {
// Under a test harness (XCTestConfigurationFilePath set), run as a child
// process: the window opens, nothing loads.
int runUnderHarness()
{
    // A registry with one vault is written, so a load, had it run, would have had something to
    // read.
    VaultFixture fixture;
    fixture.writeRegistry({fixture.record(QStringLiteral("One"))});
    ScriptedPanels panels;
    Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
    app.start();
    // Whatever start() would have posted has run by the second turn.
    for (int turn = 0; turn < 2; ++turn) {
        bool posted = false;
        QTimer::singleShot(0, [&posted] { posted = true; });
        // WaitForMoreEvents blocks between events instead of spinning while the timer is pending.
        while (!posted)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    const bool welcome = app.mainWindow().detail() == MainWindow::Detail::welcome;
    // The parent compares this line byte for byte, so the order of the four fields, the yes/no
    // words and the trailing newline must stay exactly as they are.
    std::printf("shown=%s loaded=%s monitors=%s welcome=%s\n", app.mainWindow().isVisible() ? "yes" : "no",
                app.model().vaults()->isLoaded() ? "yes" : "no", app.model().autoLock()->isStarted() ? "yes" : "no",
                welcome ? "yes" : "no");
    // The parent also checks for exit code 0.
    return 0;
}

// The application with Qt's own file dialogs over its window, as it runs,
// on the fakes of `fixture`.
struct ChoosingApplication {
    // fakeApplicationParts needs a ScriptedPanels to bind to; it lives here as a member even
    // though its panels are replaced below.
    ScriptedPanels unused;
    // The parts hold a shared copy and the model only a raw pointer, so this member keeps the
    // panels alive for the model.
    std::shared_ptr<DialogPanels> panels = std::make_shared<DialogPanels>();
    // Declared after panels, so it is destroyed first, in reverse member order, and the model's
    // raw panels pointer never outlives its object.
    std::unique_ptr<Application> app;

    explicit ChoosingApplication(VaultFixture &fixture)
    {
        AppDelegate::Parts parts = fakeApplicationParts(fixture, unused);
        // Both slots are set, so the application and its model use the same DialogPanels object.
        parts.panels = panels;
        parts.model.panels = panels.get();
        app = std::make_unique<Application>(std::move(parts), Application::Integration{});
        // Starting in the constructor means each test begins with the window shown and the
        // registry loading.
        app->start();
    }

    // The file dialog once it shows over the window.
    QFileDialog *chooser() const
    {
        // qWaitFor polls, five seconds by default, until the dialog exists and is visible; a
        // dialog that never shows gives nullptr, which callers QVERIFY.
        QFileDialog *dialog = nullptr;
        const bool shown = QTest::qWaitFor([&] {
            dialog = app->mainWindow().findChild<QFileDialog *>();
            return dialog && dialog->isVisible();
        });
        return shown ? dialog : nullptr;
    }

    // Answers the dialog as a user does: types the path, in one stroke as a
    // paste would, where the dialog put the focus (its name field) and
    // presses Return. (Typed key by key, each folder on the way is selected
    // as it completes.)
    static bool accept(QFileDialog *dialog, const QString &path)
    {
        // fileNameEdit is the object name of the name field in Qt's widget-based file dialog. A
        // missing or unfocused field returns false, so the caller's QVERIFY fails rather than
        // typing into another widget.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (!name || dialog->focusWidget() != name)
            return false;
        // Key_unknown carrying the whole path as its text delivers it as one key event.
        QTest::sendKeyEvent(QTest::Click, name, Qt::Key_unknown, path, Qt::NoModifier);
        QTest::keyClick(name, Qt::Key_Return);
        return true;
    }

    // Unlocks the first vault with the password "secret" and waits until it has a browser and the
    // model allows file use; returns nullptr on timeout. Callers wait for the registry to load
    // first, since constFirst needs a non-empty list.
    std::shared_ptr<FileBrowserManager> unlockedBrowser() const
    {
        const auto vault = app->model().vaults()->vaults().constFirst();
        awaitTask(app->model().vaults()->unlock(vault, SecretBytes::make(QStringLiteral("secret"))));
        const bool ready = QTest::qWaitFor([&] { return vault->browser() && app->model().canUseFiles(); });
        return ready ? vault->browser() : nullptr;
    }
};

// True only when the file opened and every byte was written; a short write counts as failure.
// QFile closes the file when it goes out of scope.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}
} // namespace

// Each slot builds its own fixture and application; apart from application-wide Qt flags such as
// quitOnLastWindowClosed, tests share no state.
class tst_Application : public QObject
{
    Q_OBJECT

private slots:
    // Fault: the main window opened at its default size whatever the
    // screen, ending below a small one. Started for the desktop, it opens
    // whole on its screen, as far as its least size allows (from the
    // screen's top-left corner); a test's screen is no one's, and keeps it.
    void theMainWindowOpensOnItsScreen_data()
    {
        // The column feeds Integration::fitToScreen.
        QTest::addColumn<bool>("fit");
        QTest::newRow("for the desktop") << true;
        QTest::newRow("in a test") << false;
    }
    void theMainWindowOpensOnItsScreen()
    {
        QFETCH(bool, fit);
        VaultFixture fixture;
        ScriptedPanels panels;
        Application::Integration integration;
        integration.fitToScreen = fit;
        Application app(fakeApplicationParts(fixture, panels), integration);
        MainWindow &window = app.mainWindow();
        // The screen's room is read before start(), from the window's screen.
        const QRect room = window.screen()->availableGeometry();
        // This screen is smaller than the window's default size.
        QVERIFY(room.height() < window.height());
        // The size before start() is the baseline that the unfitted case must keep.
        const QSize opening = window.size();
        app.start();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (!fit) {
            QCOMPARE(window.size(), opening);
            return;
        }
        // Sizes with the window's frame.
        const QSize frame = window.frameGeometry().size() - window.size();
        // The least size takes, per dimension, the larger of the size hint and the set minimum,
        // then adds the frame.
        const QSize least = window.minimumSizeHint().expandedTo(window.minimumSize()) + frame;
        // The height fills the room unless the least size is taller. With a room 600 high: least
        // 400 gives 600, least 700 gives 700.
        QCOMPARE(window.frameGeometry().height(), std::max(room.height(), least.height()));
        // The width is the default width plus the frame, capped at the room, but never below the
        // least width. With room 1024 and opening 1200 plus a frame of 10, it is 1024; with least
        // 1100 it is 1100.
        QCOMPARE(window.frameGeometry().width(), std::max(std::min(room.width(), opening.width() + frame.width()), least.width()));
        // Even when the least size overflows the room, the top-left corner stays inside it.
        QVERIFY(room.contains(window.frameGeometry().topLeft()));
    }

    // Constructing the Application must leave the fake disk without a single call, the registry
    // unloaded, auto-lock stopped and the window hidden.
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
        // The callback does nothing; close() follows, so no prompt dialog lingers past the test.
        prompt->open(QStringLiteral("unlock “One”"), [] {});
        QCOMPARE(prompt->dialog()->parentWidget(), &app.mainWindow());
        prompt->close();
    }

    // Showing is checked at once, so start() shows the window synchronously; loading and auto-lock
    // are awaited with QTRY, and the selection defaults to the first vault.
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
        // The fake disk pauses its attachedImages call, so the start task is still pending when
        // the application is destroyed.
        const auto held = fixture.disk->hold(QStringLiteral("attachedImages"));
        {
            // The inner scope destroys the Application while that task is held.
            Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
            app.start();
            // This copy of the manager goes out of scope with the application, so only the pending
            // task can keep the manager alive past it.
            const std::shared_ptr<VaultManager> vaults = app.model().vaults();
            QTRY_VERIFY(vaults->isLoaded());
            const VaultManager::Vault vault = vaults->vaults().constFirst();
            // The second write waits for the first to be heard on this thread.
            vaults->updateRecord(vault, [](VaultRecord &record) { record.name = QStringLiteral("Two"); });
            vaults->updateRecord(vault, [](VaultRecord &record) { record.name = QStringLiteral("Three"); });
        }
        // The registry is read back under a MainThreadFileAccess held until the test ends.
        const FileUtilities::MainThreadFileAccess reading;
        const auto stored = fixture.repository().readRegistry();
        QVERIFY(stored.has_value());
        QCOMPARE(stored->vaults.constFirst().name, QStringLiteral("Three"));
        // Releasing the held call lets the pending start task finish after the assertion.
        held->release();
    }

    void closingTheWindowLeavesTheApplicationRunning()
    {
        VaultFixture fixture;
        ScriptedPanels panels;
        // Set to true first, so the check at the end shows that start() turned it off.
        QGuiApplication::setQuitOnLastWindowClosed(true);
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        app.start();
        QVERIFY(QTest::qWaitForWindowExposed(&app.mainWindow()));
        // Two spies: Qt's own aboutToQuit and the application's quitting decision; neither may
        // fire on a window close.
        QSignalSpy quitting(QCoreApplication::instance(), &QCoreApplication::aboutToQuit);
        QSignalSpy decided(&app, &Application::quitting);

        QVERIFY(app.mainWindow().close());
        QVERIFY(!app.mainWindow().isVisible());
        // Give a quit on the last window's closing the chance to happen.
        bool posted = false;
        QTimer::singleShot(0, [&posted] { posted = true; });
        // QTRY_VERIFY spins the event loop until the zero timer fires, giving any deferred quit
        // its turn.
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
        // The command runs without waiting for the load; the sheet is reached through
        // mainWindow().createSheet().
        app.commands().newVault->trigger();
        auto *sheet = qobject_cast<CreateVaultSheet *>(app.mainWindow().createSheet());
        QVERIFY(sheet);
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        // Rejecting the sheet must clear the model's showing flag.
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
        // Setting the target alone opens the sheet; no command is triggered.
        app.model().setVaultSettingsTarget(vault);
        auto *sheet = qobject_cast<VaultSettingsSheet *>(app.mainWindow().vaultSettingsSheet());
        QVERIFY(sheet);
        QCOMPARE(sheet->form()->vault(), vault);
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        // An alert raised through the form's actions lands on the model's alertMessage.
        sheet->form()->actions().showAlert(QStringLiteral("The tool failed."));
        QCOMPARE(app.model().alertMessage(), QStringLiteral("The tool failed."));
        // Accepting the sheet clears the target just as a rejection would.
        sheet->accept();
        QVERIFY(!app.model().vaultSettingsTarget());
    }

    // Each file chooser of the window, accepted with a real file or folder,
    // does its work. Each opens first in the home folder, then where the
    // last accepted one was.
    void importFilesTakesTheChosenFile()
    {
        VaultFixture fixture;
        fixture.writeRegistry({fixture.record(QStringLiteral("One"))});
        ChoosingApplication run(fixture);
        QTRY_VERIFY(run.app->model().vaults()->isLoaded());
        const auto browser = run.unlockedBrowser();
        QVERIFY(browser);
        // The source folder lies outside the vault and is removed at test end.
        QTemporaryDir outside;
        QVERIFY(writeFile(outside.filePath(QStringLiteral("report.txt")), "figures"));

        run.app->commands().importFiles->trigger();
        QFileDialog *dialog = run.chooser();
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Import Files"));
        // The first chooser starts in the home folder.
        QCOMPARE(dialog->directory().absolutePath(), QDir::homePath());
        QVERIFY(ChoosingApplication::accept(dialog, outside.filePath(QStringLiteral("report.txt"))));
        const QString imported = browser->root().toLocalFile() + QStringLiteral("/report.txt");
        // On failure, the message carries the browser's error, or "none", and the listing of the
        // vault root.
        QTRY_VERIFY2(QFileInfo::exists(imported), qPrintable(browser->errorMessage().value_or(QStringLiteral("none")) + QLatin1Char(' ') + QDir(browser->root().toLocalFile()).entryList().join(',')));
        QFile file(imported);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("figures"));

        // The next chooser opens where this one was left.
        run.app->commands().importFiles->trigger();
        // The assignment sits inside QTRY so chooser() is retried until the second dialog is
        // visible.
        QTRY_VERIFY((dialog = run.chooser()) && dialog->isVisible());
        // absolutePath on both sides compares normalized forms of the two paths.
        QCOMPARE(dialog->directory().absolutePath(), QDir(outside.path()).absolutePath());
        // Rejecting leaves no dialog open at teardown.
        dialog->reject();
    }

    void importFolderTakesTheChosenFolderWithItsFiles()
    {
        VaultFixture fixture;
        fixture.writeRegistry({fixture.record(QStringLiteral("One"))});
        ChoosingApplication run(fixture);
        QTRY_VERIFY(run.app->model().vaults()->isLoaded());
        const auto browser = run.unlockedBrowser();
        QVERIFY(browser);
        QTemporaryDir outside;
        // A file two levels down checks that the folder is imported with its nested contents.
        QVERIFY(QDir(outside.path()).mkpath(QStringLiteral("Photos/2024")));
        QVERIFY(writeFile(outside.filePath(QStringLiteral("Photos/2024/beach.jpg")), "sand"));

        QVERIFY(run.app->commands().importFolder->isEnabled());
        QCOMPARE(run.app->commands().importFolder->text(), QStringLiteral("Import Folder…"));
        run.app->commands().importFolder->trigger();
        QFileDialog *dialog = run.chooser();
        QVERIFY(dialog);
        // Directory mode means this chooser picks folders, not files.
        QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
        QVERIFY(ChoosingApplication::accept(dialog, outside.filePath(QStringLiteral("Photos"))));
        QTRY_VERIFY(QFileInfo::exists(browser->root().toLocalFile() + QStringLiteral("/Photos/2024/beach.jpg")));
    }

    void exportWritesToTheChosenFolder()
    {
        VaultFixture fixture;
        const VaultRecord record = fixture.record(QStringLiteral("One"));
        fixture.writeRegistry({record});
        // The fake image's contents are seeded before the application starts, so the unlocked
        // vault already holds notes.txt.
        QVERIFY(QDir().mkpath(FakeDiskImages::volumeStore(record.imagePath)));
        QVERIFY(writeFile(FakeDiskImages::volumeStore(record.imagePath) + QStringLiteral("/notes.txt"), "private"));
        ChoosingApplication run(fixture);
        QTRY_VERIFY(run.app->model().vaults()->isLoaded());
        const auto browser = run.unlockedBrowser();
        QVERIFY(browser);
        const QUrl notes = QUrl::fromLocalFile(browser->root().toLocalFile() + QStringLiteral("/notes.txt"));
        // The listing must arrive before the selection is set; the selection is what enables
        // Export.
        QTRY_COMPARE(browser->directoryItems().size(), 1);
        browser->setSelection({notes});
        QTRY_VERIFY(run.app->commands().exportSelection->isEnabled());
        QTemporaryDir destination;

        run.app->commands().exportSelection->trigger();
        QFileDialog *dialog = run.chooser();
        QVERIFY(dialog);
        QVERIFY(ChoosingApplication::accept(dialog, destination.path()));
        QTRY_VERIFY(QFileInfo::exists(destination.filePath(QStringLiteral("notes.txt"))));
    }

    void openExistingVaultAddsTheChosenImage()
    {
        VaultFixture fixture;
        fixture.writeRegistry({fixture.record(QStringLiteral("One"))});
        // Only the image path of a second record is used; the registry holds just One.
        const QString image = fixture.record(QStringLiteral("Second")).imagePath;
        ChoosingApplication run(fixture);
        QTRY_VERIFY(run.app->model().vaults()->isLoaded());

        run.app->commands().openExistingVault->trigger();
        QFileDialog *dialog = run.chooser();
        QVERIFY(dialog);
        QVERIFY(ChoosingApplication::accept(dialog, image));
        // Adding the image grows the list to two, selects the new vault and raises no alert.
        QTRY_COMPARE(run.app->model().vaults()->vaults().size(), 2);
        QTRY_COMPARE(run.app->model().selectedVault()->record().name, QStringLiteral("Second"));
        QVERIFY(!run.app->model().alertMessage());
    }

    void locateRelinksToTheChosenImage()
    {
        VaultFixture fixture;
        // Built with false, the record is one the application shows as unavailable, as checked
        // below.
        const VaultRecord record = fixture.record(QStringLiteral("One"), false);
        fixture.writeRegistry({record});
        QTemporaryDir moved;
        const QString image = moved.filePath(QStringLiteral("One.asif"));
        QVERIFY(writeFile(image, "image"));
        ChoosingApplication run(fixture);
        QTRY_VERIFY(run.app->model().vaults()->isLoaded());
        const auto vault = run.app->model().vaults()->vaults().constFirst();
        QTRY_COMPARE(vault->state(), VaultState::unavailable);
        UnavailableVaultView *card = nullptr;
        // The card with the Locate button appears only once the vault is unavailable.
        QTRY_VERIFY((card = run.app->mainWindow().findChild<UnavailableVaultView *>()));

        card->locateButton()->click();
        QFileDialog *dialog = run.chooser();
        QVERIFY(dialog);
        QVERIFY(ChoosingApplication::accept(dialog, image));
        // The record stores the chosen path in canonical form, so the check compares against
        // canonicalFilePath.
        QTRY_COMPARE(vault->record().imagePath, QFileInfo(image).canonicalFilePath());
        QTRY_COMPARE(vault->state(), VaultState::locked);
    }

    // A dialog destroyed before anyone answered it answers nothing (reading
    // the answer it never gave crashed).
    void aDialogGoneUnansweredAnswersNothing()
    {
        // The dialog has no parent and is deleted by the test itself.
        auto *dialog = new QDialog;
        dialog->open();
        // The outer optional stays empty until the coroutine resumes; the inner one is nullopt
        // when no answer was given.
        std::optional<std::optional<int>> answer;
        // The lambda captures nothing and takes its inputs as parameters, so they live in the
        // coroutine frame rather than in the temporary lambda object.
        TaskStarter::start([](QDialog *dialog, std::optional<std::optional<int>> *answer) -> QCoro::Task<> {
            *answer = co_await dialogAnswer(dialog);
        }(dialog, &answer), "Waiting for a dialog in a test");
        // Deleting the dialog before any answer must still resume the waiting coroutine.
        delete dialog;
        QTRY_VERIFY(answer);
        QCOMPARE(*answer, std::nullopt);
    }

    void settingsOpenAtGeneralAndAnswerTheShortcuts()
    {
        VaultFixture fixture;
        ScriptedPanels panels;
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        // The settings command works without start().
        app.commands().settings->trigger();
        QVERIFY(app.settingsWindow().isVisible());
        QCOMPARE(app.settingsWindow().windowTitle(), QStringLiteral("Settings"));
        // The settings window carries the Quit and Lock All actions, so their shortcuts work while
        // it has focus.
        QVERIFY(app.settingsWindow().actions().contains(app.commands().quit));
        QVERIFY(app.settingsWindow().actions().contains(app.commands().lockAllVaults));
    }

    void theTrayOffersOpenLockAllAndQuit()
    {
        VaultFixture fixture;
        ScriptedPanels panels;
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        // The tray is built from the commands alone.
        TrayIcon tray(app.commands());
        QStringList items;
        // Separators are skipped, so exactly these three texts must remain.
        for (QAction *action : tray.menu()->actions())
            if (!action->isSeparator())
                items << action->text();
        QCOMPARE(items, (QStringList{QStringLiteral("Open Window"), QStringLiteral("Lock All Vaults"), QStringLiteral("Quit")}));
        // Lock All follows the model like the menu bar's.
        QVERIFY(!tray.menu()->actions().at(1)->isEnabled());

        QSignalSpy opened(&tray, &TrayIcon::openWindowRequested);
        // The first action, Open Window, must emit openWindowRequested exactly once.
        tray.menu()->actions().constFirst()->trigger();
        QCOMPARE(opened.count(), 1);
    }

    void underATestHarnessTheWindowOpensAndNothingLoads()
    {
        // Relaunches this same binary. An empty value suffices, because main() only checks that
        // the variable is set.
        QProcess child;
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert(QStringLiteral("XCTestConfigurationFilePath"), QString());
        variables.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(variables);
        // The child's errors go to this log; its standard output is kept for the comparison.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {});
        // The child gets at most 20 s to finish.
        QVERIFY(child.waitForFinished(20000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput(), QByteArray("shown=yes loaded=no monitors=no welcome=yes\n"));
    }

    void quitEndsTheApplicationThroughTheDecision()
    {
        VaultFixture fixture;
        ScriptedPanels panels;
        Application app(fakeApplicationParts(fixture, panels), Application::Integration{});
        // Quit runs through the QuitController without start(); quitting fires once and the
        // controller is left not deciding.
        QSignalSpy quitting(&app, &Application::quitting);
        app.commands().quit->trigger();
        QTRY_COMPARE(quitting.count(), 1);
        QVERIFY(!app.quitController().isDeciding());
    }
};

int main(int argc, char **argv)
{
    // QApplication comes before the branch, because both paths build widgets.
    QApplication application(argc, argv);
    // Checked before the test object exists, so the child runs no test slots.
    if (qEnvironmentVariableIsSet("XCTestConfigurationFilePath"))
        return runUnderHarness();
    tst_Application test;
    // Records the source directory that QFINDTESTDATA uses.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_Application.moc"
