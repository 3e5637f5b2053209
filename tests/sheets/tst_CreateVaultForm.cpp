/*
 * Tests the create-vault form against a SheetFixture: its starting values, how name, password,
 * confirmation and capacity decide canCreate and the messages, the gigabyte-to-byte conversion,
 * the creation sequence, failures, fingerprint unlock and the cloud warning. Each test builds its
 * own fixture, whose fake disk images record each call with its operation, arguments and password,
 * and can be scripted with failNext to fail or with hold to wait. The form emits changed on each
 * change of state and finished only after a successful creation. Creation and fingerprint readings
 * run on workers, so the tests wait for outcomes with QTRY rather than checking right after a
 * call.
 */
#include "SheetFixture.h"

#include "sheets/Gigabytes.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>

#include <cmath>
#include <limits>
#include <optional>

// Lets QTest::addColumn and QFETCH carry the preset enum in data rows.
Q_DECLARE_METATYPE(CapacityPreset)

namespace {
// Thirteen characters, above the 8-character minimum that the "7 characters" and "8 characters"
// rows pin down.
const QString valid = QStringLiteral("correct horse");
// These texts are compared exactly against passwordMessage(), so their curly apostrophes must
// match the form's.
const QString tooShort = QStringLiteral("Use at least 8 characters.");
const QString mismatch = QStringLiteral("The passwords don’t match.");
const QString lineBreaks = QStringLiteral("Passwords can’t contain line breaks.");

// Returns a copy of the first recorded call for the operation, or nullopt when the operation never
// ran.
std::optional<FakeDiskImages::Call> callOf(const SheetFixture &f, const QString &operation)
{
    for (const auto &call : f.disk->calls)
        if (call.operation == operation)
            return call;
    return std::nullopt;
}

// Sets only the name and a matching valid pair; location, preset and fingerprint stay as each test
// leaves them.
void fill(CreateVaultForm &form, const QString &name = QStringLiteral("Taxes"))
{
    form.setName(name);
    form.setPassword(valid);
    form.setConfirmation(valid);
}
} // namespace

class tst_CreateVaultForm : public QObject
{
    Q_OBJECT

private slots:
    // A fresh form: the 10 GB preset yields 10,000,000,000 bytes (decimal gigabytes), while the
    // typed size keeps its own starting value of 20.
    void startsFromItsInitialValues()
    {
        SheetFixture f;
        CreateVaultForm form(*f.manager, f.createEnvironment());
        QCOMPARE(form.symbol(), QStringLiteral("lock.shield"));
        QCOMPARE(form.color(), VaultColor::blue);
        QCOMPARE(form.preset(), CapacityPreset::gb10);
        QCOMPARE(form.customGigabytes(), 20.0);
        QCOMPARE(form.capacityBytes(), 10'000'000'000LL);
        QCOMPARE(form.location(), f.environment.home() + QStringLiteral("/Vaults"));
        QVERIFY(!form.enableFingerprint());
        QVERIFY(!form.canCreate());
        QVERIFY(!form.errorMessage());
        QVERIFY(!QFileInfo::exists(form.location())); // made only when a vault is
    }

    // The form reads the stored default folder when it is built, so the settings change must come
    // before construction.
    void theDefaultLocationComesFromTheSettings()
    {
        SheetFixture f;
        AppSettings settings = f.manager->settings();
        settings.defaultLocationPath = f.environment.root() + QStringLiteral("/Elsewhere");
        f.manager->setSettings(settings);
        CreateVaultForm form(*f.manager, f.createEnvironment());
        QCOMPARE(form.location(), f.environment.root() + QStringLiteral("/Elsewhere"));
    }

    // One row per rule; canCreate, the password message and the size warning are checked together,
    // so each row also shows which message wins.
    void canCreateAndThePasswordMessage_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<CapacityPreset>("preset");
        QTest::addColumn<double>("custom");
        QTest::addColumn<bool>("canCreate");
        QTest::addColumn<QString>("message"); // empty: none
        QTest::addColumn<bool>("sizeWarning");

        const auto gb10 = CapacityPreset::gb10;
        const auto custom = CapacityPreset::custom;
        QTest::newRow("valid") << "Taxes" << valid << valid << gb10 << 20.0 << true << "" << false;
        QTest::newRow("spaces-only name") << "   " << valid << valid << gb10 << 20.0 << false << "" << false;
        // Tabs and a no-break space count as blank, just as spaces do.
        QTest::newRow("tabs and a no-break space") << "\t\u00a0\t" << valid << valid << gb10 << 20.0 << false << "" << false;
        // Surrounding spaces are ignored for the check, though the request still carries them (see
        // the last check below).
        QTest::newRow("surrounding spaces") << "  Taxes  " << valid << valid << gb10 << 20.0 << true << "" << false;
        // Line breaks are not trimmed here: vault creation refuses the name.
        QTest::newRow("a line break as name") << "\n" << valid << valid << gb10 << 20.0 << true << "" << false;
        // Nothing typed yet gives no message, only a disabled create.
        QTest::newRow("empty password") << "Taxes" << "" << "" << gb10 << 20.0 << false << "" << false;
        QTest::newRow("7 characters") << "Taxes" << "abcdefg" << "abcdefg" << gb10 << 20.0 << false << tooShort << false;
        QTest::newRow("8 characters") << "Taxes" << "abcdefgh" << "abcdefgh" << gb10 << 20.0 << true << "" << false;
        QTest::newRow("empty confirmation") << "Taxes" << valid << "" << gb10 << 20.0 << false << "" << false;
        QTest::newRow("mismatch") << "Taxes" << valid << "correct horsE" << gb10 << 20.0 << false << mismatch << false;
        // "abc" and "abd" are both short and differ; tooShort is expected, so length is checked
        // before equality.
        QTest::newRow("short before mismatch") << "Taxes" << "abc" << "abd" << gb10 << 20.0 << false << tooShort << false;
        QTest::newRow("line break") << "Taxes" << "abcdefgh\n" << "abcdefgh\n" << gb10 << 20.0 << false << lineBreaks << false;
        QTest::newRow("0.1 GB") << "Taxes" << valid << valid << custom << 0.1 << true << "" << false;
        // A typed size counts to a tenth of a gigabyte, as the field shows it.
        QTest::newRow("0.09 GB is 0.1 GB") << "Taxes" << valid << valid << custom << 0.09 << true << "" << false;
        // 0.04 GB rounds to 0 bytes (see the conversion rows), which is below any usable size.
        QTest::newRow("0.04 GB") << "Taxes" << valid << valid << custom << 0.04 << false << "" << true;
        QTest::newRow("0 GB") << "Taxes" << valid << valid << custom << 0.0 << false << "" << true;
        QTest::newRow("negative") << "Taxes" << valid << valid << custom << -5.0 << false << "" << true;
        QTest::newRow("not a number") << "Taxes" << valid << valid << custom << std::nan("") << false << "" << true;
        // 1e10 GB is 1e19 bytes, beyond the qint64 top of about 9.22e18, so there is no byte
        // count.
        QTest::newRow("beyond 64 bits") << "Taxes" << valid << valid << custom << 1e10 << false << "" << true;
        // The typed size only matters under the custom preset.
        QTest::newRow("a preset ignores the typed size") << "Taxes" << valid << valid << gb10 << 0.0 << true << "" << false;
    }

    void canCreateAndThePasswordMessage()
    {
        QFETCH(QString, name);
        QFETCH(QString, password);
        QFETCH(QString, confirmation);
        QFETCH(CapacityPreset, preset);
        QFETCH(double, custom);
        QFETCH(bool, canCreate);
        QFETCH(QString, message);
        QFETCH(bool, sizeWarning);
        SheetFixture f;
        CreateVaultForm form(*f.manager, f.createEnvironment());
        form.setName(name);
        form.setPassword(password);
        form.setConfirmation(confirmation);
        form.setPreset(preset);
        form.setCustomGigabytes(custom);
        QCOMPARE(form.canCreate(), canCreate);
        // value_or(QString()) turns "no message" into the empty string that the rows use for none.
        QCOMPARE(form.passwordMessage().value_or(QString()), message);
        QCOMPARE(form.isCapacityTooSmall(), sizeWarning);
        // The name goes out as typed.
        QCOMPARE(form.request().name, name);
    }

    void gigabytesToBytes_data()
    {
        QTest::addColumn<double>("gigabytes");
        QTest::addColumn<qint64>("bytes"); // -1: no byte count
        // 4.1 × 1e9 in floating point can land just under 4,100,000,000; the conversion must still
        // give the exact count.
        QTest::newRow("4.1 is not 4,099,999,999") << 4.1 << qint64(4'100'000'000);
        QTest::newRow("0.1") << 0.1 << qint64(100'000'000);
        QTest::newRow("20") << 20.0 << qint64(20'000'000'000);
        // 1.15 is taken to the tenth as 1.2, giving 1,200,000,000.
        QTest::newRow("1.15 rounds up") << 1.15 << qint64(1'200'000'000);
        QTest::newRow("0.04 rounds to nothing") << 0.04 << qint64(0);
        // The expected count is the largest multiple of a tenth gigabyte (100,000,000 bytes) that
        // fits in qint64, whose top is 9,223,372,036,854,775,807.
        QTest::newRow("the largest") << Gigabytes::maximum << qint64(9'223'372'036'800'000'000);
        // One tenth more no longer fits, so toBytes gives nothing and value_or reports -1.
        QTest::newRow("a tenth beyond") << Gigabytes::maximum + 0.1 << qint64(-1);
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << qint64(-1);
        QTest::newRow("not a number") << std::nan("") << qint64(-1);
    }

    void gigabytesToBytes()
    {
        QFETCH(double, gigabytes);
        QFETCH(qint64, bytes);
        QCOMPARE(Gigabytes::toBytes(gigabytes).value_or(-1), bytes);
    }

    void createSelectsClosesAndThenUnlocks()
    {
        SheetFixture f;
        CreateVaultForm form(*f.manager, f.createEnvironment());
        const QString folder = f.environment.root() + QStringLiteral("/new/nested/Vaults");
        form.setLocation(folder);
        // Spaces around the name; the events below show the vault selected as "Taxes".
        fill(form, QStringLiteral("  Taxes "));
        form.setPreset(CapacityPreset::custom);
        form.setCustomGigabytes(4.1);
        // Records the vault's state at the moment finished fires, to show how far the unlock had
        // got by then.
        connect(&form, &CreateVaultForm::finished, &form, [&] {
            const auto vault = f.manager->vaults().value(0);
            f.events << QStringLiteral("finished, vault %1").arg(vault ? VaultStates::rawValue(vault->state()) : QString());
        });

        // The form as its first change shows it: workers that finish at once
        // can end the creation before create() returns.
        struct Shown {
            bool creating, passwordEmpty, confirmationEmpty, canCreate;
        };
        std::optional<Shown> first;
        // Captures only the first changed signal, which comes before any worker result.
        connect(&form, &CreateVaultForm::changed, &form, [&] {
            if (!first)
                first = Shown{form.isCreating(), form.password().isEmpty(), form.confirmation().isEmpty(), form.canCreate()};
        });
        form.create();
        // The password has left the fields before anything ran.
        QVERIFY(first);
        QVERIFY(first->creating);
        QVERIFY(first->passwordEmpty);
        QVERIFY(first->confirmationEmpty);
        QVERIFY(!first->canCreate);
        QVERIFY(form.password().isEmpty());
        // Creation ends on a worker, so the test waits for the form to leave the creating state.
        QTRY_VERIFY(!form.isCreating());

        QCOMPARE(f.manager->vaults().size(), 1);
        const auto vault = f.vault();
        // Selection comes before finished, and at finished the vault is still locked; the unlock
        // completes afterwards.
        QCOMPARE(f.events, QStringList({QStringLiteral("select Taxes"), QStringLiteral("finished, vault locked")}));
        QTRY_COMPARE(vault->state(), VaultState::unlocked);
        // Each missing level of new/nested/Vaults was created.
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(QFileInfo(vault->record().imagePath).dir().absolutePath(), folder);
        QCOMPARE(vault->record().capacityBytes, 4'100'000'000LL);
        const auto created = callOf(f, QStringLiteral("create"));
        QVERIFY(created);
        // The second argument is the capacity in bytes as decimal text: 4.1 GB becomes
        // "4100000000".
        QCOMPARE(created->arguments.at(1), QStringLiteral("4100000000"));
        // The same password created and unlocked it, and was wiped after.
        const auto attach = callOf(f, QStringLiteral("attach"));
        QVERIFY(attach);
        QCOMPARE(created->password, valid.toUtf8());
        QCOMPARE(attach->password, valid.toUtf8());
        QVERIFY(isWiped(attach->holder));
        QVERIFY(!form.errorMessage());
        QVERIFY(f.alerts.isEmpty());
    }

    void aFailureKeepsTheChoicesAndEmptiesThePasswords_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("message");
        QTest::newRow("image exists") << "exists" << VaultError(VaultError::Code::imageAlreadyExists).errorDescription();
        QTest::newRow("disk image fails") << "disk" << QStringLiteral("The tool failed.");
        // No fixed text: the check below looks for the system's "Not a directory" in the message.
        QTest::newRow("folder cannot be made") << "folder" << QString();
    }

    void aFailureKeepsTheChoicesAndEmptiesThePasswords()
    {
        QFETCH(QString, cause);
        QFETCH(QString, message);
        SheetFixture f;
        CreateVaultForm form(*f.manager, f.createEnvironment());
        QString folder = f.imagesDirectory();
        if (cause == QLatin1String("exists")) {
            // An existing file at the image path makes creation refuse with imageAlreadyExists.
            QFile image(f.imagePath(QStringLiteral("Taxes")));
            QVERIFY(image.open(QIODevice::WriteOnly));
        } else if (cause == QLatin1String("disk")) {
            // Only the next create call fails, so the retry at the end goes through.
            f.disk->failNext(QStringLiteral("create"), VaultError::commandFailed(message));
        } else {
            // A file where a parent folder should be.
            QFile file(f.environment.root() + QStringLiteral("/plain"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // A folder under a plain file cannot be made.
            folder = file.fileName() + QStringLiteral("/Vaults");
        }
        form.setLocation(folder);
        fill(form);
        form.setSymbol(QStringLiteral("heart.fill"));
        form.setColor(VaultColor::teal);
        form.setPreset(CapacityPreset::custom);
        form.setCustomGigabytes(7.5);
        form.setEnableFingerprint(true);
        // Counts finished emissions, which must stay at zero through the failure.
        QSignalSpy finished(&form, &CreateVaultForm::finished);

        form.create();
        QTRY_VERIFY(!form.isCreating());

        QVERIFY(form.errorMessage());
        if (!message.isEmpty())
            QCOMPARE(*form.errorMessage(), message);
        else
            QVERIFY2(form.errorMessage()->contains(QStringLiteral("Not a directory")), qPrintable(*form.errorMessage()));
        // Every choice survives the failure; only the two password fields are emptied.
        QCOMPARE(form.name(), QStringLiteral("Taxes"));
        QCOMPARE(form.symbol(), QStringLiteral("heart.fill"));
        QCOMPARE(form.color(), VaultColor::teal);
        QCOMPARE(form.preset(), CapacityPreset::custom);
        QCOMPARE(form.customGigabytes(), 7.5);
        QCOMPARE(form.location(), folder);
        QVERIFY(form.enableFingerprint());
        QVERIFY(form.password().isEmpty());
        QVERIFY(form.confirmation().isEmpty());
        QVERIFY(!form.canCreate());
        QCOMPARE(finished.count(), 0);
        QVERIFY(f.events.isEmpty());
        QVERIFY(f.manager->vaults().isEmpty());
        if (cause == QLatin1String("disk"))
            QVERIFY(isWiped(callOf(f, QStringLiteral("create"))->holder));

        // Typed again (the cause gone), it can try again; the next attempt
        // clears the callout.
        QFile::remove(f.imagePath(QStringLiteral("Taxes")));
        form.setLocation(f.imagesDirectory());
        fill(form);
        QVERIFY(form.canCreate());
        // Holding create keeps the attempt running, so the cleared callout is seen at its start
        // rather than after it succeeds.
        const auto gate = f.disk->hold(QStringLiteral("create"));
        form.create();
        QVERIFY(!form.errorMessage());
        gate->release();
        QTRY_VERIFY(!form.isCreating());
        QCOMPARE(finished.count(), 1);
    }

    // The unlock after a creation clears the vault's lastError: a password
    // that could not be kept for fingerprint unlock reaches the alert.
    void aFingerprintStoringFailureReachesTheAlert()
    {
        SheetFixture f;
        // Makes the next keychain add fail with the reason that the alert must carry.
        f.keychain.failNextAdd = KeychainResult{KeychainStatus::keyringFailure, QStringLiteral("The keyring is full."), {}};
        CreateVaultForm form(*f.manager, f.createEnvironment());
        // The reader's availability arrives later; until it does, the fingerprint request would
        // not count.
        QTRY_VERIFY(form.isFingerprintAvailable());
        form.setLocation(f.imagesDirectory());
        fill(form);
        form.setEnableFingerprint(true);
        connect(&form, &CreateVaultForm::finished, &form, [&] { f.events << QStringLiteral("finished"); });

        form.create();
        QTRY_VERIFY(!form.isCreating());
        const auto vault = f.vault();
        QTRY_COMPARE(vault->state(), VaultState::unlocked);
        QVERIFY(!vault->lastError());
        QVERIFY(!vault->record().touchIDEnabled);
        // The alert comes after finished, from the unlock that follows creation.
        QCOMPARE(f.events, QStringList({QStringLiteral("select Taxes"), QStringLiteral("finished"), QStringLiteral("alert")}));
        QCOMPARE(f.alerts.size(), 1);
        QVERIFY2(f.alerts.first().contains(QStringLiteral("The keyring is full.")), qPrintable(f.alerts.first()));
        QVERIFY(!form.errorMessage());
    }

    void fingerprintUnlockIsAskedForOnlyWithAReader_data()
    {
        QTest::addColumn<bool>("availableAtOpen");
        QTest::addColumn<bool>("goneBeforeSubmit");
        QTest::addColumn<bool>("requested");
        QTest::newRow("reader") << true << false << true;
        QTest::newRow("reader gone before submit") << true << true << false;
        QTest::newRow("no reader") << false << false << false;
    }

    void fingerprintUnlockIsAskedForOnlyWithAReader()
    {
        QFETCH(bool, availableAtOpen);
        QFETCH(bool, goneBeforeSubmit);
        QFETCH(bool, requested);
        SheetFixture f;
        // The manager read the other answer before: what the form shows is
        // the reading it asked for itself.
        f.readFingerprint(!availableAtOpen);
        f.fingerprint.available = availableAtOpen;
        CreateVaultForm form(*f.manager, f.createEnvironment());
        QTRY_COMPARE(form.isFingerprintAvailable(), availableAtOpen);
        form.setLocation(f.imagesDirectory());
        fill(form);
        form.setEnableFingerprint(true);
        if (goneBeforeSubmit) {
            // As when the application becomes active again.
            QSignalSpy changed(&form, &CreateVaultForm::changed);
            f.fingerprint.available = false;
            f.manager->refreshTouchIDAvailability();
            QTRY_VERIFY(!form.isFingerprintAvailable());
            QVERIFY(!changed.isEmpty());
        }
        // The request follows the reader as it stands at submit time, not only the switch the user
        // turned on.
        QCOMPARE(form.request().enableTouchID, requested);

        form.create();
        QTRY_VERIFY(!form.isCreating());
        QCOMPARE(f.vault()->record().touchIDEnabled, requested);
        // A stored keychain item is expected only when fingerprint unlock was requested.
        QCOMPARE(f.keychain.items.size(), requested ? 1 : 0);
        QVERIFY(f.alerts.isEmpty());
    }

    // Each sheet asks the manager for one reading of the reader, which runs
    // on a worker; typing and creating ask for none.
    void theReaderIsAskedOncePerSheetOffTheMainThread()
    {
        SheetFixture f;
        f.readFingerprint(true);
        // The count already includes the fixture's own reading from readFingerprint.
        const int before = f.fingerprint.asked;
        {
            CreateVaultForm form(*f.manager, f.createEnvironment());
            QTRY_COMPARE(f.fingerprint.asked.load(), before + 1);
            form.setLocation(f.imagesDirectory());
            fill(form);
            form.setEnableFingerprint(false);
            form.create();
            QTRY_VERIFY(!form.isCreating());
            QTRY_COMPARE(f.vault()->state(), VaultState::unlocked);
            // Lets any pending reading finish, so a late one from creating would be counted by the
            // next check.
            SheetFixture::settleReadings();
        }
        // The form is gone; creating and typing added no reading.
        QCOMPARE(f.fingerprint.asked.load(), before + 1);
        CreateVaultForm second(*f.manager, f.createEnvironment());
        QTRY_COMPARE(f.fingerprint.asked.load(), before + 2);
        SheetFixture::settleReadings();
        QCOMPARE(f.fingerprint.asked.load(), before + 2);
        // No reading ran on the main thread, across both forms.
        QCOMPARE(f.fingerprint.askedOnMainThread.load(), 0);
    }

    void aCloudFolderOnlyWarns()
    {
        SheetFixture f;
        CreateVaultForm form(*f.manager, f.createEnvironment());
        fill(form);
        // QTRY gives the cloud check time to settle after each location change.
        QTRY_VERIFY(!form.isCloudLocation());
        // The fixture's environment treats root/cloud as a cloud folder.
        form.setLocation(f.environment.root() + QStringLiteral("/cloud"));
        QTRY_VERIFY(form.isCloudLocation());
        QVERIFY(form.canCreate());
        form.setLocation(f.imagesDirectory());
        QTRY_VERIFY(!form.isCloudLocation());
    }
};

// The form is tested without widgets, so no GUI application is needed.
QTEST_GUILESS_MAIN(tst_CreateVaultForm)
#include "tst_CreateVaultForm.moc"
