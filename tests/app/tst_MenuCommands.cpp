/*
 * Checks the menu commands built on an app model: which actions are enabled in each state of the
 * selected vault, their labels and shortcuts, the order of items in each menu, that no two menus
 * share a mnemonic, that the View commands both drive and mirror the selected vault's file
 * browser, and that triggering a command changes the model. Most tests build an AppFixture, start
 * a model with vault records, construct MenuCommands on that model and only then change vault
 * state, so the actions must follow later changes. The Edit commands are tested apart, on a plain
 * window where the focused widget decides what they reach.
 */
#include "AppFixture.h"

#include "app/EditCommands.h"
#include "app/MainWindow.h"
#include "app/MenuCommands.h"
#include "app/TaskStarter.h"
#include "browser/FileBrowserManager.h"

#include <QAction>
#include <QLineEdit>
#include <QMenuBar>
#include <QSignalSpy>
#include <QVBoxLayout>

namespace {
// A widget that takes part in the Edit menu.
class Copier : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;
    // Counts calls to copy, whether they come through the Copy action or its shortcut; the test
    // expects 1 after the trigger and 2 after the key click.
    int copies = 0;
public slots:
    // Copy is the only edit slot offered here; with this widget focused the test expects Copy
    // enabled and Paste disabled.
    void copy() { ++copies; }
};

// Returns the names of the enabled actions among sixteen File, View, Vault and app commands, in
// this list's order; the Edit menu's actions are not included. The caller sorts both lists, so the
// order here does not matter.
QStringList enabledCommands(const MenuCommands &commands)
{
    // Each name must be spelled as in the data rows, or a row's expectation can never match; every
    // action is dereferenced below, so each member must be non-null.
    const QList<std::pair<QString, QAction *>> named = {
        {QStringLiteral("newVault"), commands.newVault},
        {QStringLiteral("openExistingVault"), commands.openExistingVault},
        {QStringLiteral("newFolder"), commands.newFolder},
        {QStringLiteral("importFiles"), commands.importFiles},
        {QStringLiteral("importFolder"), commands.importFolder},
        {QStringLiteral("exportSelection"), commands.exportSelection},
        {QStringLiteral("find"), commands.find},
        {QStringLiteral("viewAsList"), commands.viewAsList},
        {QStringLiteral("viewAsGrid"), commands.viewAsGrid},
        {QStringLiteral("showHiddenFiles"), commands.showHiddenFiles},
        {QStringLiteral("preview"), commands.preview},
        {QStringLiteral("lockVault"), commands.lockVault},
        {QStringLiteral("lockAllVaults"), commands.lockAllVaults},
        {QStringLiteral("vaultSettings"), commands.vaultSettings},
        {QStringLiteral("settings"), commands.settings},
        {QStringLiteral("quit"), commands.quit},
    };
    QStringList enabled;
    for (const auto &[name, action] : named)
        if (action->isEnabled())
            enabled << name;
    return enabled;
}
} // namespace

class tst_MenuCommands : public QObject
{
    Q_OBJECT

private slots:
    // Each row names a situation that the test function sets up and the full set of commands
    // expected enabled there. The four commands in always are enabled in every row, and with()
    // adds a row's extras to them: the locked row expects those four plus vaultSettings, five in
    // all.
    void enabledStatesFollowTheSelectedVault_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QStringList>("enabled");
        const QStringList always{QStringLiteral("newVault"), QStringLiteral("openExistingVault"),
                                 QStringLiteral("settings"), QStringLiteral("quit")};
        // Builds a new list each time, so always is the same for every row.
        const auto with = [&always](const QStringList &more) { return always + more; };
        QTest::newRow("no vault selected") << "none" << always;
        QTest::newRow("locked") << "locked" << with({QStringLiteral("vaultSettings")});
        // What acts on the files shown.
        const QStringList files{QStringLiteral("newFolder"),  QStringLiteral("importFiles"), QStringLiteral("importFolder"),
                                QStringLiteral("find"),       QStringLiteral("viewAsList"),  QStringLiteral("viewAsGrid"),
                                QStringLiteral("showHiddenFiles")};
        // Four always-on commands, seven file commands and four more give fifteen; exportSelection
        // is the one left out because nothing is selected.
        QTest::newRow("unlocked") << "unlocked"
                                  << with(files + QStringList{QStringLiteral("preview"), QStringLiteral("lockVault"),
                                                              QStringLiteral("lockAllVaults"), QStringLiteral("vaultSettings")});
        // Same as the unlocked row plus exportSelection, so all sixteen commands are expected.
        QTest::newRow("unlocked, an item selected")
            << "selection"
            << with(files + QStringList{QStringLiteral("exportSelection"), QStringLiteral("preview"),
                                        QStringLiteral("lockVault"), QStringLiteral("lockAllVaults"),
                                        QStringLiteral("vaultSettings")});
        // Fourteen commands: with previews off, preview drops out, and exportSelection stays out
        // since nothing is selected.
        QTest::newRow("unlocked, previews off")
            << "previews off"
            << with(files + QStringList{QStringLiteral("lockVault"), QStringLiteral("lockAllVaults"),
                                        QStringLiteral("vaultSettings")});
        // Fault: the file commands were enabled while the vault was locking.
        QTest::newRow("locking") << "locking" << with({QStringLiteral("lockAllVaults"), QStringLiteral("vaultSettings")});
        // While the selected vault is unlocking, only lockAllVaults and vaultSettings join the
        // always-on four, as in the locking row.
        QTest::newRow("unlocking") << "unlocking" << with({QStringLiteral("lockAllVaults"), QStringLiteral("vaultSettings")});
        // The selected vault stays locked while the second one is unlocked: lockAllVaults is
        // expected enabled, but lockVault and the file commands are not, so they follow the
        // selected vault and lockAllVaults follows any vault.
        QTest::newRow("another vault unlocked") << "other unlocked"
                                                << with({QStringLiteral("lockAllVaults"), QStringLiteral("vaultSettings")});
    }

    // Sets up the row's situation on the selected vault, then compares the enabled commands with
    // the row's list.
    void enabledStatesFollowTheSelectedVault()
    {
        QFETCH(QString, situation);
        QFETCH(QStringList, enabled);
        AppFixture f;
        // An empty note.txt in the Files vault's volume store gives the browser at least one item
        // once unlocked, which the selection case selects.
        const VaultRecord record = f.vaults.record(QStringLiteral("Files"));
        QDir().mkpath(FakeDiskImages::volumeStore(record.imagePath));
        QFile file(FakeDiskImages::volumeStore(record.imagePath) + QStringLiteral("/note.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Starts with two vaults; vault(0) is the one the situations change and vault(1) serves
        // the other-vault case.
        AppModel &model = f.started({record, f.vaults.record(QStringLiteral("Other"))});
        MenuCommands commands(model);
        const auto vault = f.vault(0);
        // Set only for the unlocking and locking cases: it holds the fake disk's attach or detach
        // step so the vault stays mid-transition while the commands are read.
        std::shared_ptr<FakeDiskImages::Gate> gate;

        if (situation == QLatin1String("none")) {
            // Clears the selection, so no vault is selected.
            model.setSelectedVaultID(std::nullopt);
        } else if (situation == QLatin1String("unlocking")) {
            gate = f.vaults.disk->hold(QStringLiteral("attach"));
            // The unlock runs in the background; waiting for the gate to be reached leaves the
            // vault stopped inside attach rather than unlocked.
            TaskStarter::start(f.manager->unlock(vault, SecretBytes::make(QStringLiteral("secret"))), "unlock");
            QTRY_VERIFY(gate->reached());
        } else if (situation == QLatin1String("other unlocked")) {
            f.unlock(f.vault(1));
        } else if (situation != QLatin1String("locked")) {
            f.unlock(vault);
            // Waits for the listing to load; the selection case below reads its first item, which
            // an empty list could not supply.
            QTRY_VERIFY(!vault->browser()->directoryItems().isEmpty());
            if (situation == QLatin1String("selection"))
                vault->browser()->setSelection({vault->browser()->directoryItems().constFirst().url});
            if (situation == QLatin1String("previews off"))
                vault->browser()->setPreviewsEnabled(false);
            if (situation == QLatin1String("locking")) {
                gate = f.vaults.disk->hold(QStringLiteral("detach"));
                // The lock's bool result is dropped; the detach gate then keeps the vault locking.
                TaskStarter::start(f.manager->lock(vault).then([](bool) {}), "lock");
                QTRY_VERIFY(gate->reached());
                // Confirms the held detach really leaves the vault in the locking state before the
                // commands are read.
                QCOMPARE(vault->state(), VaultState::locking);
            }
        }

        // Both lists are sorted so only membership is compared, not order.
        QStringList actual = enabledCommands(commands);
        actual.sort();
        enabled.sort();
        QCOMPARE(actual, enabled);
        // Lets the held unlock or lock finish so no task is left waiting on the gate.
        if (gate)
            gate->release();
    }

    // Fault: "Show Disk Image" was offered while the image was being made.
    void theDiskImageIsNotShownWhileCreating_data()
    {
        // One row per VaultState in allCases, named by its raw value; only creating expects the
        // disk image not to be shown.
        QTest::addColumn<VaultState>("state");
        QTest::addColumn<bool>("enabled");
        for (const VaultState state : VaultStates::allCases)
            QTest::newRow(qPrintable(VaultStates::rawValue(state))) << state << (state != VaultState::creating);
    }

    void theDiskImageIsNotShownWhileCreating()
    {
        QFETCH(VaultState, state);
        QFETCH(bool, enabled);
        // A standalone controller placed in each state with moveTo, so every state can be checked
        // without real disk work.
        const auto vault = std::make_shared<VaultController>(VaultFixture().record(QStringLiteral("New"), false));
        vault->moveTo(state);
        QCOMPARE(AppModel::canShowDiskImage(vault), enabled);
        // A null vault also gives false.
        QVERIFY(!AppModel::canShowDiskImage(nullptr));
    }

    // Each row gives the command's key, its exact label (an ellipsis character, not three dots)
    // and its shortcut in PortableText form, which spells modifiers as Ctrl, Shift and Alt on
    // every platform.
    void shortcuts_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("shortcut");
        QTest::newRow("new vault") << "newVault" << "New Vault…" << "Ctrl+N";
        QTest::newRow("open") << "openExistingVault" << "Open Existing Vault…" << "Ctrl+O";
        QTest::newRow("new folder") << "newFolder" << "New Folder" << "Ctrl+Shift+N";
        QTest::newRow("import") << "importFiles" << "Import Files…" << "Ctrl+Shift+I";
        QTest::newRow("export") << "exportSelection" << "Export…" << "Ctrl+Shift+E";
        QTest::newRow("find") << "find" << "Find" << "Ctrl+F";
        QTest::newRow("as list") << "viewAsList" << "List" << "Ctrl+1";
        QTest::newRow("as grid") << "viewAsGrid" << "Grid" << "Ctrl+2";
        QTest::newRow("hidden files") << "showHiddenFiles" << "Show Hidden Files" << "Ctrl+H";
        QTest::newRow("preview") << "preview" << "Preview" << "Ctrl+Y";
        QTest::newRow("lock") << "lockVault" << "Lock Vault" << "Ctrl+L";
        QTest::newRow("lock all") << "lockAllVaults" << "Lock All Vaults" << "Ctrl+Shift+L";
        QTest::newRow("vault settings") << "vaultSettings" << "Vault Settings…" << "Ctrl+Alt+I";
        QTest::newRow("settings") << "settings" << "Settings…" << "Ctrl+,";
        QTest::newRow("quit") << "quit" << "Quit" << "Ctrl+Q";
    }

    void shortcuts()
    {
        QFETCH(QString, command);
        QFETCH(QString, label);
        QFETCH(QString, shortcut);
        AppFixture f;
        MenuCommands commands(f.make());
        // importFolder has no row and no entry here; an unknown key would give null and fail the
        // QVERIFY below.
        const QHash<QString, QAction *> actions{
            {QStringLiteral("newVault"), commands.newVault}, {QStringLiteral("openExistingVault"), commands.openExistingVault},
            {QStringLiteral("newFolder"), commands.newFolder}, {QStringLiteral("importFiles"), commands.importFiles},
            {QStringLiteral("exportSelection"), commands.exportSelection}, {QStringLiteral("find"), commands.find},
            {QStringLiteral("viewAsList"), commands.viewAsList}, {QStringLiteral("viewAsGrid"), commands.viewAsGrid},
            {QStringLiteral("showHiddenFiles"), commands.showHiddenFiles}, {QStringLiteral("preview"), commands.preview}, {QStringLiteral("lockVault"), commands.lockVault},
            {QStringLiteral("lockAllVaults"), commands.lockAllVaults}, {QStringLiteral("vaultSettings"), commands.vaultSettings},
            {QStringLiteral("settings"), commands.settings}, {QStringLiteral("quit"), commands.quit}};
        QAction *action = actions.value(command);
        QVERIFY(action);
        QCOMPARE(action->text(), label);
        // PortableText keeps the expected strings the same on every host.
        QCOMPARE(action->shortcut().toString(QKeySequence::PortableText), shortcut);
    }

    // Flattens each menu to its title, a colon and its items joined by bars, with a dash for each
    // separator, so one comparison checks menu order, item order and separator places; titles keep
    // their ampersand.
    void theMenusHoldTheCommandsInOrder()
    {
        AppFixture f;
        MenuCommands commands(f.make());
        QMenuBar bar;
        commands.fill(&bar);
        QStringList menus;
        for (QAction *menu : bar.actions()) {
            QStringList items;
            for (QAction *item : menu->menu()->actions())
                items << (item->isSeparator() ? QStringLiteral("-") : item->text());
            menus << menu->text() + QStringLiteral(": ") + items.join(QStringLiteral(" | "));
        }
        QCOMPARE(menus, (QStringList{
                            QStringLiteral("&File: New Vault… | Open Existing Vault… | - | New Folder | Import Files… | Import Folder… | "
                                           "Export… | - | Settings… | - | Quit"),
                            QStringLiteral("&Edit: Cut | Copy | Paste | Delete | Select All | - | Find"),
                            QStringLiteral("&View: List | Grid | - | Show Hidden Files | - | Preview"),
                            QStringLiteral("V&ault: Lock Vault | Lock All Vaults | - | Vault Settings…"),
                        }));
    }

    // Alt and a letter open one menu each. Fault: View and Vault shared Alt+V.
    void eachMenuHasAMnemonicOfItsOwn()
    {
        AppFixture f;
        MenuCommands commands(f.make());
        QMenuBar bar;
        commands.fill(&bar);
        QHash<QKeySequence, QString> menus;
        for (QAction *menu : bar.actions()) {
            // mnemonic gives Alt plus the letter after the ampersand, or an empty sequence when
            // the title has none.
            const QKeySequence keys = QKeySequence::mnemonic(menu->text());
            QVERIFY2(!keys.isEmpty(), qPrintable(menu->text()));
            // On a clash the message names both menus.
            QVERIFY2(!menus.contains(keys), qPrintable(menus.value(keys) + QStringLiteral(" and ") + menu->text()));
            menus.insert(keys, menu->text());
        }
        // View keeps Alt+V, so Vault must use another letter; its title marks the a.
        QCOMPARE(menus.value(QKeySequence(Qt::ALT | Qt::Key_V)), QStringLiteral("&View"));
    }

    // The View menu's modes and hidden files act on the selected vault's
    // listing and show what it shows, also after a change made elsewhere
    // (the toolbar's picker, the ••• menu).
    void theViewCommandsFollowTheSelectedListing()
    {
        // Checks that the View actions set the browser's mode and hidden-file flag and that their
        // checked state tracks changes made directly on the browser.
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        MenuCommands commands(model);
        f.unlock(f.vault());
        const std::shared_ptr<FileBrowserManager> browser = f.vault()->browser();
        QVERIFY(browser);
        // Set on the browser, not through a command, so the checks below show the actions follow
        // the browser.
        browser->setViewMode(BrowserViewMode::list);
        QVERIFY(commands.viewAsList->isChecked());
        QVERIFY(!commands.viewAsGrid->isChecked());

        // Grid and List behave as a pair: checking one unchecks the other.
        commands.viewAsGrid->trigger();
        QCOMPARE(browser->viewMode(), BrowserViewMode::grid);
        QVERIFY(commands.viewAsGrid->isChecked());
        QVERIFY(!commands.viewAsList->isChecked());
        commands.viewAsList->trigger();
        QCOMPARE(browser->viewMode(), BrowserViewMode::list);

        // Hidden files start off after unlocking; each trigger toggles both the browser and the
        // action's check.
        QVERIFY(!browser->showHidden());
        commands.showHiddenFiles->trigger();
        QVERIFY(browser->showHidden());
        QVERIFY(commands.showHiddenFiles->isChecked());
        commands.showHiddenFiles->trigger();
        QVERIFY(!browser->showHidden());

        // Changes made straight on the browser still update the checked states.
        browser->setViewMode(BrowserViewMode::grid);
        browser->setShowHidden(true);
        QVERIFY(commands.viewAsGrid->isChecked());
        QVERIFY(commands.showHiddenFiles->isChecked());
    }

    // Triggers commands one after another on an unlocked vault and checks the model state each one
    // sets.
    void commandsActOnTheModel()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        MenuCommands commands(model);
        f.unlock(f.vault());

        commands.find->trigger();
        QVERIFY(model.isFindFocused());
        commands.newVault->trigger();
        QVERIFY(model.isShowingCreateSheet());
        commands.vaultSettings->trigger();
        QCOMPARE(model.vaultSettingsTarget(), f.vault());
        commands.lockVault->trigger();
        // Locking runs asynchronously, so the state is polled until it is locked.
        QTRY_COMPARE(f.vault()->state(), VaultState::locked);
        // Disabled now: triggering it does nothing.
        QVERIFY(!commands.lockVault->isEnabled());
        // With the only vault locked, Lock All Vaults is disabled as well.
        QVERIFY(!commands.lockAllVaults->isEnabled());
    }

    // Uses EditCommands alone, with no model, on a window holding a line edit, a Copier and a
    // plain focusable widget.
    void theEditMenuActsOnTheFocusedWidget()
    {
        EditCommands edit;
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *field = new QLineEdit(QStringLiteral("some text"), &window);
        auto *copier = new Copier(&window);
        copier->setFocusPolicy(Qt::StrongFocus);
        auto *inert = new QWidget(&window);
        inert->setFocusPolicy(Qt::StrongFocus);
        layout->addWidget(field);
        layout->addWidget(copier);
        layout->addWidget(inert);
        // The actions are added to the window so their shortcuts fire while it is active.
        window.addActions(edit.actions());
        window.show();
        // Focus and shortcuts need an active window, hence the wait before any focus change.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));

        // On the line edit, Select All selects its whole text and Delete then removes it, leaving
        // it empty.
        field->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), field);
        QVERIFY(edit.action(EditCommands::Command::selectAll)->isEnabled());
        edit.action(EditCommands::Command::selectAll)->trigger();
        QCOMPARE(field->selectedText(), QStringLiteral("some text"));
        edit.action(EditCommands::Command::deleteSelection)->trigger();
        QCOMPARE(field->text(), QString());

        copier->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), copier);
        QVERIFY(edit.action(EditCommands::Command::copy)->isEnabled());
        QVERIFY(!edit.action(EditCommands::Command::paste)->isEnabled());
        edit.action(EditCommands::Command::copy)->trigger();
        QCOMPARE(copier->copies, 1);
        // Its shortcut reaches it too.
        QTest::keyClick(copier, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(copier->copies, 2);

        // The plain widget is neither a text field nor has edit slots, so every Edit action is
        // expected disabled.
        inert->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), inert);
        for (QAction *action : edit.actions())
            QVERIFY(!action->isEnabled());
    }
};

// QTEST_MAIN creates the application object the widget tests need and runs every private slot as a
// test.
QTEST_MAIN(tst_MenuCommands)
#include "tst_MenuCommands.moc"
