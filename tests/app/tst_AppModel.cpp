/*
 * Checks the application model over the AppFixture fakes: what start loads, selects and starts;
 * the alerts for an unreadable registry, a repaired vault, a failed save and lock-all failures;
 * opening an existing image through the scripted panels; change signals; and the text ErrorText
 * gives each kind of failure. Each test builds the model with make() or started() and drives it
 * with awaitTask, QTRY_ macros or VaultFixture::settle, so that coroutines and queued work finish
 * before anything is checked. The fixture's destructor resets the model before the manager, then
 * releases the fake disk.
 */
#include "AppFixture.h"

#include "app/ErrorText.h"
#include "model/SystemError.h"

#include <QException>
#include <QSignalSpy>
#include <QtConcurrent>

#include <stdexcept>

// Each slot builds its own AppFixture, so no vault, panel answer or alert carries over from one
// test to the next.
class tst_AppModel : public QObject
{
    Q_OBJECT

private slots:
    void startLoadsSelectsTheFirstVaultAndStartsTheMonitors()
    {
        AppFixture f;
        AppModel &model = f.make({f.vaults.record(QStringLiteral("First")), f.vaults.record(QStringLiteral("Second"))});
        // make() alone neither loads the registry nor starts the auto-lock; start() does both.
        QVERIFY(!f.manager->isLoaded());
        QVERIFY(!model.autoLock()->isStarted());

        awaitTask(model.start());

        QVERIFY(f.manager->isLoaded());
        // With no selection yet, start picks the first loaded vault, here First at index 0.
        QCOMPARE(model.selectedVaultID(), f.vault(0)->id());
        QCOMPARE(model.selectedVault(), f.vault(0));
        // The monitor comes from the environment's factory, which the fixture counts, so one start
        // makes exactly one.
        QCOMPARE(f.monitorsMade, 1);
        QVERIFY(f.manager->diskMonitor());
        QVERIFY(model.autoLock()->isStarted());
        QVERIFY(!model.alertMessage());

        // A second start changes nothing.
        awaitTask(model.start());
        QCOMPARE(f.monitorsMade, 1);
    }

    void startKeepsAnExistingSelectionAndLeavesAnEmptyListUnselected()
    {
        {
            AppFixture f;
            AppModel &model = f.make({f.vaults.record(QStringLiteral("First"))});
            // A fresh random id matches no vault, so start keeps it as the selection even though
            // selectedVault() is null.
            const QUuid chosen = QUuid::createUuid();
            model.setSelectedVaultID(chosen);
            awaitTask(model.start());
            QCOMPARE(model.selectedVaultID(), chosen);
            QVERIFY(!model.selectedVault());
        }
        {
            AppFixture f;
            // started() with no records writes an empty registry, so there is nothing for start to
            // select.
            AppModel &model = f.started();
            QCOMPARE(model.selectedVaultID(), std::nullopt);
        }
    }

    void anUnreadableRegistryIsNamedInTheAlert()
    {
        AppFixture f;
        f.vaults.writeRegistry({f.vaults.record(QStringLiteral("Kept"))});
        {
            QFile registry(f.vaults.repository().registryPath());
            QVERIFY(registry.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Text that is not JSON over the valid registry makes loading fail on the file.
            registry.write("{ not json");
        }
        // writeRegistry false keeps the broken file; otherwise make would write a fresh registry
        // over it.
        AppModel &model = f.make({}, false);
        QSignalSpy alerts(&model, &AppModel::alertMessageChanged);
        awaitTask(model.start());

        QVERIFY(f.manager->vaults().isEmpty());
        // Exactly one file is set aside, and its file name, not its full path, must appear in the
        // alert.
        QCOMPARE(f.manager->setAsideFiles().size(), 1);
        const QString kept = QFileInfo(f.manager->setAsideFiles().constFirst()).fileName();
        QVERIFY(model.alertMessage());
        QVERIFY2(model.alertMessage()->contains(kept), qPrintable(*model.alertMessage()));
        QVERIFY(model.alertMessage()->contains(QStringLiteral("list of vaults")));
        // One alertMessageChanged signal: start sets the alert once.
        QCOMPARE(alerts.count(), 1);
    }

    // A vault whose unlock repaired its volume is named in the alert once,
    // in plain words, with where recovered items went when there are any;
    // an alert already showing keeps its text above it.
    void aRepairedVaultIsToldOnce_data()
    {
        // The expected texts wrap the vault name in Unicode isolation marks (U+2068 and U+2069)
        // inside curly quotes.
        QTest::addColumn<bool>("recovered");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing recovered")
            << false
            << QStringLiteral("“\u2068Diary\u2069” wasn’t closed properly the last time it was used, and has been repaired. Files that were "
                              "being saved at that moment may be missing.");
        QTest::newRow("items recovered")
            << true
            << QStringLiteral("“\u2068Diary\u2069” wasn’t closed properly the last time it was used, and has been repaired. Items the "
                              "repair recovered are in the folder “lost+found” in the vault.");
    }

    void aRepairedVaultIsToldOnce()
    {
        QFETCH(bool, recovered);
        QFETCH(QString, text);
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Diary")), f.vaults.record(QStringLiteral("Notes"))});
        const QString store = FakeDiskImages::volumeStore(f.vault()->record().imagePath);
        // An empty lost+found gives the first text; only with the #12 item in it does the text
        // point to recovered items.
        QVERIFY(QDir().mkpath(store + QStringLiteral("/lost+found")));
        if (recovered) {
            QFile item(store + QStringLiteral("/lost+found/#12"));
            QVERIFY(item.open(QIODevice::WriteOnly));
        }
        // The fake disk reports this image as repaired on its next unlock; it is marked again
        // before the last unlock.
        f.vaults.disk->repairing.insert(f.vault()->record().imagePath);
        QSignalSpy alerts(&model, &AppModel::alertMessageChanged);

        f.unlock(f.vault());
        QCOMPARE(model.alertMessage(), text);
        QCOMPARE(alerts.count(), 1);

        // Another vault unlocks cleanly: nothing more to tell.
        f.unlock(f.vault(1));
        // Still one signal: unlocking the second vault, which was not repaired, sets no alert.
        QCOMPARE(alerts.count(), 1);
        // Read and closed; the next unlock of the repaired vault is silent.
        model.setAlertMessage(std::nullopt);
        // QVERIFY requires the lock to succeed, so the next unlock starts from a locked vault.
        QVERIFY(awaitTask(f.manager->lock(f.vault())));
        f.unlock(f.vault());
        QCOMPARE(model.alertMessage(), std::nullopt);

        // Repaired while another alert is open: both texts stay.
        QVERIFY(awaitTask(f.manager->lock(f.vault())));
        f.vaults.disk->repairing.insert(f.vault()->record().imagePath);
        model.setAlertMessage(QStringLiteral("Something else."));
        f.unlock(f.vault());
        // The repair text follows the open text after a blank line instead of replacing it.
        QCOMPARE(model.alertMessage(), QStringLiteral("Something else.\n\n") + text);
    }

    void aFailedSaveIsShown()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        // The registry's place is taken by a folder: it cannot be written.
        const QString registry = f.vaults.repository().registryPath();
        // Removing the file and making a folder at its path makes every later write of the
        // registry fail.
        QVERIFY(QFile::remove(registry));
        QVERIFY(QDir().mkpath(registry));

        // The rename triggers a save that is not awaited, so QTRY_VERIFY polls until the manager
        // records its error.
        f.manager->updateRecord(f.vault(), [](VaultRecord &record) { record.name = QStringLiteral("Renamed"); });

        QTRY_VERIFY(!f.manager->saveError().isEmpty());
        // The alert shows the manager's save error text unchanged.
        QCOMPARE(model.alertMessage(), f.manager->saveError());
    }

    void openExistingVault()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("First"))});
        const QUuid first = f.vault(0)->id();

        // Cancelled: nothing happens.
        model.openExistingVault();
        // vaultImage is unset, so the panel answers nullopt, which is a cancel; asks counts the
        // one panel shown.
        QTRY_COMPARE(f.panels.asks, 1);
        // settle lets any work that follows the cancel run before checking that nothing was added.
        VaultFixture::settle();
        QCOMPARE(f.manager->vaults().size(), 1);
        QCOMPARE(model.selectedVaultID(), first);

        // Chosen: added and selected.
        const QString image = f.vaults.record(QStringLiteral("Second")).imagePath;
        // Second is not in the registry, so opening its image adds it as the vault at index 1.
        f.panels.vaultImage = image;
        model.openExistingVault();
        QTRY_COMPARE(f.manager->vaults().size(), 2);
        QTRY_COMPARE(model.selectedVaultID(), f.vault(1)->id());
        QVERIFY(!model.alertMessage());

        // The same image again: the engine's message, and the selection stays.
        model.setSelectedVaultID(first);
        // The image of Second again: the manager refuses it as already registered.
        model.openExistingVault();
        QTRY_VERIFY(model.alertMessage());
        QCOMPARE(*model.alertMessage(), VaultError(VaultError::Code::alreadyRegistered).errorDescription());
        QCOMPARE(model.selectedVaultID(), first);
        QCOMPARE(f.manager->vaults().size(), 2);
    }

    void aTaskOutlivingTheModelTouchesNothing()
    {
        AppFixture f;
        AppModel &model = f.started();
        // The fake disk pauses the open at its encryptionInfo step until release; reached() shows
        // the task got there.
        const auto gate = f.vaults.disk->hold(QStringLiteral("encryptionInfo"));
        f.panels.vaultImage = f.vaults.record(QStringLiteral("Late")).imagePath;
        model.openExistingVault();
        QTRY_VERIFY(gate->reached());

        // Only the model goes; the manager stays, so the resumed task can still add the vault.
        f.model.reset();
        gate->release();
        // The task resumes, adds the vault and finds no model to select it in.
        QTRY_COMPARE(f.manager->vaults().size(), 1);
        // settle lets the rest of the task run; the test passes if it touches nothing of the
        // destroyed model.
        VaultFixture::settle();
    }

    void lockAllJoinsTheFailuresWithABlankLine()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Photos")), f.vaults.record(QStringLiteral("Taxes")),
                                     f.vaults.record(QStringLiteral("Clean"))});
        for (const auto &vault : f.manager->vaults())
            f.unlock(vault);
        // Only two failures are queued, so the third detach succeeds; the test expects that one to
        // be Clean's, at index 2.
        f.vaults.disk->failNext(QStringLiteral("detach"), VaultError::busy(QStringLiteral("Preview")));
        f.vaults.disk->failNext(QStringLiteral("detach"), VaultError::busy());

        awaitTask(model.lockAll());

        QCOMPARE(f.vault(2)->state(), VaultState::locked);
        // The two descriptions in the order the failures were queued, joined by an empty line.
        const QString expected = VaultError::busy(QStringLiteral("Preview")).errorDescription() + QStringLiteral("\n\n")
            + VaultError::busy().errorDescription();
        QCOMPARE(model.alertMessage(), expected);
    }

    void lockAllNamesAVaultThatNeverSettled()
    {
        // Fault: a vault that lock all left unsettled has no error, and the
        // alert was empty. It gets a line of its own.
        const QString name = QStringLiteral("Slow");
        // lockAllFailureText is static and takes the vaults that did not lock; one with no last
        // error still gets a line with its name.
        const QString text = AppModel::lockAllFailureText(
            {std::make_shared<VaultController>(VaultFixture().record(name, false))});
        QCOMPARE(text, QStringLiteral("“\u2068Slow\u2069” is still busy."));
    }

    void lockAllWithNothingUnlockedShowsNothing()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Locked"))});
        QSignalSpy alerts(&model, &AppModel::alertMessageChanged);
        // With nothing unlocked nothing fails, so lockAll sets no alert and emits no signal.
        awaitTask(model.lockAll());
        QCOMPARE(alerts.count(), 0);
        QVERIFY(!model.alertMessage());
    }

    void observedValuesNotifyOnlyOnChange()
    {
        AppFixture f;
        AppModel &model = f.make();
        QSignalSpy alerts(&model, &AppModel::alertMessageChanged);
        model.setAlertMessage(QStringLiteral("Twice"));
        // The same text set twice emits only once.
        model.setAlertMessage(QStringLiteral("Twice"));
        QCOMPARE(alerts.count(), 1);
        model.setAlertMessage(QString());
        QCOMPARE(alerts.count(), 2); // an empty text is a text

        QSignalSpy targets(&model, &AppModel::vaultSettingsTargetChanged);
        // Unlike the alert, the settings target emits on every set, even of the same nullptr: two
        // sets, two signals.
        model.setVaultSettingsTarget(nullptr);
        model.setVaultSettingsTarget(nullptr);
        QCOMPARE(targets.count(), 2);
    }

    void derivedValuesFollowTheVaults()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One")), f.vaults.record(QStringLiteral("Two"))});
        // hasUnlockedVaults follows the vaults' states and emits each time it flips.
        QSignalSpy unlocked(&model, &AppModel::hasUnlockedVaultsChanged);
        QVERIFY(!model.hasUnlockedVaults());

        f.unlock(f.vault(1));
        QVERIFY(model.hasUnlockedVaults());
        QCOMPARE(unlocked.count(), 1);
        // The lock's result is not checked; the state and the second signal show that the vault
        // locked.
        awaitTask(f.manager->lock(f.vault(1)));
        QVERIFY(!model.hasUnlockedVaults());
        QCOMPARE(unlocked.count(), 2);

        // The selected vault goes; its id stays.
        const QUuid selected = f.vault(0)->id();
        QCOMPARE(model.selectedVaultID(), selected);
        QSignalSpy selection(&model, &AppModel::selectedVaultChanged);
        f.manager->removeVault(selected);
        // At least once, since the removal may change the selection more than one way; only the
        // count being nonzero matters.
        QVERIFY(selection.count() >= 1);
        QVERIFY(!model.selectedVault());
        QCOMPARE(model.selectedVaultID(), selected);
    }

    void fingerprintAvailabilityIsKeptWithoutAskingOnTheMainThread()
    {
        AppFixture f;
        // The scripted biometry answers that Touch ID is available.
        f.vaults.biometry.answer = {true, Biometry::Kind::touchID, std::nullopt};
        AppModel &model = f.make();
        // Before start nothing has been asked, so availability reads false.
        QVERIFY(!model.touchIDAvailable());
        awaitTask(model.start());
        // The answer arrives after start returns, so QTRY_VERIFY polls for it.
        QTRY_VERIFY(model.touchIDAvailable());
    }

    void everyFailureHasAText_data()
    {
        // Each row pairs a failure with the text ErrorText::of must give for it.
        QTest::addColumn<std::exception_ptr>("failure");
        QTest::addColumn<QString>("text");
        const QString generic = ErrorText::generic();
        QTest::newRow("vault error") << std::make_exception_ptr(VaultError(VaultError::Code::incorrectPassword))
                                     << VaultError(VaultError::Code::incorrectPassword).errorDescription();
        QTest::newRow("empty command failure") << std::make_exception_ptr(VaultError::commandFailed(QString()))
                                               << VaultError::commandFailed(QString()).errorDescription();
        QTest::newRow("system error") << std::make_exception_ptr(SystemError(ENOSPC))
                                      << SystemError(ENOSPC).description();
        QTest::newRow("own text") << std::make_exception_ptr(std::runtime_error("disk on fire"))
                                  << QStringLiteral("disk on fire");
        // An empty what() falls back to the generic text, as do a thrown int and a null
        // exception_ptr.
        QTest::newRow("no text") << std::make_exception_ptr(std::runtime_error("")) << generic;
        QTest::newRow("not an exception") << std::make_exception_ptr(42) << generic;
        // A QUnhandledException, as a QtConcurrent future raises for a task's exception, gives its
        // inner exception's text.
        QTest::newRow("through a future") << std::make_exception_ptr(QUnhandledException(
            std::make_exception_ptr(std::runtime_error("inner")))) << QStringLiteral("inner");
        QTest::newRow("nothing") << std::exception_ptr() << generic;
    }

    void everyFailureHasAText()
    {
        QFETCH(std::exception_ptr, failure);
        QFETCH(QString, text);
        QCOMPARE(ErrorText::of(failure), text);
        // Every row must give text that is not blank, so the generic text itself cannot be blank.
        QVERIFY(!ErrorText::of(failure).trimmed().isEmpty());
    }
};

// QTEST_MAIN supplies main, which runs each private slot, once for each row of its _data slot.
QTEST_MAIN(tst_AppModel)
#include "tst_AppModel.moc"
