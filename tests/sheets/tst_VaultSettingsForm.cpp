/*
 * Tests VaultSettingsForm against a SheetFixture that supplies a vault manager, fake disk images,
 * a fake keychain, a folder chooser, a workspace and the list of application alerts. Each test
 * builds a fixture, takes a vault from it, builds a form on the manager, that vault and the
 * fixture's settings environment, drives the form's setters and actions, then checks the vault
 * record, the registry the fixture reads back, the form's working and message texts, and the
 * alerts. Background work is paused with gates from the fake disk, the keychain or held image
 * copies, so a test can look at the form mid-work. QTRY_ macros then spin the event loop until the
 * work is done.
 */
#include "SheetFixture.h"

#include "sheets/VaultSettingsForm.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>

namespace {
// The error text handed to commandFailed; tests compare alerts against it to show the failing
// tool's text reaches the alert unchanged.
const QString toolFailed = QStringLiteral("The tool failed.");
} // namespace

// Each slot ending in _data feeds rows to the slot of the same name without the suffix, as QtTest
// pairs them by name.
class tst_VaultSettingsForm : public QObject
{
    Q_OBJECT

private slots:
    // The field keeps what was typed; the record gets it trimmed, and keeps
    // its name when only white space is left. Symbol and colour are written
    // at once, each with the name as it stands.
    void commitTrimsTheNameAndWritesTheAppearance()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        VaultSettingsForm form(*f.manager, vault, f.settingsEnvironment());
        // The locked vault from the fixture starts as "Safe" with the symbol "lock".
        QCOMPARE(form.name(), QStringLiteral("Safe"));
        QCOMPARE(form.symbol(), QStringLiteral("lock"));

        // Leading space and tab, trailing no-break space and line feed: all are trimmed on commit,
        // so the trailing line feed is gone before the line-break rule applies and this name is
        // taken.
        form.setName(QStringLiteral(" \tTax Records\u00a0\n"));
        QCOMPARE(vault->record().name, QStringLiteral("Safe")); // typing alone writes nothing
        form.commit();
        QCOMPARE(vault->record().name, QStringLiteral("Tax Records"));
        QCOMPARE(form.name(), QStringLiteral(" \tTax Records\u00a0\n"));
        // The trimmed name is in the stored registry too, not only in the record in memory.
        QCOMPARE(f.storedRegistry()->vaults.first().name, QStringLiteral("Tax Records"));

        form.setName(QStringLiteral("   "));
        form.setColor(VaultColor::teal);
        // Writing the colour does not carry the blank name into the record.
        QCOMPARE(vault->record().name, QStringLiteral("Tax Records"));
        QCOMPARE(vault->record().color, VaultColor::teal);
        form.setSymbol(QStringLiteral("heart.fill"));
        QCOMPARE(vault->record().symbol, QStringLiteral("heart.fill"));
        // One read of the stored registry checks all three fields together.
        const VaultRecord stored = f.storedRegistry()->vaults.first();
        QCOMPARE(stored.name, QStringLiteral("Tax Records"));
        QCOMPARE(stored.color, VaultColor::teal);
        QCOMPARE(stored.symbol, QStringLiteral("heart.fill"));
    }

    // A name that would break its line is not taken: the vault keeps its name.
    void aNameWithALineBreakIsNotTaken_data()
    {
        // Each row has one break character between the two words, none at the ends, so trimming
        // cannot remove it.
        QTest::addColumn<QString>("typed");
        QTest::newRow("line separator") << QStringLiteral("Tax\u2028Records");
        QTest::newRow("paragraph separator") << QStringLiteral("Tax\u2029Records");
        QTest::newRow("line feed") << QStringLiteral("Tax\nRecords");
        QTest::newRow("carriage return") << QStringLiteral("Tax\rRecords");
    }

    void aNameWithALineBreakIsNotTaken()
    {
        QFETCH(QString, typed);
        SheetFixture f;
        const auto vault = f.lockedVault();
        VaultSettingsForm form(*f.manager, vault, f.settingsEnvironment());
        form.setName(typed);
        form.commit();
        QCOMPARE(vault->record().name, QStringLiteral("Safe"));
        // The field still shows the refused text.
        QCOMPARE(form.name(), typed);
    }

    // "Default (…)" follows the application's idle time; choosing it stores
    // useDefault, not the idle time of the moment.
    void theAutoLockChoice()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        VaultSettingsForm form(*f.manager, vault, f.settingsEnvironment());
        // The title is built from the application's idle time, five minutes in the fixture.
        QCOMPARE(form.defaultAutoLockTitle(), QStringLiteral("Default (After 5 minutes)"));
        QSignalSpy changed(&form, &VaultSettingsForm::changed);
        f.manager->updateSettings([](AppSettings &settings) { settings.idleTimeout = IdleTimeout::oneHour; });
        // Changing the application settings through the manager makes the form emit changed, and
        // its title follows: five minutes becomes one hour.
        QVERIFY(!changed.isEmpty());
        QCOMPARE(form.defaultAutoLockTitle(), QStringLiteral("Default (After 1 hour)"));

        form.setAutoLock(AutoLockPreference::custom(IdleTimeout::tenMinutes));
        // setAutoLock writes at once, to the record and the stored registry, with no commit.
        QCOMPARE(vault->record().autoLock, AutoLockPreference::custom(IdleTimeout::tenMinutes));
        QCOMPARE(f.storedRegistry()->vaults.first().autoLock, AutoLockPreference::custom(IdleTimeout::tenMinutes));
        form.setAutoLock(AutoLockPreference::useDefault());
        QCOMPARE(form.autoLock(), AutoLockPreference::useDefault());
        // The stored value is useDefault itself, so a later change of the idle time still applies
        // to this vault.
        QCOMPARE(f.storedRegistry()->vaults.first().autoLock, AutoLockPreference::useDefault());
    }

    // The switch while a reader is there, and also without one while the
    // vault has fingerprint unlock on (so that it can be turned off).
    void theFingerprintSwitch_data()
    {
        QTest::addColumn<bool>("reader");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("hasSwitch");
        // Only a vault with no reader and fingerprint unlock off has no switch.
        QTest::newRow("reader") << true << false << true;
        QTest::newRow("no reader") << false << false << false;
        QTest::newRow("no reader, but on") << false << true << true;
        QTest::newRow("reader, on") << true << true << true;
    }

    void theFingerprintSwitch()
    {
        QFETCH(bool, reader);
        QFETCH(bool, enabled);
        QFETCH(bool, hasSwitch);
        SheetFixture f;
        const auto vault = f.lockedVault();
        // The flag is set before the form exists, so the form reads it at construction.
        f.manager->updateRecord(vault, [enabled](VaultRecord &record) { record.touchIDEnabled = enabled; });
        // The manager read the other answer before; the form asks again.
        f.readFingerprint(!reader);
        f.fingerprint.available = reader;
        // The count of queries before the form is built, to prove the form starts a fresh one.
        const int before = f.fingerprint.asked;
        VaultSettingsForm form(*f.manager, vault, f.settingsEnvironment());
        // The answer comes back asynchronously; the manager's value ends up at what the reader now
        // says.
        QTRY_COMPARE(f.manager->touchIDAvailable(), reader);
        QVERIFY(f.fingerprint.asked > before);
        QCOMPARE(form.hasFingerprintSwitch(), hasSwitch);
        QCOMPARE(form.isFingerprintOn(), enabled);
        // Every query was made away from the main thread.
        QCOMPARE(f.fingerprint.askedOnMainThread.load(), 0);
    }

    // On only opens the fingerprint sheet; off is work of this sheet.
    void turningFingerprintUnlockOnAndOff()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        VaultSettingsForm form(*f.manager, vault, f.settingsEnvironment());
        form.setFingerprintOn(true);
        // Turning on only opens the sub-sheet: the record is unchanged and no work runs.
        QCOMPARE(form.activeSheet(), VaultSettingsForm::SubSheet::enableFingerprint);
        QVERIFY(!vault->record().touchIDEnabled);
        QVERIFY(!form.working());
        form.subSheetClosed();
        // Closing the sub-sheet clears the active sheet.
        QVERIFY(!form.activeSheet());

        f.manager->updateRecord(vault, [](VaultRecord &record) { record.touchIDEnabled = true; });
        // A keychain item stored under the vault's base query, which turning off must delete.
        f.keychain.items.insert(KeychainService::baseQuery(vault->id()), {QString(), {1, 2}});
        // The next keychain delete waits until released, so the form can be seen mid-work.
        const auto hold = f.keychain.holdNextDelete();
        form.setFingerprintOn(false);
        QCOMPARE(form.working(), QStringLiteral("Turning off fingerprint unlock…"));
        // While the form works, every control is disabled.
        QCOMPARE(enabledControls(form.controls()), QStringList());
        hold->release();
        QTRY_VERIFY(!form.working());
        QVERIFY(!vault->record().touchIDEnabled);
        QVERIFY(f.keychain.items.isEmpty());
        QVERIFY(!form.message());
        // Turning off ends quietly: flag cleared, item deleted, no message, no alert.
        QVERIFY(f.alerts.isEmpty());
    }

    void showInFileManager_data()
    {
        QTest::addColumn<VaultState>("state");
        QTest::addColumn<bool>("shown");
        QTest::newRow("locked") << VaultState::locked << true;
        QTest::newRow("unlocked") << VaultState::unlocked << true;
        QTest::newRow("error") << VaultState::error << true;
        // Its image does not have its name yet.
        QTest::newRow("creating") << VaultState::creating << false;
        // An unavailable vault shows no control either.
        QTest::newRow("unavailable") << VaultState::unavailable << false;
    }

    void showInFileManager()
    {
        QFETCH(VaultState, state);
        QFETCH(bool, shown);
        SheetFixture f;
        const auto vault = f.lockedVault();
        vault->moveTo(state);
        VaultSettingsForm form(*f.manager, vault, f.settingsEnvironment());
        QCOMPARE(form.controls().showInFileManager, shown);
        form.showInFileManager();
        // A shown state reveals one list holding the image's URL; otherwise calling the action
        // reveals nothing.
        const QList<QList<QUrl>> expected = shown ? QList<QList<QUrl>>{{QUrl::fromLocalFile(vault->record().imagePath)}}
                                                  : QList<QList<QUrl>>{};
        QCOMPARE(f.workspace.revealed, expected);
        // Revealing never leaves the form working.
        QVERIFY(!form.working());
    }

    // A backup's message goes when the next work starts; a failed move shows
    // in the alert, and no message.
    void theSuccessMessageClearsWhenTheNextWorkStarts()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        VaultSettingsForm form(*f.manager, vault, f.settingsEnvironment());
        const QString backups = f.environment.root() + QStringLiteral("/Backups");
        QVERIFY(QDir().mkpath(backups));
        f.chooser.folder = backups;
        form.backUp();
        QTRY_VERIFY(form.message());
        // The message names the copy, the vault name plus ".asif", set off by isolate marks.
        QCOMPARE(*form.message(), QStringLiteral("Backed up as “\u2068Safe.asif\u2069”."));
        QVERIFY(QFileInfo::exists(backups + QStringLiteral("/Safe.asif")));
        // The chooser was asked once, with the backup's prompt.
        QCOMPARE(f.chooser.prompts, QStringList{QStringLiteral("Back Up Here")});

        f.chooser.folder = f.environment.root() + QStringLiteral("/Elsewhere");
        QVERIFY(QDir().mkpath(*f.chooser.folder));
        f.disk->failNext(QStringLiteral("attachedImage"), VaultError::commandFailed(toolFailed));
        // The move pauses at its first attachedImage call, which then fails with toolFailed.
        const auto gate = f.disk->hold(QStringLiteral("attachedImage"));
        form.move();
        QTRY_VERIFY(form.working());
        QCOMPARE(*form.working(), QStringLiteral("Moving disk image…"));
        // The backup's message is gone as soon as the move is working.
        QVERIFY(!form.message());
        gate->release();
        QTRY_VERIFY(!form.working());
        QVERIFY(!form.message());
        // After the failure the form is idle, shows no message, and the tool's text is the only
        // alert.
        QCOMPARE(f.alerts, QStringList{toolFailed});

        // A cancelled chooser starts nothing.
        f.chooser.folder.reset();
        form.move();
        // Nothing is started, so there is nothing to wait for; settle lets queued events run
        // before the checks.
        VaultFixture::settle();
        QVERIFY(!form.working());
        QCOMPARE(f.chooser.prompts.last(), QStringLiteral("Move Here"));
        // The count stays at the one call from the failed move.
        QCOMPARE(f.disk->count(QStringLiteral("attachedImage")), 1);
    }

    void aMoveSucceeds()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        VaultSettingsForm form(*f.manager, vault, f.settingsEnvironment());
        const QString elsewhere = f.environment.root() + QStringLiteral("/Elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        f.chooser.folder = elsewhere;
        form.move();
        QTRY_VERIFY(form.message());
        QCOMPARE(*form.message(), QStringLiteral("Disk image moved."));
        // The record's folder matches the chosen folder's canonical path, so the stored image path
        // is resolved.
        QCOMPARE(QFileInfo(vault->record().imagePath).absolutePath(), QFileInfo(elsewhere).canonicalFilePath());
        QVERIFY(f.alerts.isEmpty());
    }

    // Failures reach the application alert whether the sheet is still open
    // or has gone while the work ran; success of a removal closes the sheet.
    void workReportsToTheAlert_data()
    {
        QTest::addColumn<QString>("work");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("sheetGone");
        // Each of the four works fails with the sheet open and after it closed; only remove and
        // delete also have a success row.
        for (const char *work : {"move", "back up", "remove", "delete"}) {
            QTest::addRow("%s fails", work) << work << true << false;
            QTest::addRow("%s fails after the sheet closed", work) << work << true << true;
        }
        QTest::newRow("remove succeeds") << "remove" << false << false;
        QTest::newRow("delete succeeds") << "delete" << false << false;
    }

    void workReportsToTheAlert()
    {
        QFETCH(QString, work);
        QFETCH(bool, fails);
        QFETCH(bool, sheetGone);
        SheetFixture f;
        // A backup waits once its copy is written, and is then damaged.
        HeldImageCopies copies;
        // The fixture's own customisation still runs; the added hook blocks on the held copy, then
        // overwrites the copy's start so the backup's check fails.
        f.customize = [base = f.customize, held = copies.hook()](VaultManager::Environment &environment) {
            base(environment);
            environment.imageCopyWritten = [held](const QString &copy) {
                held(copy);
                QFile file(copy);
                if (file.open(QIODevice::ReadWrite))
                    file.write("DAMAGED");
            };
        };
        const bool removing = work == QLatin1String("remove");
        // Removal is tested on an error vault, whose first disk call is detach; the other works
        // start from a locked vault.
        const auto vault = removing ? f.errorVault() : f.lockedVault();
        // Move and backup both get the fixture root from the chooser.
        f.chooser.folder = f.environment.root();
        // Any other work waits at its first disk call, and fails there.
        const QString first = removing ? QStringLiteral("detach") : QStringLiteral("attachedImage");
        std::shared_ptr<FakeDiskImages::Gate> gate;
        // A backup is paused in the copy hook instead of at a disk call.
        if (work != QLatin1String("back up")) {
            if (fails)
                f.disk->failNext(first, VaultError::commandFailed(toolFailed));
            gate = f.disk->hold(first);
        }
        // A QPointer because the form may be deleted while its work is paused.
        QPointer<VaultSettingsForm> form = new VaultSettingsForm(*f.manager, vault, f.settingsEnvironment());
        QSignalSpy finished(form.data(), &VaultSettingsForm::finished);
        if (work == QLatin1String("move"))
            form->move();
        else if (work == QLatin1String("back up"))
            form->backUp();
        else if (removing)
            form->remove();
        else
            form->deleteVault();
        // The form reports working at once, before any disk call.
        QVERIFY(form->working());
        if (gate)
            QTRY_VERIFY(gate->reached());
        else
            QTRY_VERIFY(copies.reached());
        if (sheetGone)
            delete form.data();
        if (gate)
            gate->release();
        copies.release();

        if (fails) {
            QTRY_COMPARE(f.alerts.size(), 1);
            if (work != QLatin1String("back up"))
                QCOMPARE(f.alerts.first(), toolFailed);
            else
                QVERIFY2(!f.alerts.first().isEmpty(), "the backup's failure has a text");
            // On failure the vault stays in the manager's list.
            QCOMPARE(f.manager->vaults(), QList<VaultManager::Vault>{vault});
        } else {
            // A successful removal or deletion takes the vault out of the list without an alert.
            QTRY_VERIFY(f.manager->vaults().isEmpty());
            QVERIFY(f.alerts.isEmpty());
        }
        if (!sheetGone) {
            QTRY_VERIFY(!form->working());
            // finished fires once on success and never on failure.
            QCOMPARE(finished.count(), fails ? 0 : 1);
            QVERIFY(!form->message());
        }
    }

    // The vault unlocked while the question was open: the manager refuses,
    // and the refusal shows in the alert.
    void aRefusalOfTheManagerReachesTheAlert()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        VaultSettingsForm form(*f.manager, vault, f.settingsEnvironment());
        QSignalSpy finished(&form, &VaultSettingsForm::finished);
        // The vault unlocks after the form was built, as if during the question.
        vault->moveTo(VaultState::unlocked);
        form.deleteVault();
        QTRY_VERIFY(!form.working());
        // The refusal arrives as the description of requiresLocked.
        QCOMPARE(f.alerts, QStringList{VaultError(VaultError::Code::requiresLocked).errorDescription()});
        QCOMPARE(finished.count(), 0);
        QCOMPARE(f.manager->vaults().size(), 1);
        // Nothing was deleted: one vault, and its image file still exists.
        QVERIFY(QFileInfo::exists(vault->record().imagePath));
    }

    // The image stays attached when it will not detach: the vault must stay
    // in the list, in the error state, and the sheet open.
    void removingAnErrorVaultDetachesItFirst()
    {
        SheetFixture f;
        const auto vault = f.errorVault();
        QCOMPARE(vault->state(), VaultState::error);
        VaultSettingsForm form(*f.manager, vault, f.settingsEnvironment());
        QSignalSpy finished(&form, &VaultSettingsForm::finished);
        // An error vault offers removal.
        QVERIFY(form.controls().remove);
        // Only the first detach fails, as busy.
        f.disk->failNext(QStringLiteral("detach"), VaultError::busy(QStringLiteral("Disks")));
        form.remove();
        QTRY_VERIFY(!form.working());
        QCOMPARE(f.alerts, QStringList{VaultError::busy(QStringLiteral("Disks")).errorDescription()});
        QCOMPARE(finished.count(), 0);
        QCOMPARE(f.manager->vaults(), QList<VaultManager::Vault>{vault});
        QCOMPARE(vault->state(), VaultState::error);
        // The image is still attached, the vault in the error state.
        QCOMPARE(f.disk->attached.size(), 1);

        // The second attempt detaches and removes, so detach is counted twice in all.
        form.remove();
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(f.manager->vaults().isEmpty());
        QVERIFY(f.disk->attached.isEmpty());
        QCOMPARE(f.disk->count(QStringLiteral("detach")), 2);
    }
};

// Runs on a QCoreApplication without widgets; the moc include is needed because the Q_OBJECT class
// is declared in this file.
QTEST_GUILESS_MAIN(tst_VaultSettingsForm)
#include "tst_VaultSettingsForm.moc"
