/*
 * Tests MainWindow against AppFixture's fake vaults and a real AppModel. Each test builds a model,
 * wraps it in a Window, then changes the model, its settings or the focus. It checks what the
 * window shows: the detail screen, sheets and alerts, sidebar sizes, the appearance, and where a
 * paste goes. Window declares commands before window, so MenuCommands is built before MainWindow
 * takes it and is destroyed after it. The fingerprint prompt test needs no model and runs on a
 * bare QWidget.
 */
#include "AppFixture.h"

#include "app/AppAlert.h"
#include "app/FingerprintPromptDialog.h"
#include "app/MainWindow.h"
#include "app/MenuCommands.h"

#include "design/Appearance.h"
#include "design/AppearanceService.h"
#include "platform/FakeColorSchemeSource.h"

#include "app/EditCommands.h"
#include "design/AlertStyle.h"
#include "browser_views/EmptyVaultView.h"
#include "design/PrimaryButton.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QListWidget>
#include <QMimeData>
#include <QPointer>
#include <QTemporaryDir>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QSplitter>

class tst_MainWindow : public QObject
{
    Q_OBJECT

private:
    struct Window {
        MenuCommands commands;
        // Must stay below commands. Members are built in declaration order, and window's
        // constructor takes commands.
        MainWindow window;
        explicit Window(AppModel &model)
            : commands(model)
            , window(model, commands)
        {
        }
    };

private slots:
    void theDetailColumnFollowsTheModel()
    {
        AppFixture f;
        AppModel &model = f.make({f.vaults.record(QStringLiteral("One")), f.vaults.record(QStringLiteral("Two"))});
        Window w(model);
        // Before the model has started, the detail column shows the loading screen.
        QCOMPARE(w.window.detail(), MainWindow::Detail::loading);
        QCOMPARE(w.window.detailWidget()->objectName(), QStringLiteral("loading"));

        // Once start completes with vaults present, a vault is selected and its screen is shown.
        awaitTask(model.start());
        QCOMPARE(w.window.detail(), MainWindow::Detail::vault);
        QWidget *first = w.window.detailWidget();
        QCOMPARE(first->objectName(), QStringLiteral("vaultScreen"));

        // Another vault: a screen of its own.
        model.setSelectedVaultID(f.vault(1)->id());
        QCOMPARE(w.window.detail(), MainWindow::Detail::vault);
        // A different widget pointer shows that each vault gets a screen of its own.
        QVERIFY(w.window.detailWidget() != first);

        // The selected vault goes while another stays.
        f.manager->removeVault(f.vault(1)->id());
        // A selected vault that goes while others remain gives noSelection. Only when no vault is
        // left does the welcome screen come back.
        QCOMPARE(w.window.detail(), MainWindow::Detail::noSelection);
        const auto labels = w.window.detailWidget()->findChildren<QLabel *>();
        QStringList texts;
        for (const QLabel *label : labels)
            texts << label->text();
        QVERIFY(texts.contains(QStringLiteral("No Vault Selected")));
        QVERIFY(texts.contains(QStringLiteral("Select a vault in the sidebar.")));

        f.manager->removeVault(f.vault(0)->id());
        QCOMPARE(w.window.detail(), MainWindow::Detail::welcome);
    }

    void theBuildersTakeTheirSlots()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        Window w(model);
        QList<QUuid> built;
        // Setting the builder rebuilds the current vault's screen at once, as the next two checks
        // show.
        w.window.setVaultScreenBuilder([&built](VaultManager::Vault vault) {
            built << vault->id();
            auto *screen = new QWidget;
            screen->setObjectName(QStringLiteral("built"));
            return screen;
        });
        QCOMPARE(w.window.detailWidget()->objectName(), QStringLiteral("built"));
        QCOMPARE(built, QList<QUuid>{f.vault()->id()});
        // A state change is the screen's own business: it is not built again.
        f.unlock(f.vault());
        QCOMPARE(built.size(), 1);
    }

    void sizes()
    {
        AppFixture f;
        Window w(f.started());
        w.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        // The window opens at its default size, and the sidebar at its ideal width.
        QCOMPARE(w.window.centralWidget()->size(), MainWindow::defaultSize);
        QCOMPARE(w.window.centralWidget()->minimumSize(), MainWindow::minimumContentSize);
        QCOMPARE(w.window.sidebar()->width(), MainWindow::sidebarIdealWidth);
        QCOMPARE(w.window.sidebar()->minimumWidth(), MainWindow::sidebarMinimumWidth);
        QCOMPARE(w.window.sidebar()->maximumWidth(), MainWindow::sidebarMaximumWidth);
        // Both calls split 1080 pixels. The splitter clamps 600 down to the sidebar's maximum and
        // 50 up to its minimum.
        w.window.splitter()->setSizes({600, 480});
        QCOMPARE(w.window.sidebar()->width(), MainWindow::sidebarMaximumWidth);
        w.window.splitter()->setSizes({50, 1030});
        QCOMPARE(w.window.sidebar()->width(), MainWindow::sidebarMinimumWidth);
    }

    void bringingForwardShowsAClosedWindow()
    {
        AppFixture f;
        Window w(f.started());
        w.window.show();
        QVERIFY(w.window.close());
        // bringForward takes the token into XDG_ACTIVATION_TOKEN. The test unsets it afterwards so
        // it does not reach later tests.
        w.window.bringForward(QStringLiteral("token"));
        QVERIFY(w.window.isVisible());
        QCOMPARE(qEnvironmentVariable("XDG_ACTIVATION_TOKEN"), QStringLiteral("token"));
        qunsetenv("XDG_ACTIVATION_TOKEN");
    }

    void theAlertShowsTheLatestTextAndClosingClearsIt()
    {
        AppFixture f;
        AppModel &model = f.started();
        Window w(model);
        QVERIFY(!w.window.alert()->box());

        model.setAlertMessage(QStringLiteral("First <b>problem</b>"));
        QMessageBox *box = w.window.alert()->box();
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Ostrim Vault"));
        QCOMPARE(box->text(), QStringLiteral("First <b>problem</b>"));
        // With plain text, the markup shows literally, which is why the text compares equal to the
        // raw string.
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->buttons().size(), 1);
        QCOMPARE(box->buttons().constFirst()->text(), QStringLiteral("OK"));
        // As wide as a sheet: a sentence does not wrap in a narrow box.
        w.window.show();
        QTRY_VERIFY(box->isVisible());
        QVERIFY(box->width() >= AlertStyle::width);

        // A second text replaces the first; the alert stays.
        model.setAlertMessage(QStringLiteral("Second problem"));
        // The second text reuses the same box instead of stacking a new one.
        QCOMPARE(w.window.alert()->box(), box);
        QCOMPARE(box->text(), QStringLiteral("Second problem"));

        QSignalSpy cleared(&model, &AppModel::alertMessageChanged);
        box->buttons().constFirst()->click();
        QCOMPARE(model.alertMessage(), std::nullopt);
        // One click on OK clears the message and emits the change exactly once.
        QCOMPARE(cleared.count(), 1);
        // The box goes away on a later event turn, so the test polls for it.
        QTRY_VERIFY(!w.window.alert()->box());

        // Over a closed window, the window comes back with it.
        w.window.close();
        model.setAlertMessage(QStringLiteral("While closed"));
        // Setting an alert while the window is closed shows the window again.
        QVERIFY(w.window.isVisible());
        w.window.alert()->box()->buttons().constFirst()->click();

        // Escape closes it too.
        model.setAlertMessage(QStringLiteral("Third"));
        QTest::keyClick(w.window.alert()->box(), Qt::Key_Escape);
        QCOMPARE(model.alertMessage(), std::nullopt);
    }

    // The repair of a vault's volume shows in the window's alert once, and
    // the alert goes when read.
    void aRepairedVaultIsToldInTheAlert()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Diary"))});
        Window w(model);
        w.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        // Marks this image so that the fake disk reports a repair when the vault is unlocked.
        f.vaults.disk->repairing.insert(f.vault()->record().imagePath);

        f.unlock(f.vault());
        QMessageBox *box = w.window.alert()->box();
        QVERIFY(box);
        QTRY_VERIFY(box->isVisible());
        QCOMPARE(box->text(), AppModel::repairedVaultText(QStringLiteral("Diary"), false));
        QTest::keyClick(box, Qt::Key_Return);
        QTRY_VERIFY(!w.window.alert()->box());

        // Locked and unlocked again: this time no alert appears.
        QVERIFY(awaitTask(f.manager->lock(f.vault())));
        f.unlock(f.vault());
        QVERIFY(!w.window.alert()->box());
    }

    // Fault: a failure whose error had no description left the alert empty.
    void aFailureWithoutADescriptionStillShows()
    {
        AppFixture f;
        AppModel &model = f.started();
        Window w(model);
        // The next encryptionInfo call fails with an empty message. The alert must then fall back
        // to a generic sentence.
        f.vaults.disk->failNext(QStringLiteral("encryptionInfo"), std::runtime_error(""));
        // The image path that the fake open panel hands to openExistingVault.
        f.panels.vaultImage = f.vaults.record(QStringLiteral("Broken")).imagePath;
        model.openExistingVault();
        QTRY_VERIFY(w.window.alert()->box());
        QCOMPARE(w.window.alert()->box()->text(), QStringLiteral("The operation couldn’t be completed."));
    }

    void theSheetsFollowTheirModelValues()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One")), f.vaults.record(QStringLiteral("Two"))});
        Window w(model);
        w.window.show();

        model.requestNewVault();
        QDialog *create = w.window.createSheet();
        QVERIFY(create);
        // Window-modal, so it blocks only the main window.
        QCOMPARE(create->windowModality(), Qt::WindowModal);
        create->reject();
        // Rejecting the sheet clears the model's flag, so the model and the window stay in step.
        QVERIFY(!model.isShowingCreateSheet());

        QList<QUuid> built;
        // The builder records which vault each settings sheet was built for.
        w.window.setVaultSettingsSheetBuilder([&built](QWidget *window, VaultManager::Vault vault) {
            built << vault->id();
            return new QDialog(window);
        });
        model.setVaultSettingsTarget(f.vault(0));
        QDialog *first = w.window.vaultSettingsSheet();
        QVERIFY(first);
        // Another vault replaces the sheet.
        model.setVaultSettingsTarget(f.vault(1));
        QVERIFY(w.window.vaultSettingsSheet() != first);
        // Two builds show that the change of target replaced the sheet instead of updating it.
        QCOMPARE(built, (QList<QUuid>{f.vault(0)->id(), f.vault(1)->id()}));
        QCOMPARE(model.vaultSettingsTarget(), f.vault(1));
        // Asked again for the vault whose sheet is open (its shortcut): that
        // sheet stays, with whatever is typed in it.
        model.setSelectedVaultID(f.vault(1)->id());
        const QPointer<QDialog> second = w.window.vaultSettingsSheet();
        w.commands.vaultSettings->trigger();
        // Runs any pending deleteLater now. If the sheet had been replaced, the QPointer would
        // already be null at the next check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(second);
        QCOMPARE(w.window.vaultSettingsSheet(), second.data());
        QVERIFY(second->isVisible());
        QCOMPARE(built.size(), 2);
        w.window.vaultSettingsSheet()->reject();
        // Rejecting the sheet clears the model's settings target.
        QCOMPARE(model.vaultSettingsTarget(), nullptr);
    }

    // The empty vault's screen has no listing to take the focus: Edit ▸
    // Paste and Ctrl+V, with the focus in the sidebar where the vault was
    // chosen, paste into it all the same.
    void pasteReachesAnEmptyVault()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Empty"))});
        f.unlock(f.vault());
        Window w(model);
        w.window.show();
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        const auto browser = f.vault()->browser();
        QVERIFY(browser);
        // The browser lists its folder in the background, so the test polls until the vault counts
        // as empty.
        QTRY_VERIFY(browser->isVaultEmpty());
        auto *list = w.window.sidebar()->findChild<QListWidget *>();
        QVERIFY(list);
        list->setFocus();
        // The focus is in the sidebar's list, where no listing can receive the paste.
        QTRY_COMPARE(QApplication::focusWidget(), list);

        QTemporaryDir outside;
        QFile file(outside.filePath(QStringLiteral("first.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("one");
        file.close();
        // setMimeData takes ownership of this object, so it is never deleted here.
        auto *copied = new QMimeData;
        copied->setUrls({QUrl::fromLocalFile(file.fileName())});
        QGuiApplication::clipboard()->setMimeData(copied);

        QAction *paste = w.commands.edit->action(EditCommands::Command::paste);
        // With the vault empty and the focus in the sidebar, the window's Paste action is enabled.
        QTRY_VERIFY(paste->isEnabled());
        QTest::keyClick(list, Qt::Key_V, Qt::ControlModifier);
        const QString root = browser->root().toLocalFile();
        QTRY_VERIFY(QFileInfo::exists(root + QStringLiteral("/first.txt")));
        // With the focus on the empty screen's own button, once more.
        auto *screen = w.window.detailWidget()->findChild<EmptyVaultView *>();
        QVERIFY(screen);
        screen->addButton()->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), screen->addButton());
        QFile::remove(root + QStringLiteral("/first.txt"));
        // The pasted file is removed so the vault is empty again before the second paste.
        QTRY_VERIFY(browser->isVaultEmpty());
        QTest::keyClick(screen->addButton(), Qt::Key_V, Qt::ControlModifier);
        QTRY_VERIFY(QFileInfo::exists(root + QStringLiteral("/first.txt")));
        // The vault holds something now: the listing takes pastes itself.
        QTRY_VERIFY(!browser->isVaultEmpty());
        list->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), list);
        // Once the vault holds a file, the window's Paste action is disabled even with the focus
        // back in the sidebar.
        QTRY_VERIFY(!paste->isEnabled());
    }

    // Switching between vaults whose screens differ leaves the sidebar as
    // wide as it was.
    void theSidebarKeepsItsWidthAcrossVaults()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Open")), f.vaults.record(QStringLiteral("Locked")),
                                     f.vaults.record(QStringLiteral("Gone"), false)});
        f.unlock(f.vault(0));
        Window w(model);
        w.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        QTRY_COMPARE(w.window.sidebar()->width(), MainWindow::sidebarIdealWidth);
        // In the narrowest window the browser's screen wants more than is left.
        w.window.resize(w.window.minimumSizeHint().width(), w.window.height());
        QTRY_COMPARE(w.window.width(), MainWindow::minimumContentSize.width());
        for (int round = 0; round < 2; ++round) {
            // Switches between unlocked, locked and the third vault in both directions, for two
            // rounds, so each kind of screen replaces each other kind.
            for (qsizetype i : {1, 0, 2, 0, 1}) {
                model.setSelectedVaultID(f.vault(i)->id());
                // Whatever the new screen asks for is laid out by the next turn.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                QCoreApplication::processEvents();
                QCOMPARE(w.window.sidebar()->width(), MainWindow::sidebarIdealWidth);
            }
        }
    }

    void turningPreviewsOffClosesEveryPreview()
    {
        AppFixture f;
        const VaultRecord record = f.vaults.record(QStringLiteral("Pictures"));
        AppModel &model = f.started({record, f.vaults.record(QStringLiteral("Locked"))});
        Window w(model);
        f.unlock(f.vault(0));
        const auto browser = f.vault(0)->browser();
        browser->setPreviewURL(QUrl::fromLocalFile(f.manager->mountFolder(f.vault(0)->id()) + QStringLiteral("/a.png")));
        QVERIFY(w.commands.preview->isEnabled());

        // Turning previews off clears the open preview and disables the window's Preview command
        // in the same update.
        f.manager->updateSettings([](AppSettings &settings) { settings.previewsEnabled = false; });
        QVERIFY(!browser->previewsEnabled());
        QCOMPARE(browser->previewURL(), std::nullopt);
        QVERIFY(!w.commands.preview->isEnabled());

        f.manager->updateSettings([](AppSettings &settings) { settings.previewsEnabled = true; });
        QVERIFY(browser->previewsEnabled());
    }

    void theAppearanceFollowsTheSettingsFromTheStart()
    {
        AppFixture f;
        AppModel &model = f.make();
        f.manager->updateSettings([](AppSettings &settings) { settings.appearance = AppearancePreference::dark; });
        FakeColorSchemeSource desktop;
        // The desktop starts out preferring light. change(1u) below switches it to dark, as the
        // check after it shows.
        desktop.setAnswer(0u); // the desktop prefers light
        AppearanceService service(desktop, Appearance::shared());
        // Reset to light, so the next check can only pass if the window applied the stored dark
        // setting.
        Appearance::shared().setDark(false);
        MenuCommands commands(model);
        MainWindow window(model, commands, &service);
        // Stored before the window was made: in effect at once.
        QVERIFY(Appearance::shared().isDark());

        f.manager->updateSettings([](AppSettings &settings) { settings.appearance = AppearancePreference::system; });
        QTRY_VERIFY(!Appearance::shared().isDark());
        desktop.change(1u);
        QTRY_VERIFY(Appearance::shared().isDark());
        f.manager->updateSettings([](AppSettings &settings) { settings.appearance = AppearancePreference::light; });
        QTRY_VERIFY(!Appearance::shared().isDark());
    }

    void theFingerprintPromptShowsTheReasonAndCancelEndsTheCheck()
    {
        QWidget window;
        window.show();
        FingerprintPromptDialog prompt(&window);
        int dismissals = 0;
        // The callback counts dismissals made by the user.
        prompt.open(QStringLiteral("unlock “Taxes”"), [&dismissals] { ++dismissals; });
        QDialog *dialog = prompt.dialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QStringList texts;
        for (const QLabel *label : dialog->findChildren<QLabel *>())
            texts << label->text();
        QVERIFY(texts.contains(QStringLiteral("unlock “Taxes”")));

        prompt.retry(QStringLiteral("Try again."));
        auto *retry = dialog->findChild<QLabel *>(QStringLiteral("retry"));
        QCOMPARE(retry->text(), QStringLiteral("Try again."));
        QVERIFY(!retry->isHidden());

        QTest::keyClick(dialog, Qt::Key_Escape);
        QCOMPARE(dismissals, 1);
        // After Escape the prompt drops its dialog.
        QVERIFY(!prompt.dialog());

        // Closed by the check itself: nobody is told.
        prompt.open(QStringLiteral("again"), [&dismissals] { ++dismissals; });
        prompt.close();
        // Gives any deferred callback a chance to run, so the unchanged count really shows that
        // closing by code tells nobody.
        QCoreApplication::processEvents();
        QCOMPARE(dismissals, 1);
    }
};

QTEST_MAIN(tst_MainWindow)
#include "tst_MainWindow.moc"
