/*
 * Drives the vault settings sheet end to end. Each test builds a SheetFixture, opens a
 * VaultSettingsSheet over a fresh parent window, and acts on it with simulated clicks, keys and
 * vault state changes. It then checks both the widgets and the vault record or the stored
 * registry. init shows a new parent window before every test, and cleanup deletes it and flushes
 * deferred deletions, so no sheet outlives its test. Closed sheets and message boxes go through
 * deleteLater, so tests hold them in QPointer and flush DeferredDelete events before checking that
 * they are gone.
 */
#include "SheetFixture.h"

#include "design/AlertStyle.h"
#include "design/Appearance.h"
#include "design/ElidedLabel.h"
#include "design/Palette.h"

#include "sheets/AutoLockPicker.h"
#include "sheets/ChangePasswordSheet.h"
#include "sheets/IncreaseCapacitySheet.h"
#include "sheets/EnableFingerprintSheet.h"
#include "sheets/PasswordField.h"
#include "sheets/StorageDetails.h"
#include "sheets/VaultSettingsSheet.h"

#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/SectionCard.h"
#include "design/SettingRow.h"
#include "design/SheetHeader.h"
#include "design/SheetScaffold.h"
#include "design/StyledLabel.h"
#include "design/ToggleSwitch.h"
#include "design/VaultAppearancePicker.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>

namespace {
// Footer the storage card must show in every state but locked; enablingByState compares it with
// the footer label's source text.
const QString lockText = QStringLiteral("Lock the vault to increase its capacity, move it, or back it up.");
// Clicks the first button of the box whose text matches exactly; if none matches, the current test
// is marked failed and this helper returns.
void click(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *button : box->buttons())
        if (button->text() == text)
            return button->click();
    QFAIL(qPrintable(QStringLiteral("no button ") + text));
}

// Footer the storage card must show while the vault is locked.
const QString imageSizeText = QStringLiteral("Image size on disk is the space the encrypted file actually takes. It "
                                             "doesn’t shrink when you delete files.");
} // namespace

// QTest runs each private slot as a test, with init before and cleanup after every one, so window
// is fresh for each test.
class tst_VaultSettingsSheet : public QObject
{
    Q_OBJECT

private:
    // Parent of every sheet opened by openSheet; owned here and deleted in cleanup together with
    // its child sheets.
    QWidget *window = nullptr;

    // Parents the sheet to window so cleanup frees it. An unexposed sheet only logs a warning, so
    // the test's own checks report the failure that follows.
    VaultSettingsSheet *openSheet(SheetFixture &f, const VaultManager::Vault &vault)
    {
        auto *sheet = new VaultSettingsSheet(*f.manager, vault, f.settingsEnvironment(), window);
        sheet->open();
        if (!QTest::qWaitForWindowExposed(sheet))
            qWarning("the sheet was not shown");
        return sheet;
    }

    // The buttons of the sheet that are enabled, named as the form names them.
    static QStringList enabledButtons(VaultSettingsSheet *sheet)
    {
        QStringList names;
        // Listed in the same order as the rows of enablingByState_data, so the result compares
        // directly with an expected list.
        const std::pair<QWidget *, const char *> all[] = {
            {sheet->changePasswordButton(), "change password"}, {sheet->increaseButton(), "increase"},
            {sheet->moveButton(), "move"}, {sheet->backUpButton(), "back up"},
            {sheet->showInFileManagerButton(), "show"}, {sheet->removeButton(), "remove"},
            {sheet->deleteButton(), "delete"},
        };
        for (const auto &[widget, name] : all)
            if (widget->isEnabled())
                names << QString::fromLatin1(name);
        return names;
    }

private slots:
    void init()
    {
        window = new QWidget;
        // Larger than the 540×580 that enablingByState expects of the sheet.
        window->resize(900, 700);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    void cleanup()
    {
        delete window;
        // Runs the deleteLater calls left by closed sheets now, before the next test's fixture is
        // built.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // What each vault state allows, and the storage footer. The fingerprint
    // switch and the automatic locking are always enabled while no work runs.
    void enablingByState_data()
    {
        QTest::addColumn<VaultState>("state");
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<QString>("footer");
        // A locked vault allows every one of the seven buttons.
        const QStringList all{"change password", "increase", "move", "back up", "show", "remove", "delete"};
        QTest::newRow("locked") << VaultState::locked << all << imageSizeText;
        // Every state other than locked shows lockText as the footer, and each state enables its
        // own subset of buttons.
        QTest::newRow("unlocked") << VaultState::unlocked << QStringList{"change password", "show"} << lockText;
        QTest::newRow("creating") << VaultState::creating << QStringList{} << lockText;
        QTest::newRow("unlocking") << VaultState::unlocking << QStringList{"show"} << lockText;
        QTest::newRow("locking") << VaultState::locking << QStringList{"show"} << lockText;
        QTest::newRow("unavailable") << VaultState::unavailable << QStringList{"change password", "remove", "delete"}
                                     << lockText;
        QTest::newRow("error") << VaultState::error << QStringList{"change password", "show", "remove"} << lockText;
    }

    void enablingByState()
    {
        QFETCH(VaultState, state);
        QFETCH(QStringList, enabled);
        QFETCH(QString, footer);
        SheetFixture f;
        const auto vault = f.lockedVault();
        VaultSettingsSheet *sheet = openSheet(f, vault);
        // The size is checked before the state changes, while the vault is still locked.
        QCOMPARE(sheet->size(), QSize(540, 580));
        // The state changes after the sheet is open, so each row checks that the sheet follows a
        // live change and not only its initial state.
        vault->moveTo(state);
        QCOMPARE(enabledButtons(sheet), enabled);
        QCOMPARE(sheet->storageCard()->footerLabel()->sourceText(), footer);
        QVERIFY(sheet->autoLockPicker()->isEnabled());
        // The fingerprint switch appears only after the reader's answer, so the test waits for it
        // before checking it.
        QTRY_VERIFY(sheet->fingerprintSwitch());
        QVERIFY(sheet->fingerprintSwitch()->isEnabled());
        QVERIFY(sheet->nameField()->isEnabled());
        // Past its first three entries, the form's enabled controls must be exactly the enabled
        // buttons, in order, followed by done.
        QCOMPARE(enabledControls(sheet->form()->controls()).mid(3), QStringList(enabled) << QStringLiteral("done"));
    }

    // Return in the name field, the field losing the focus, Done and Escape
    // each write the trimmed name; only Return leaves the sheet open.
    void theNameIsCommitted_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<bool>("closes");
        // Return in the field and loss of focus write the name but keep the sheet open; Done,
        // Escape and Return on another control also close it.
        QTest::newRow("Return in the field") << "return" << false;
        QTest::newRow("the field loses the focus") << "focus" << false;
        QTest::newRow("Done") << "done" << true;
        QTest::newRow("Escape") << "escape" << true;
        QTest::newRow("Return elsewhere") << "return elsewhere" << true;
    }

    void theNameIsCommitted()
    {
        QFETCH(QString, trigger);
        QFETCH(bool, closes);
        SheetFixture f;
        const auto vault = f.lockedVault();
        // QPointer because a closing sheet is deleted later; sheet.isNull() then shows whether the
        // trigger closed it.
        QPointer<VaultSettingsSheet> sheet = openSheet(f, vault);
        // The header wraps the name in Unicode directional isolates (U+2068 … U+2069).
        QCOMPARE(sheet->header()->title()->sourceText(), QStringLiteral("\u2068Safe\u2069"));
        QCOMPARE(sheet->header()->subtitle()->sourceText(), QStringLiteral("Vault settings"));
        QCOMPARE(sheet->nameField()->text(), QStringLiteral("Safe"));
        sheet->nameField()->setFocus();
        QTRY_VERIFY(sheet->nameField()->hasFocus());
        sheet->nameField()->selectAll();
        // Leading and trailing spaces check the trimming; typing alone must not write the record
        // yet.
        QTest::keyClicks(sheet->nameField(), QStringLiteral("  Tax Records "));
        QCOMPARE(vault->record().name, QStringLiteral("Safe"));

        if (trigger == QLatin1String("return")) {
            QTest::keyClick(sheet->nameField(), Qt::Key_Return);
        } else if (trigger == QLatin1String("focus")) {
            sheet->autoLockPicker()->setFocus();
            QTRY_VERIFY(!sheet->nameField()->hasFocus());
        } else if (trigger == QLatin1String("done")) {
            QTest::mouseClick(sheet->primaryButton(), Qt::LeftButton);
        } else if (trigger == QLatin1String("escape")) {
            QTest::keyClick(sheet, Qt::Key_Escape);
        } else {
            QTRY_VERIFY(sheet->fingerprintSwitch());
            sheet->fingerprintSwitch()->setFocus();
            QTRY_VERIFY(sheet->fingerprintSwitch()->hasFocus());
            QTest::keyClick(sheet->fingerprintSwitch(), Qt::Key_Return);
        }
        QCOMPARE(vault->record().name, QStringLiteral("Tax Records"));
        // Deletes a sheet that the trigger closed, so the isNull check below sees the result.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(sheet.isNull(), closes);
        if (!closes) {
            // While the sheet stays open, the field keeps the untrimmed text as typed, and only
            // the header shows the trimmed, stored name.
            QCOMPARE(sheet->nameField()->text(), QStringLiteral("  Tax Records "));
            QCOMPARE(sheet->header()->title()->sourceText(), QStringLiteral("\u2068Tax Records\u2069"));
        }
        // The trimmed name also reaches the persisted registry, not only the in-memory record.
        QCOMPARE(f.storedRegistry()->vaults.first().name, QStringLiteral("Tax Records"));
    }

    // A long name is one line of the header, cut at its end and whole in
    // its tooltip and accessible name: the body keeps the room it has under
    // a short name.
    void aLongNameIsOneLineOfTheHeader()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        QPointer<VaultSettingsSheet> sheet = openSheet(f, vault);
        // Baseline heights measured under the short name, for comparison after reopening with the
        // long one.
        const int headerHeight = sheet->header()->height();
        const int bodyHeight = sheet->scaffold()->scrollArea()->height();
        QVERIFY(!sheet->header()->title()->isElided());
        // Closes and deletes the first sheet so the long name is laid out by a newly built sheet.
        sheet->reject();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(sheet.isNull());

        // "Family Archive " is 15 characters; 14 repeats give 210, and left(200) keeps 200, far
        // more than one header line holds.
        const QString name = QString(QStringLiteral("Family Archive ")).repeated(14).left(200);
        f.manager->updateRecord(vault, [&name](VaultRecord &record) { record.name = name; });
        sheet = openSheet(f, vault);
        ElidedLabel *title = sheet->header()->title();
        QTRY_VERIFY(title->isElided());
        // Isolated, as every screen shows it: the cut keeps the closing isolate.
        const QString isolated = QStringLiteral("\u2068") + name + QStringLiteral("\u2069");
        // The elided text must end with the ellipsis U+2026 followed by the closing isolate.
        QVERIFY(title->text().endsWith(QStringLiteral("\u2026\u2069")));
        // Dropping those last two characters must leave a prefix of the full isolated name, so the
        // cut only removes characters from the end.
        QVERIFY(isolated.startsWith(title->text().chopped(2)));
        // The elided text fits within the label's contents width.
        QVERIFY(title->fontMetrics().horizontalAdvance(title->text()) <= title->contentsRect().width());
        QCOMPARE(title->toolTip(), isolated);
        QCOMPARE(title->accessibleName(), isolated);
        // The header keeps its single-line height, so the scroll area's height is unchanged as
        // well.
        QCOMPARE(sheet->header()->height(), headerHeight);
        QCOMPARE(sheet->scaffold()->scrollArea()->height(), bodyHeight);
    }

    // A pick of symbol or colour is written at once; a blank name keeps the
    // record's name while they are written.
    // The location shows the path cut in the middle; copying it copies the
    // whole path.
    void theLocationIsCopiedWhole()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        VaultRecord record = vault->record();
        // 120 'd' characters make the path longer than the label can show, which forces the middle
        // cut.
        record.imagePath = QStringLiteral("/srv/") + QString(120, u'd') + QStringLiteral("/Safe.asif");
        vault->setRecord(record);
        VaultSettingsSheet *sheet = openSheet(f, vault);
        StyledLabel *location = sheet->locationLabel();
        // The shown text contains the ellipsis U+2026, while the accessible name holds the whole
        // path.
        QVERIFY(location->text().contains(QChar(0x2026)));
        QCOMPARE(location->accessibleName(), record.imagePath);
        // Selects all of the shown, cut text; copying must still put the full imagePath on the
        // clipboard.
        location->setSelection(0, int(location->text().size()));
        QVERIFY(location->hasSelectedText());
        // Emptied first so a value left by earlier code cannot make the comparison pass.
        QGuiApplication::clipboard()->clear();
        QTest::keySequence(location, QKeySequence::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), record.imagePath);
    }

    void theAppearanceIsWrittenAtOnce()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        VaultSettingsSheet *sheet = openSheet(f, vault);
        sheet->nameField()->selectAll();
        // Three spaces make the name blank.
        QTest::keyClicks(sheet->nameField(), QStringLiteral("   "));
        // Colour index 3 and symbol index 5 are each written to the record on click, with no Done
        // needed.
        QTest::mouseClick(sheet->appearancePicker()->colorButtons().at(3), Qt::LeftButton);
        QTest::mouseClick(sheet->appearancePicker()->symbolButtons().at(5), Qt::LeftButton);
        QCOMPARE(vault->record().color, sheet->appearancePicker()->color());
        QCOMPARE(vault->record().symbol, VaultAppearancePicker::symbols().at(5));
        // The blank name is not written: the record and the header keep "Safe".
        QCOMPARE(vault->record().name, QStringLiteral("Safe"));
        QCOMPARE(sheet->header()->title()->sourceText(), QStringLiteral("\u2068Safe\u2069"));
    }

    // The first entry follows the application's idle time; choosing it
    // stores useDefault.
    void theAutoLockPicker()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        f.manager->updateRecord(vault, [](VaultRecord &record) {
            // A one-hour custom choice makes the current entry differ from the default entry.
            record.autoLock = AutoLockPreference::custom(IdleTimeout::oneHour);
        });
        VaultSettingsSheet *sheet = openSheet(f, vault);
        AutoLockPicker *picker = sheet->autoLockPicker();
        QCOMPARE(picker->itemText(0), QStringLiteral("Default (After 5 minutes)"));
        QCOMPARE(picker->currentText(), QStringLiteral("After 1 hour"));
        QCOMPARE(picker->count(), 10); // the default, a divider, eight idle times
        // Changing the application's idle timeout relabels entry 0 while the sheet is open.
        f.manager->updateSettings([](AppSettings &settings) { settings.idleTimeout = IdleTimeout::tenMinutes; });
        QCOMPARE(picker->itemText(0), QStringLiteral("Default (After 10 minutes)"));

        // QComboBox::setCurrentIndex does not emit activated, so the test emits it as a user
        // choice would.
        picker->setCurrentIndex(0);
        emit picker->activated(0);
        QCOMPARE(vault->record().autoLock, AutoLockPreference::useDefault());
        // indexOf finds the entry by its preference value, not by its text.
        const int immediately = picker->indexOf(AutoLockPreference::custom(IdleTimeout::immediately));
        picker->setCurrentIndex(immediately);
        emit picker->activated(immediately);
        QCOMPARE(vault->record().autoLock, AutoLockPreference::custom(IdleTimeout::immediately));
        // The choice also reaches the stored registry.
        QCOMPARE(f.storedRegistry()->vaults.first().autoLock, AutoLockPreference::custom(IdleTimeout::immediately));
    }

    // Turning the switch on opens the fingerprint sheet; closing it without
    // success leaves the switch off, a success turns it on.
    void aCancelledFingerprintSheetLeavesTheSwitchOff()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        VaultSettingsSheet *sheet = openSheet(f, vault);
        // A switch that comes with the reader's answer is shown by a later
        // event and placed by another: till then a click at its centre misses.
        QTRY_VERIFY(sheet->fingerprintSwitch() && sheet->fingerprintSwitch()->isVisible());
        QCoreApplication::sendPostedEvents();
        QTest::mouseClick(sheet->fingerprintSwitch(), Qt::LeftButton);
        // The click does not turn the switch on; it only opens the fingerprint sheet.
        QVERIFY(!sheet->fingerprintSwitch()->isChecked());
        // QPointer so the test can see that the sub-sheet is deleted after Escape.
        QPointer<SheetDialog> sub = sheet->subSheet();
        QVERIFY(qobject_cast<EnableFingerprintSheet *>(sub.data()));
        QVERIFY(QTest::qWaitForWindowExposed(sub));
        QTest::keyClick(sub, Qt::Key_Escape);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(sub.isNull());
        // After the sub-sheet is gone, the form reports no active sub-sheet.
        QVERIFY(!sheet->form()->activeSheet());
        QVERIFY(!sheet->fingerprintSwitch()->isChecked());
        QVERIFY(!vault->record().touchIDEnabled);
        // Cancelling stored nothing in the fixture's keychain.
        QVERIFY(f.keychain.items.isEmpty());

        // Again, and this time with the password.
        QTest::mouseClick(sheet->fingerprintSwitch(), Qt::LeftButton);
        auto *enable = qobject_cast<EnableFingerprintSheet *>(sheet->subSheet());
        QVERIFY(enable);
        QVERIFY(QTest::qWaitForWindowExposed(enable));
        // No failure is queued on the fixture's disk this time, so this attempt succeeds.
        QTest::keyClicks(enable->passwordField()->lineEdit(), QStringLiteral("correct horse"));
        QTest::keyClick(enable->passwordField()->lineEdit(), Qt::Key_Return);
        // The record turns on first; then the sub-sheet closes and the switch shows checked.
        QTRY_VERIFY(vault->record().touchIDEnabled);
        QTRY_VERIFY(!sheet->subSheet());
        QVERIFY(sheet->fingerprintSwitch()->isChecked());
    }

    // Without a reader a vault that has fingerprint unlock on still shows
    // the switch, on, and can turn it off.
    void theSwitchWithoutAReader()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        // With no reader, the sheet gets no switch while fingerprint unlock is off.
        f.readFingerprint(false);
        VaultSettingsSheet *dimmed = openSheet(f, vault);
        // Lets the reader's answer arrive before checking that the switch is absent.
        VaultFixture::settle();
        QVERIFY(!dimmed->fingerprintSwitch());
        QCOMPARE(dimmed->fingerprintRow()->detail()->sourceText(), QStringLiteral("Not available on this computer."));
        // A second sheet is opened after the record turns fingerprint unlock on, so the switch is
        // built from that record.
        dimmed->close();

        f.manager->updateRecord(vault, [](VaultRecord &record) { record.touchIDEnabled = true; });
        VaultSettingsSheet *sheet = openSheet(f, vault);
        QVERIFY(sheet->fingerprintSwitch());
        QVERIFY(sheet->fingerprintSwitch()->isChecked());
        QCOMPARE(sheet->fingerprintRow()->detail()->sourceText(), QStringLiteral("Other computers still need the password."));
        // Turning it off needs no sub-sheet. Without a reader the switch then goes away, since it
        // is shown only while unlock is on.
        QTest::mouseClick(sheet->fingerprintSwitch(), Qt::LeftButton);
        QTRY_VERIFY(!vault->record().touchIDEnabled);
        QTRY_VERIFY(!sheet->fingerprintSwitch());
    }

    // By keyboard: Tab reaches the switch in its row, which a screen reader
    // reads as a toggle named by the row, in the record's state. Space turns
    // fingerprint unlock off, and on again through its sheet, which leaves
    // the switch off until that sheet succeeds.
    void theFingerprintSwitchByKeyboard()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        f.manager->updateRecord(vault, [](VaultRecord &record) { record.touchIDEnabled = true; });
        VaultSettingsSheet *sheet = openSheet(f, vault);
        QTRY_VERIFY(sheet->fingerprintSwitch() && sheet->fingerprintSwitch()->isVisible());
        ToggleSwitch *toggle = sheet->fingerprintSwitch();
        // The switch is a child of its row, which gives it its accessible name.
        QCOMPARE(toggle->parentWidget(), sheet->fingerprintRow());
        QCOMPARE(sheet->fingerprintRow()->label()->sourceText(), QStringLiteral("Unlock with Fingerprint"));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(toggle);
        QCOMPARE(accessible->role(), QAccessible::CheckBox);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Unlock with Fingerprint"));
        QVERIFY(accessible->state().checkable);
        QVERIFY(accessible->state().checked);
        // A knob position of 1.0 is the fully-on end of the switch's travel.
        QCOMPARE(toggle->knobPosition(), 1.0);

        // Focuses the picker as Tab would, then presses Tab; focus must land on the switch, so the
        // picker must come right before it in the tab order.
        const auto tabToTheSwitch = [&] {
            sheet->autoLockPicker()->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(sheet->autoLockPicker()->hasFocus());
            QTest::keyClick(sheet->autoLockPicker(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), toggle);
        };
        tabToTheSwitch();
        QTest::keyClick(toggle, Qt::Key_Space);
        // Turning off runs directly, with no sheet, and is also stored in the registry.
        QTRY_VERIFY(!vault->record().touchIDEnabled);
        QVERIFY(!f.storedRegistry()->vaults.first().touchIDEnabled);
        // With a reader present the same switch widget stays in place after turning off.
        QCOMPARE(sheet->fingerprintSwitch(), toggle);
        // The knob animates, so the test waits until it reaches 0.0.
        QTRY_COMPARE(toggle->knobPosition(), 0.0);
        QVERIFY(!toggle->isChecked());
        QVERIFY(!accessible->state().checked);

        // The turn-off work disables the controls while it runs; waiting until they are enabled
        // again lets Tab reach the switch.
        QTRY_VERIFY(sheet->autoLockPicker()->isEnabled());
        tabToTheSwitch();
        QTest::keyClick(toggle, Qt::Key_Space);
        // Turning on goes through the fingerprint sheet and leaves the switch and the record off.
        QVERIFY(qobject_cast<EnableFingerprintSheet *>(sheet->subSheet()));
        QVERIFY(!toggle->isChecked());
        QVERIFY(!vault->record().touchIDEnabled);
    }

    void storageFigures_data()
    {
        QTest::addColumn<bool>("measured");
        QTest::addColumn<QStringList>("figures");
        // Unmeasured: the maximum comes from the record's 10,000,000,000 bytes, used and available
        // ask for unlocking, and the image size shows a dash.
        QTest::newRow("nothing read yet") << false << QStringList{"10 GB", "Unlock to see", "Unlock to see", "—"};
        // Measured figures are shown in decimal gigabytes, e.g. 1,500,000,000 bytes as "1.5 GB".
        QTest::newRow("read while unlocked") << true << QStringList{"20 GB", "1.5 GB", "18.5 GB", "2.1 GB"};
    }

    void storageFigures()
    {
        QFETCH(bool, measured);
        QFETCH(QStringList, figures);
        SheetFixture f;
        const auto vault = f.lockedVault(10'000'000'000);
        VaultSettingsSheet *sheet = openSheet(f, vault);
        // Storage is set after opening, so the details must follow the change live.
        if (measured)
            vault->setStorage(StorageInfo{20'000'000'000, 1'500'000'000, 18'500'000'000, 2'100'000'000});
        else
            vault->setStorage(std::nullopt);
        StorageDetails *details = sheet->storageDetails();
        const QStringList shown{details->maximumSize()->sourceText(), details->used()->sourceText(),
                                details->available()->sourceText(), details->imageSize()->sourceText()};
        QCOMPARE(shown, figures);
    }

    // The question first; its Cancel does nothing, Remove removes and closes.
    void removeAsksFirst()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        QPointer<VaultSettingsSheet> sheet = openSheet(f, vault);
        QTest::mouseClick(sheet->removeButton(), Qt::LeftButton);
        QPointer<QMessageBox> box = sheet->confirmation();
        QVERIFY(box);
        // The question names the vault inside directional isolates.
        QCOMPARE(box->text(), QStringLiteral("Remove “\u2068Safe\u2069” from Ostrim Vault?"));
        click(box, QStringLiteral("Cancel"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(box.isNull());
        QCOMPARE(f.manager->vaults().size(), 1);
        // Cancel leaves the vault listed and starts no work.
        QVERIFY(!sheet->form()->working());

        QTest::mouseClick(sheet->deleteButton(), Qt::LeftButton);
        box = sheet->confirmation();
        QCOMPARE(box->text(), QStringLiteral("Delete “\u2068Safe\u2069”?"));
        // Shaped like a sheet, its destructive button marked.
        QTRY_VERIFY(box->isVisible());
        // The box is at least the alert style's width.
        QVERIFY(box->width() >= AlertStyle::width);
        // Comparing the two booleans means the alert text colour is on the trash button and on no
        // other button.
        for (QAbstractButton *button : box->buttons())
            QCOMPARE(button->palette().color(QPalette::ButtonText) == resolved(Palette::alertText),
                     button->text() == QStringLiteral("Move Disk Image to Trash"));
        // Dismisses the delete question without deleting anything.
        box->reject();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        QTest::mouseClick(sheet->removeButton(), Qt::LeftButton);
        box = sheet->confirmation();
        click(box, QStringLiteral("Remove"));
        // Remove takes the vault out of the manager's list and closes the sheet.
        QTRY_VERIFY(f.manager->vaults().isEmpty());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTRY_VERIFY(sheet.isNull());
        // Only removal from the list: the disk image file still exists.
        QVERIFY(QFileInfo::exists(vault->record().imagePath));
    }

    // While work runs the sheet is disabled and stays open; its message
    // shows after, until the next work starts.
    void workDisablesTheSheet()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        QPointer<VaultSettingsSheet> sheet = openSheet(f, vault);
        // Backup destination the fixture's chooser hands back.
        f.chooser.folder = f.environment.root();
        QTest::mouseClick(sheet->backUpButton(), Qt::LeftButton);
        // The status label's container is shown once the backup has finished.
        QTRY_VERIFY(!sheet->statusLabel()->parentWidget()->isHidden());
        QCOMPARE(sheet->statusLabel()->sourceText(), QStringLiteral("Backed up as “\u2068Safe.asif\u2069”."));

        // Pauses the "attachedImage" operation when it is reached, so the move stays in progress
        // until release.
        const auto gate = f.disk->hold(QStringLiteral("attachedImage"));
        f.chooser.folder = f.environment.root() + QStringLiteral("/Elsewhere");
        // The move's target folder must exist before the chooser returns it.
        QVERIFY(QDir().mkpath(*f.chooser.folder));
        QTest::mouseClick(sheet->moveButton(), Qt::LeftButton);
        QTRY_VERIFY(gate->reached());
        // While work runs, the scaffold is disabled, the earlier status is hidden and the progress
        // text is shown.
        QVERIFY(!sheet->scaffold()->isEnabled());
        QVERIFY(sheet->statusLabel()->parentWidget()->isHidden());
        QVERIFY(!sheet->progressText()->isHidden());
        QCOMPARE(sheet->progressText()->sourceText(), QStringLiteral("Moving disk image…"));
        // Escape does not end it.
        QTest::keyClick(sheet, Qt::Key_Escape);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Escape neither closed nor deleted the sheet during the work.
        QVERIFY(sheet && sheet->isVisible());

        // Releasing the held operation lets the move finish; the sheet is enabled again with the
        // new message and raises no alert.
        gate->release();
        QTRY_VERIFY(sheet->scaffold()->isEnabled());
        QCOMPARE(sheet->statusLabel()->sourceText(), QStringLiteral("Disk image moved."));
        QVERIFY(f.alerts.isEmpty());
    }


    // A success message of a long name keeps to two lines, shortened at its
    // end; the whole text is its tooltip.
    void theMessageTakesAtMostTwoLines()
    {
        SheetFixture f;
        const QString name = QStringLiteral("The yearly tax records, receipts and statements of the whole family, of the small "
                                            "business and of the house, kept together since the first year");
        // Loads a single vault carrying the long name; f.vault() returns it.
        f.loaded({f.record(name)});
        QPointer<VaultSettingsSheet> sheet = openSheet(f, f.vault());
        f.chooser.folder = f.environment.root();
        QTest::mouseClick(sheet->backUpButton(), Qt::LeftButton);
        QTRY_VERIFY(!sheet->statusLabel()->parentWidget()->isHidden());
        // Line spacing of the status label's own font, used as the measure of two lines.
        const int lineSpacing = QFontMetrics(sheet->statusLabel()->font()).lineSpacing();
        // Once laid out at its width.
        StyledLabel *status = sheet->statusLabel();
        // Waits until the label is laid out at its height-for-width, so the height check sees the
        // final layout.
        QTRY_COMPARE(status->height(), status->heightForWidth(status->width()));
        // Less than three line spacings means at most two lines.
        QVERIFY2(status->height() < 3 * lineSpacing, qPrintable(QString::number(status->height())));
        // Shortened at its end: the name's isolate is still closed after the ellipsis.
        QVERIFY2(status->sourceText().endsWith(QStringLiteral("…\u2069")), qPrintable(status->sourceText()));
        // The tooltip holds the full message with the whole name.
        QCOMPARE(status->toolTip(), QStringLiteral("Backed up as “\u2068%1.asif\u2069”.").arg(name));
    }

    // Closing the window (the main window ends the presentation when its
    // target goes) works also while work runs; the work's failure still
    // reaches the alert.
    void theWindowCanCloseTheSheetWhileWorkRuns()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        QPointer<VaultSettingsSheet> sheet = openSheet(f, vault);
        f.chooser.folder = f.environment.root() + QStringLiteral("/Elsewhere");
        QVERIFY(QDir().mkpath(*f.chooser.folder));
        // Queued before hold: the held operation fails once it is released.
        f.disk->failNext(QStringLiteral("attachedImage"), VaultError::commandFailed(QStringLiteral("The tool failed.")));
        const auto gate = f.disk->hold(QStringLiteral("attachedImage"));
        QTest::mouseClick(sheet->moveButton(), Qt::LeftButton);
        QTRY_VERIFY(gate->reached());
        // Closing while the work is held must delete the sheet.
        sheet->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(sheet.isNull());
        gate->release();
        // With the sheet gone, the queued failure still reaches the application's alerts.
        QTRY_COMPARE(f.alerts, QStringList{QStringLiteral("The tool failed.")});
    }

    // Change… and Increase… open their sheets over this one; closing one
    // lets the next open.
    void theSubSheets()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        VaultSettingsSheet *sheet = openSheet(f, vault);
        QTest::mouseClick(sheet->changePasswordButton(), Qt::LeftButton);
        QPointer<SheetDialog> change = sheet->subSheet();
        QVERIFY(qobject_cast<ChangePasswordSheet *>(change.data()));
        // The sub-sheet is parented to this sheet, so it opens over it.
        QCOMPARE(change->parentWidget(), sheet);
        QVERIFY(QTest::qWaitForWindowExposed(change));
        QTest::keyClick(change, Qt::Key_Escape);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(change.isNull());
        QVERIFY(!sheet->form()->activeSheet());

        QTest::mouseClick(sheet->increaseButton(), Qt::LeftButton);
        QVERIFY(qobject_cast<IncreaseCapacitySheet *>(sheet->subSheet()));
        // The form records which sub-sheet is open, here the capacity one.
        QCOMPARE(sheet->form()->activeSheet(), VaultSettingsForm::SubSheet::increaseCapacity);
    }
};

// QTEST_MAIN creates a QApplication, which the widget tests need.
QTEST_MAIN(tst_VaultSettingsSheet)
#include "tst_VaultSettingsSheet.moc"
