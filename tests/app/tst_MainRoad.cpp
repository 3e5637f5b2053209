// The main road through the user interface, on the real stand-in disk image
// tools: create a vault from the sheet, see it unlocked, drop a file in,
// lock, unlock with the password, find the file, preview it, change the
// password, lock, unlock with the new one, increase the capacity, back it
// up and delete it. Every step waits for what the user would see, and says
// which screen did not come. Needs FUSE; reports itself skipped without it.

#include "RealToolsApplication.h"

#include "app/MainWindow.h"
#include "app/MenuCommands.h"
#include "app/UnlockView.h"
#include "browser/FileBrowserManager.h"
#include "browser_views/FileBrowserView.h"
#include "browser_views/FileGridView.h"
#include "browser_views/FileListView.h"
#include "browser_views/PreviewWindow.h"
#include "design/PrimaryButton.h"
#include "design/ThemedSecureField.h"
#include "platform/MountPoint.h"
#include "sheets/ChangePasswordSheet.h"
#include "sheets/CreateVaultSheet.h"
#include "sheets/GigabyteField.h"
#include "sheets/IncreaseCapacitySheet.h"
#include "sheets/PasswordField.h"

#include <QElapsedTimer>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>

namespace {
// Creating, unlocking, locking, resizing and copying an image run the tools
// and FUSE daemons: seconds each on a busy machine.
constexpr int slow = 60000;
// Bounds the waits that need only the event loop, such as a screen, a sheet or the focus showing
// up, and no tool run.
constexpr int quick = 10000;

// The name also names the image file. Journal.asif is checked below the home folder, in the backup
// folder and in the trash.
const QString vaultName = QStringLiteral("Journal");
// There are two different passwords so that step 9 can show that the first one is refused after
// the change.
const QString firstPassword = QStringLiteral("correct horse battery");
const QString secondPassword = QStringLiteral("staple gun lighthouse");
} // namespace

// Waits for `condition`; fails with `what` when it does not come in time.
#define AWAIT(condition, timeout, what) QVERIFY2(QTest::qWaitFor([&] { return bool(condition); }, timeout), what)
// Runs a helper that verifies, and ends the test where the helper failed.
#define CHECKED(call)                                                                                                  \
    do {                                                                                                               \
        call;                                                                                                          \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

// Runs one long test on a single RealToolsApplication. The helpers reach it through m_fixture,
// which points at the test's local fixture while theMainRoad runs.
class tst_MainRoad : public QObject
{
    Q_OBJECT

private:
    // Set at the start of theMainRoad to the fixture on its stack. Every helper dereferences it,
    // so the helpers only work during that test.
    RealToolsApplication *m_fixture = nullptr;
    // Restarted by each stepDone, so each logged time covers one step. m_road times the whole
    // road.
    QElapsedTimer m_step;
    QElapsedTimer m_road;

    MainWindow &window() const { return m_fixture->app->mainWindow(); }
    VaultManager &vaults() const { return *m_fixture->app->model().vaults(); }
    // Null before the vault is created and after it is deleted. The road makes only one vault, so
    // the first in the list is that vault.
    VaultManager::Vault vault() const
    {
        const QList<VaultManager::Vault> all = vaults().vaults();
        return all.isEmpty() ? nullptr : all.constFirst();
    }
    // Null while the detail column shows another screen, which lets AWAIT poll it directly as a
    // condition.
    FileBrowserView *browserScreen() const { return Screen::shown<FileBrowserView>(window().detailWidget()); }
    UnlockView *unlockScreen() const { return Screen::shown<UnlockView>(window().detailWidget()); }

    void stepDone(const char *name)
    {
        // restart returns the milliseconds since the previous step and starts timing the next one.
        // For example, 2345 ms prints as 2.35 s.
        qInfo("step %-28s %6.2f s", name, m_step.restart() / 1000.0);
    }

    // A shortcut typed into the main window, where the keyboard focus is.
    void press(const QKeySequence &shortcut)
    {
        // Activation is only a request to the window system, so keys are sent only after the
        // window really is the active one.
        window().activateWindow();
        AWAIT(QApplication::activeWindow() == &window(), quick, "the main window did not become active");
        // Sends the keys to the focused widget so shortcuts take the same path as real typing.
        // With no focus widget they go to the window itself.
        QWidget *focus = QApplication::focusWidget() ? QApplication::focusWidget() : &window();
        QTest::keySequence(focus, shortcut);
    }

    // Clicks into a field, selects what is there and types over it.
    static void typeOver(QWidget *field, const QString &text)
    {
        QTest::mouseClick(field, Qt::LeftButton, Qt::NoModifier, field->rect().center());
        field->setFocus(Qt::MouseFocusReason);
        // Ctrl+A selects whatever is in the field, so the typed text replaces a default value
        // instead of being added to it.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, text);
    }

    static void click(QAbstractButton *button)
    {
        // A disabled button ignores the click without a word. Failing here names the cause instead
        // of a later timeout.
        QVERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
    }

    // The vault's mount folder is mounted exactly when it is unlocked.
    void verifyMounted(bool mounted)
    {
        // Expects a vault to exist, because vault() is dereferenced.
        const QString folder = vaults().mountFolder(vault()->id());
        QCOMPARE(isMountPoint(folder), mounted);
    }

    void unlockThroughTheScreen(const QString &password)
    {
        AWAIT(unlockScreen(), quick, "the unlock screen is not in the window for the locked vault");
        UnlockView *screen = unlockScreen();
        Screen::type(screen->passwordField()->lineEdit(), password);
        QTest::keyClick(screen->passwordField()->lineEdit(), Qt::Key_Return);
        // Stops on either outcome, unlocked or an error, so the wrong-password unlock in step 9
        // returns at once. The caller then checks which outcome it was.
        AWAIT(vault()->state() == VaultState::unlocked || vault()->lastError(), slow,
              "the unlock with the password did not finish");
    }

    void lockByShortcut()
    {
        // Inside a helper, CHECKED only returns from the helper. The caller's own CHECKED is what
        // ends the test.
        CHECKED(press(QKeySequence(Qt::CTRL | Qt::Key_L)));
        AWAIT(vault()->state() == VaultState::locked, slow, "Ctrl+L did not lock the vault");
        // Locking must also unmount the folder, not only change the vault's state.
        verifyMounted(false);
    }

    // The vault settings sheet, opened by its shortcut.
    void openVaultSettings(QDialog *&sheet)
    {
        CHECKED(press(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I)));
        AWAIT(window().vaultSettingsSheet(), quick, "Ctrl+Alt+I did not open the vault settings sheet");
        // Handed back through the reference so that steps 10 to 12 keep using the same open sheet.
        sheet = window().vaultSettingsSheet();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
    }

    // Formats with one decimal: 0.1 gives "0.1" and 0.2 gives "0.2", the text typed into the size
    // fields.
    static QString capacityText(double gigabytes) { return QString::number(gigabytes, 'f', 1); }

private slots:
    void init()
    {
        // Checked before each test, so a machine without FUSE or the tools reports a skip instead
        // of a failure.
        const QString unavailable = RealToolsApplication::unavailableReason();
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
    }

    void theMainRoad()
    {
        RealToolsApplication fixture;
        m_fixture = &fixture;
        m_road.start();
        m_step.start();
        // Two working folders from the fixture's tools: one holds the files dropped in from
        // outside, the other is the backup destination.
        const QString outside = fixture.tools.folder(QStringLiteral("outside"));
        const QString backups = fixture.tools.folder(QStringLiteral("backups"));

        // 1. The window opens on the welcome screen.
        fixture.app->start();
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        AWAIT(window().detail() == MainWindow::Detail::welcome, quick, "the welcome screen did not come");
        stepDone("window");

        // 2. Ctrl+N: the create sheet, filled in as the user does.
        CHECKED(press(QKeySequence(Qt::CTRL | Qt::Key_N)));
        // createSheet gives a plain dialog. The cast makes the wait hold until the dialog is the
        // create sheet in particular.
        AWAIT(qobject_cast<CreateVaultSheet *>(window().createSheet()), quick, "Ctrl+N did not open the create sheet");
        auto *create = qobject_cast<CreateVaultSheet *>(window().createSheet());
        QVERIFY(QTest::qWaitForWindowExposed(create));
        Screen::type(create->nameField(), vaultName);
        Screen::type(create->passwordField()->lineEdit(), firstPassword);
        Screen::type(create->confirmationField()->lineEdit(), firstPassword);
        // The smallest size keeps the road fast: Custom, 0.1 GB.
        QAbstractButton *custom = Screen::button(create, QStringLiteral("Custom"));
        QVERIFY2(custom, "the create sheet has no Custom size");
        CHECKED(click(custom));
        AWAIT(create->customSizeField()->isVisible(), quick, "Custom did not show the size field");
        // 0.1 is in decimal gigabytes, so the vault should hold 100,000,000 bytes, as checked in
        // step 3.
        typeOver(create->customSizeField(), capacityText(0.1));
        CHECKED(click(create->primaryButton()));
        stepDone("create sheet filled");

        // 3. The sheet closes on the new vault, unlocked, on its browser screen.
        AWAIT(!window().createSheet(), slow, "the create sheet did not close after Create Vault");
        QVERIFY2(vault(), "no vault after creating one");
        QCOMPARE(vault()->record().name, vaultName);
        AWAIT(vault()->state() == VaultState::unlocked, slow, "the new vault is not unlocked");
        // The new vault must also become the selected one in the model.
        QCOMPARE(fixture.app->model().selectedVaultID(), std::optional<QUuid>(vault()->id()));
        CHECKED(verifyMounted(true));
        QCOMPARE(vault()->record().capacityBytes, qint64(100'000'000));
        QVERIFY(QFileInfo::exists(fixture.environment.home() + QStringLiteral("/Vaults/Journal.asif")));
        AWAIT(browserScreen(), quick, "the browser screen of the unlocked vault is not in the window");
        stepDone("created and unlocked");

        // 4. Two files dropped from outside are copied in; the originals stay.
        const QString letterPath = outside + QStringLiteral("/letter.txt");
        const QString receiptPath = outside + QStringLiteral("/receipt.pdf");
        // The two files get different contents. The letter's opening words are what the text
        // preview is checked against in step 7.
        for (const QString &path : {letterPath, receiptPath}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(path == letterPath ? "Dear diary, the road is long.\n" : "%PDF-1.4\n");
        }
        FileBrowserView *screen = browserScreen();
        // drop reports whether the screen accepted the drop as a copy.
        QVERIFY2(Screen::drop(screen->contentWidget(), {QUrl::fromLocalFile(letterPath), QUrl::fromLocalFile(receiptPath)}),
                 "the browser screen did not take the drop as a copy");
        const std::shared_ptr<FileBrowserManager> browser = vault()->browser();
        const auto listed = [&browser](const QString &name) {
            for (const FileItem &item : browser->directoryItems())
                if (item.name == name)
                    return true;
            return false;
        };
        // Being listed is not enough: the wait also needs no operations still running, so the
        // copies are complete before the files are checked.
        AWAIT(listed(QStringLiteral("letter.txt")) && listed(QStringLiteral("receipt.pdf"))
                  && browser->operations().isEmpty(),
              slow, "the dropped files did not arrive in the vault");
        // The originals are still outside, so the drop copied the files rather than moving them.
        QVERIFY(QFileInfo::exists(letterPath) && QFileInfo::exists(receiptPath));
        const QString mountFolder = vaults().mountFolder(vault()->id());
        // Checks the mount folder itself, beyond the browser model's listing.
        QVERIFY(QFileInfo::exists(mountFolder + QStringLiteral("/letter.txt")));
        stepDone("file dropped in");

        // 5. Ctrl+L locks; the unlock screen takes the password.
        CHECKED(lockByShortcut());
        stepDone("locked");
        CHECKED(unlockThroughTheScreen(firstPassword));
        QCOMPARE(vault()->state(), VaultState::unlocked);
        CHECKED(verifyMounted(true));
        AWAIT(browserScreen(), quick, "the browser screen did not come back after unlocking");
        stepDone("unlocked with the password");

        // 6. Ctrl+F and a few letters find the file.
        const std::shared_ptr<FileBrowserManager> reopened = vault()->browser();
        // The listing after unlocking fills in on its own time, so the test waits until both files
        // are there.
        AWAIT(reopened->directoryItems().size() == 2, quick, "the two files are not listed after unlocking");
        screen = browserScreen();
        // A click among the files first: Ctrl+F works from the listing too.
        auto *listing = qobject_cast<QAbstractItemView *>(screen->contentWidget());
        QVERIFY2(listing, "the listing is not an item view");
        // Clicks the viewport's bottom-right corner, inset 4 px to stay inside it, to put the
        // focus in the listing.
        QTest::mouseClick(listing->viewport(), Qt::LeftButton, Qt::NoModifier,
                          listing->viewport()->rect().bottomRight() - QPoint(4, 4));
        AWAIT(listing->hasFocus(), quick, "a click did not put the focus in the listing");
        CHECKED(press(QKeySequence(Qt::CTRL | Qt::Key_F)));
        AWAIT(screen->searchField()->hasFocus(), quick, "Ctrl+F did not put the focus in the search field");
        // "lett" matches letter.txt but not receipt.pdf.
        QTest::keyClicks(screen->searchField(), QStringLiteral("lett"));
        const auto visibleNames = [&reopened] {
            QStringList names;
            for (const FileItem &item : reopened->visibleItems())
                names << item.name;
            return names;
        };
        // The check compares the whole list, so the receipt must be filtered out and not merely
        // placed below the letter.
        AWAIT(visibleNames() == QStringList{QStringLiteral("letter.txt")}, quick,
              "the search did not find exactly the letter");
        // A search result stays in the listing view instead of switching the screen to another
        // kind of content.
        QCOMPARE(screen->content(), FileBrowserView::Content::listing);
        stepDone("found");

        // 7. The found file selected with a click and previewed with Space.
        auto *view = qobject_cast<QAbstractItemView *>(screen->contentWidget());
        QVERIFY2(view, "the listing is not an item view");
        // The view's model should show only the one search result.
        AWAIT(view->model()->rowCount() == 1, quick, "the listing does not show the one result");
        // Clicks at the centre of row 0's rectangle, so the click lands on the item and not on
        // empty space.
        const QRect tile = view->visualRect(view->model()->index(0, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, tile.center());
        AWAIT(reopened->selection().size() == 1, quick, "a click did not select the result");
        QTest::keyClick(view, Qt::Key_Space);
        PreviewWindow *preview = screen->preview();
        // The preview loads in the background. The wait needs it visible, finished loading and
        // recognised as text before its text is read.
        AWAIT(preview->isVisible() && !preview->isLoading() && preview->content().kind == PreviewContent::Kind::text,
              slow, "Space did not show the text preview");
        QVERIFY(preview->content().text.startsWith(QStringLiteral("Dear diary")));
        QTest::keyClick(preview, Qt::Key_Escape);
        AWAIT(!preview->isVisible(), quick, "Escape did not close the preview");
        stepDone("previewed");

        // 8. The password changed through the vault settings sheet.
        QDialog *settings = nullptr;
        CHECKED(openVaultSettings(settings));
        // Buttons are found by their visible text, so the label must match exactly, including the
        // ellipsis character.
        QAbstractButton *change = Screen::button(settings, QStringLiteral("Change…"));
        QVERIFY2(change, "the vault settings sheet has no Change… button");
        CHECKED(click(change));
        AWAIT(Screen::shownWindow<ChangePasswordSheet>(), quick, "Change… did not open the change password sheet");
        auto *changeSheet = Screen::shownWindow<ChangePasswordSheet>();
        Screen::type(changeSheet->currentField()->lineEdit(), firstPassword);
        Screen::type(changeSheet->newField()->lineEdit(), secondPassword);
        Screen::type(changeSheet->confirmationField()->lineEdit(), secondPassword);
        CHECKED(click(changeSheet->primaryButton()));
        AWAIT(!Screen::shownWindow<ChangePasswordSheet>(), slow, "the change password sheet did not close");
        // Any alert means the change failed, and its text becomes the failure message. value_or
        // supplies an empty string when there is no alert.
        QVERIFY2(!fixture.app->model().alertMessage(), qPrintable(fixture.app->model().alertMessage().value_or(QString())));
        // Return on the settings sheet closes it, which the next wait confirms.
        QTest::keyClick(settings, Qt::Key_Return);
        AWAIT(!window().vaultSettingsSheet(), quick, "Return did not close the vault settings sheet");
        stepDone("password changed");

        // 9. Locked; the old password is refused, the new one opens it.
        CHECKED(lockByShortcut());
        // With the old password the helper returns on the error. The vault must still be locked,
        // and the error must be the incorrect-password code.
        CHECKED(unlockThroughTheScreen(firstPassword));
        QCOMPARE(vault()->state(), VaultState::locked);
        QCOMPARE(vault()->lastError(), VaultError(VaultError::Code::incorrectPassword));
        CHECKED(unlockThroughTheScreen(secondPassword));
        QCOMPARE(vault()->state(), VaultState::unlocked);
        AWAIT(browserScreen(), quick, "the browser screen did not come back after the new password");
        // The browser can be null just after unlocking, so the wait checks for it before reading
        // its items.
        AWAIT(vault()->browser() && vault()->browser()->directoryItems().size() == 2, quick,
              "the two files are not listed after unlocking with the new password");
        stepDone("unlocked with the new one");

        // 10. Locked again, the capacity grows to 0.2 GB.
        CHECKED(lockByShortcut());
        CHECKED(openVaultSettings(settings));
        QAbstractButton *increase = Screen::button(settings, QStringLiteral("Increase…"));
        QVERIFY2(increase, "the vault settings sheet has no Increase… button");
        CHECKED(click(increase));
        AWAIT(Screen::shownWindow<IncreaseCapacitySheet>(), quick, "Increase… did not open the capacity sheet");
        auto *capacity = Screen::shownWindow<IncreaseCapacitySheet>();
        // 0.2 decimal gigabytes should become 200,000,000 bytes, as checked after the sheet
        // closes.
        typeOver(capacity->sizeField(), capacityText(0.2));
        Screen::type(capacity->passwordField()->lineEdit(), secondPassword);
        CHECKED(click(capacity->primaryButton()));
        AWAIT(!Screen::shownWindow<IncreaseCapacitySheet>(), slow, "the capacity sheet did not close");
        QVERIFY2(!fixture.app->model().alertMessage(), qPrintable(fixture.app->model().alertMessage().value_or(QString())));
        QCOMPARE(vault()->record().capacityBytes, qint64(200'000'000));
        stepDone("capacity increased");

        // 11. Back Up…: the folder chosen in the folder dialog gets a copy.
        QAbstractButton *backUp = Screen::button(settings, QStringLiteral("Back Up…"));
        QVERIFY2(backUp, "the vault settings sheet has no Back Up… button");
        CHECKED(click(backUp));
        // The folder dialog may open as a window of its own or as a child of the sheet, so the
        // test looks in both places.
        AWAIT(Screen::shownWindow<QFileDialog>() || Screen::shown<QFileDialog>(settings), quick,
              "Back Up… did not open the folder dialog");
        QFileDialog *chooser = Screen::shownWindow<QFileDialog>() ? Screen::shownWindow<QFileDialog>()
                                                                  : Screen::shown<QFileDialog>(settings);
        // The dialog's path field is found by its object name.
        auto *location = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(location);
        // Pasted, as typing a path letter by letter races the dialog's completion.
        QGuiApplication::clipboard()->setText(backups);
        QTest::mouseClick(location, Qt::LeftButton, Qt::NoModifier, location->rect().center());
        location->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(location, Qt::Key_A, Qt::ControlModifier);
        // Ctrl+A and then Ctrl+V replace whatever path the field holds with the backups folder,
        // and Return accepts it.
        QTest::keyClick(location, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(location, Qt::Key_Return);
        const QString backup = backups + QStringLiteral("/Journal.asif");
        // The file can appear before the copy is done. The wait also needs the vault locked and
        // Back Up… enabled again, and the size is compared next.
        AWAIT(QFileInfo::exists(backup) && vault()->state() == VaultState::locked
                  && Screen::button(settings, QStringLiteral("Back Up…"))
                  && Screen::button(settings, QStringLiteral("Back Up…"))->isEnabled(),
              slow, "no backup arrived in the chosen folder");
        QCOMPARE(QFileInfo(backup).size(), QFileInfo(vault()->record().imagePath).size());
        // U+2068 and U+2069 are the Unicode first-strong and pop isolates around the file name.
        // The label must match them exactly.
        AWAIT(Screen::label(settings, QStringLiteral("Backed up as “\u2068Journal.asif\u2069”.")), quick,
              "the vault settings sheet does not say where the backup went");
        QVERIFY2(!fixture.app->model().alertMessage(), qPrintable(fixture.app->model().alertMessage().value_or(QString())));
        stepDone("backed up");

        // 12. Delete…, confirmed: the image goes to the trash, the vault from the list.
        const QString image = vault()->record().imagePath;
        QAbstractButton *remove = Screen::button(settings, QStringLiteral("Delete…"));
        QVERIFY2(remove, "the vault settings sheet has no Delete… button");
        CHECKED(click(remove));
        AWAIT(Screen::shown<QMessageBox>(settings) || Screen::shownWindow<QMessageBox>(), quick,
              "Delete… did not ask for a confirmation");
        QMessageBox *confirmation = Screen::shown<QMessageBox>(settings) ? Screen::shown<QMessageBox>(settings)
                                                                       : Screen::shownWindow<QMessageBox>();
        QAbstractButton *toTrash = Screen::button(confirmation, QStringLiteral("Move Disk Image to Trash"));
        QVERIFY2(toTrash, "the confirmation has no Move Disk Image to Trash button");
        CHECKED(click(toTrash));
        AWAIT(vaults().vaults().isEmpty(), slow, "the vault did not leave the list");
        AWAIT(!window().vaultSettingsSheet(), quick, "the vault settings sheet did not close after the deletion");
        // The image has moved from its place into the Trash/files folder under the data home,
        // while the backup is left alone.
        QVERIFY(!QFileInfo::exists(image));
        QVERIFY(QFileInfo::exists(fixture.environment.dataHome() + QStringLiteral("/Trash/files/Journal.asif")));
        QVERIFY(QFileInfo::exists(backup));
        AWAIT(window().detail() == MainWindow::Detail::welcome, quick, "the welcome screen did not come back");
        stepDone("deleted");
        qInfo("the whole road: %.2f s", m_road.elapsed() / 1000.0);
        // The fixture is destroyed when the function returns, so the helpers' pointer is cleared
        // just before.
        m_fixture = nullptr;
    }
};

QTEST_MAIN(tst_MainRoad)
#include "tst_MainRoad.moc"
