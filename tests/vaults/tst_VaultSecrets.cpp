/*
 * Tests the vault manager's operations that touch a vault's password or disk image: password
 * change, Touch ID on and off, capacity increase, removal and deletion. They run against a fixture
 * whose disk tool, keychain and biometry are scripted fakes. Each test builds one locked vault
 * with lockedVault, sets a fake to fail if the case needs it, and runs the manager coroutine
 * through vaultFailure. It then checks the returned error, that every passed secret was wiped, the
 * vault record against the saved registry, and the calls the fakes recorded. Some tests hold the
 * fake disk at one operation with a gate, so they can check the vault while the work is still
 * running, and then release it and wait.
 */
#include "VaultFixture.h"
#include "VaultOperationSupport.h"

#include "model/PasswordRules.h"

#include <QSignalSpy>

#include <cstring>

class tst_VaultSecrets : public QObject
{
    Q_OBJECT

private:
    // Builds the keychain key for a vault's stored password from the vault id; tests use it to
    // look up entries in the fake keychain's items map.
    static KeychainQuery itemOf(const VaultManager::Vault &vault) { return KeychainService::baseQuery(vault->id()); }

    static std::vector<std::uint8_t> bytes(const char *text)
    {
        // Copies the characters without the terminating zero, so bytes("old") has three elements
        // and compares equal to the bytes a keychain item holds.
        return std::vector<std::uint8_t>(text, text + std::strlen(text));
    }

    // One locked vault, with Touch ID on as asked and the old password kept.
    static VaultManager::Vault lockedVault(VaultFixture &f, bool touchID)
    {
        VaultRecord record = f.record(QStringLiteral("Safe"));
        record.touchIDEnabled = touchID;
        // Loading a single record makes it the vault that f.vault() returns on the next line.
        f.loaded({record});
        const auto vault = f.vault();
        // The stored password is "old", the same as the current password the password-change rows
        // pass in, so a Touch ID vault starts out consistent.
        if (touchID)
            f.keychain.items.insert(itemOf(vault), {QString(), bytes("old")});
        // Clears the calls that setup made, so later checks such as calls.last() or
        // calls.isEmpty() see only the operation under test.
        f.disk->calls.clear();
        f.keychain.calls.clear();
        return vault;
    }

private slots:
    void changePassword_data()
    {
        QTest::addColumn<bool>("touchID");
        QTest::addColumn<QString>("failing"); // "rekey", "keychain" or none
        QTest::addColumn<bool>("unlocked");
        // The two failure rows both turn Touch ID on, so the keychain is involved when either the
        // disk or the keychain is made to fail.
        QTest::newRow("locked") << false << QString() << false;
        QTest::newRow("unlocked") << false << QString() << true;
        QTest::newRow("with Touch ID") << true << QString() << false;
        QTest::newRow("re-key fails") << true << QStringLiteral("rekey") << false;
        QTest::newRow("keychain save fails") << true << QStringLiteral("keychain") << false;
    }

    void changePassword()
    {
        QFETCH(bool, touchID);
        QFETCH(QString, failing);
        QFETCH(bool, unlocked);
        VaultFixture f;
        const auto vault = lockedVault(f, touchID);
        if (unlocked) {
            f.unlock(vault);
            QCOMPARE(vault->state(), VaultState::unlocked);
        }
        // Makes the next changePassphrase on the fake disk fail with incorrectPassword, as the
        // disk tool would if it refused the old password.
        if (failing == QLatin1String("rekey"))
            f.disk->failNext(QStringLiteral("changePassphrase"), VaultError(VaultError::Code::incorrectPassword));
        if (failing == QLatin1String("keychain"))
            f.keychain.failNextAdd = KeychainResult{KeychainStatus::keyringFailure, QStringLiteral("full"), {}};
        // Captured before the call so the test can check that a password change leaves state and
        // generation as they were, whether the vault started locked or unlocked.
        const VaultState state = vault->state();
        const qint64 generation = vault->generation();
        const SecretPtr current = SecretBytes::make(QStringLiteral("old"));
        const SecretPtr replacement = SecretBytes::make(QStringLiteral("new"));

        const auto failure = vaultFailure(f.manager->changePassword(vault, current, replacement));

        // Both secrets must be wiped on every row, including the rows where the re-key or the
        // keychain save fails.
        QVERIFY(isWiped(current));
        QVERIFY(isWiped(replacement));
        QCOMPARE(vault->state(), state);
        QCOMPARE(vault->generation(), generation);
        QVERIFY(!f.manager->isOperationInProgress(vault));
        // The disk tool is reached on every row: the old password goes in as its password, and the
        // image path and new password go in as its arguments.
        const auto &call = f.disk->calls.last();
        QCOMPARE(call.operation, QStringLiteral("changePassphrase"));
        QCOMPARE(call.password, QByteArray("old"));
        QCOMPARE(call.arguments, QStringList({vault->record().imagePath, QStringLiteral("new")}));

        // A refused re-key returns its error code unchanged and leaves the keychain holding "old",
        // with Touch ID still enabled.
        if (failing == QLatin1String("rekey")) {
            QVERIFY(failure);
            QCOMPARE(failure->code(), VaultError::Code::incorrectPassword);
            QCOMPARE(f.keychain.items.value(itemOf(vault)).bytes, bytes("old"));
            QVERIFY(vault->record().touchIDEnabled);
            return;
        }
        QVERIFY(!failure);
        // A failed keychain save does not fail the call; Touch ID is turned off both in memory and
        // in the saved registry, and no keychain item is left.
        if (failing == QLatin1String("keychain")) {
            // The new password stands; Touch ID could no longer unlock.
            QVERIFY(!vault->record().touchIDEnabled);
            QVERIFY(!f.storedRegistry()->vaults.first().touchIDEnabled);
            QVERIFY(!f.keychain.items.contains(itemOf(vault)));
        } else if (touchID) {
            QCOMPARE(f.keychain.items.value(itemOf(vault)).bytes, bytes("new"));
            QVERIFY(vault->record().touchIDEnabled);
        } else {
            // Without Touch ID, changing the password must make no keychain call at all.
            QVERIFY(f.keychain.calls.isEmpty());
        }
    }

    void changePasswordOfABusyVault()
    {
        VaultFixture f;
        const auto vault = lockedVault(f, false);
        // The gate stops the fake disk when it reaches attach, which keeps the unlock in the
        // unlocking state until release is called.
        const auto gate = f.disk->hold(QStringLiteral("attach"));
        auto unlocking = f.manager->unlock(vault, SecretBytes::make(QStringLiteral("pw")));
        QTRY_VERIFY(gate->reached());
        QCOMPARE(vault->state(), VaultState::unlocking);
        const SecretPtr current = SecretBytes::make(QStringLiteral("old"));
        const SecretPtr replacement = SecretBytes::make(QStringLiteral("new"));

        // The password change is refused at once, but its secrets are still wiped and
        // changePassphrase never reaches the disk.
        const auto failure = vaultFailure(f.manager->changePassword(vault, current, replacement));
        QVERIFY(failure);
        QCOMPARE(failure->code(), VaultError::Code::operationInProgress);
        QVERIFY(isWiped(current));
        QVERIFY(isWiped(replacement));
        QVERIFY(!f.disk->operations().contains(QStringLiteral("changePassphrase")));
        // Lets the held unlock run to its end before the fixture goes out of scope.
        gate->release();
        QCoro::waitFor(std::move(unlocking));
    }

    void touchIDOn_data()
    {
        QTest::addColumn<bool>("withPassword");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("failing"); // "limits", "keychain" or none
        QTest::addColumn<bool>("wasOn");
        // An empty code means the row expects success.
        QTest::addColumn<std::optional<VaultError::Code>>("code");
        QTest::newRow("succeeds") << true << true << QString() << false << std::optional<VaultError::Code>();
        QTest::newRow("no password") << false << true << QString() << false
                                     << std::optional(VaultError::Code::incorrectPassword);
        QTest::newRow("unavailable") << true << false << QString() << false
                                     << std::optional(VaultError::Code::touchIDUnavailable);
        QTest::newRow("wrong password") << true << true << QStringLiteral("limits") << false
                                        << std::optional(VaultError::Code::incorrectPassword);
        QTest::newRow("keychain fails") << true << true << QStringLiteral("keychain") << false
                                        << std::optional(VaultError::Code::keychain);
        // With Touch ID already on, a failed save leaves the record's flag on, but the keychain no
        // longer holds an item for the vault.
        QTest::newRow("keychain fails, was on") << true << true << QStringLiteral("keychain") << true
                                                << std::optional(VaultError::Code::keychain);
    }

    void touchIDOn()
    {
        QFETCH(bool, withPassword);
        QFETCH(bool, available);
        QFETCH(QString, failing);
        QFETCH(bool, wasOn);
        QFETCH(std::optional<VaultError::Code>, code);
        VaultFixture f;
        const auto vault = lockedVault(f, wasOn);
        // Reports no biometric sensor, which setTouchID turns into touchIDUnavailable with the
        // text that touchIDUnavailableReason gives for this answer.
        if (!available)
            f.biometry.answer = Biometry::Status{false, Biometry::Kind::none, Biometry::Failure::notAvailable};
        // The typed password is checked through a resizeLimits call on the disk, so failing that
        // call is how the wrong-password row is produced.
        if (failing == QLatin1String("limits"))
            f.disk->failNext(QStringLiteral("resizeLimits"), VaultError(VaultError::Code::incorrectPassword));
        if (failing == QLatin1String("keychain"))
            f.keychain.failNextAdd = KeychainResult{KeychainStatus::keyringFailure, QStringLiteral("full"), {}};
        // The no-password row passes a null SecretPtr, which must fail with incorrectPassword
        // before any keychain add.
        const SecretPtr password = withPassword ? SecretBytes::make(QStringLiteral("typed")) : SecretPtr();
        const qint64 generation = vault->generation();

        const auto failure = vaultFailure(f.manager->setTouchID(vault, true, password));

        // Only a non-null secret can be checked for wiping.
        if (password)
            QVERIFY(isWiped(password));
        QCOMPARE(vault->generation(), generation);
        QCOMPARE(failure.has_value(), code.has_value());
        if (code) {
            QCOMPARE(failure->code(), *code);
            if (*code == VaultError::Code::touchIDUnavailable)
                QCOMPARE(failure->text(), touchIDUnavailableReason(f.biometry));
            // Any failure leaves the Touch ID flag as it was before the call.
            QCOMPARE(vault->record().touchIDEnabled, wasOn);
            // In the keychain rows the add was tried and left no item; in every other failure row
            // the add is never reached.
            if (failing == QLatin1String("keychain"))
                QVERIFY(!f.keychain.items.contains(itemOf(vault)));
            else
                QCOMPARE(f.keychain.calls.contains(QStringLiteral("add")), false);
            return;
        }
        // On success the typed password was the disk call's password and is now the stored item,
        // and the flag is on both in memory and in the saved registry.
        QCOMPARE(f.disk->calls.last().operation, QStringLiteral("resizeLimits"));
        QCOMPARE(f.disk->calls.last().password, QByteArray("typed"));
        QVERIFY(vault->record().touchIDEnabled);
        QVERIFY(f.storedRegistry()->vaults.first().touchIDEnabled);
        QCOMPARE(f.keychain.items.value(itemOf(vault)).bytes, bytes("typed"));
    }

    void touchIDOff_data()
    {
        QTest::addColumn<bool>("hadItem");
        QTest::newRow("with an item") << true;
        QTest::newRow("without an item") << false;
    }

    void touchIDOff()
    {
        QFETCH(bool, hadItem);
        VaultFixture f;
        const auto vault = lockedVault(f, true);
        // Leaves a record that claims Touch ID with no stored item; turning Touch ID off must
        // still succeed.
        if (!hadItem)
            f.keychain.items.clear();
        const SecretPtr password = SecretBytes::make(QStringLiteral("typed"));
        const auto failure = vaultFailure(f.manager->setTouchID(vault, false, password));
        QVERIFY(!failure);
        QVERIFY(isWiped(password));
        QVERIFY(!vault->record().touchIDEnabled);
        QVERIFY(!f.storedRegistry()->vaults.first().touchIDEnabled);
        QVERIFY(f.keychain.items.isEmpty());
    }

    // A keyring that answers every delete with a failure: the password stays,
    // and the record keeps saying so.
    void aKeyringThatRefusesDeletes_data()
    {
        // throws means the call returns a keychain error, listed means the vault stays in the
        // manager and the saved registry, and lastError means the vault keeps a keychain error.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("touchID");
        QTest::addColumn<bool>("throws");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("lastError");

        // A password change whose save fails still succeeds, but it leaves a keychain lastError on
        // the vault; turning Touch ID off, remove and delete return the error instead and keep the
        // vault.
        QTest::newRow("password change, save fails") << QStringLiteral("change") << true << false << true << true;
        QTest::newRow("fingerprint off") << QStringLiteral("off") << true << true << true << false;
        QTest::newRow("remove") << QStringLiteral("remove") << true << true << true << false;
        QTest::newRow("delete") << QStringLiteral("delete") << true << true << true << false;
        // No password of theirs is in the keyring as far as the record knows.
        QTest::newRow("remove, fingerprint never on") << QStringLiteral("remove") << false << false << false << false;
        QTest::newRow("delete, fingerprint never on") << QStringLiteral("delete") << false << false << false << false;
    }

    void aKeyringThatRefusesDeletes()
    {
        QFETCH(QString, operation);
        QFETCH(bool, touchID);
        QFETCH(bool, throws);
        QFETCH(bool, listed);
        QFETCH(bool, lastError);

        VaultFixture f;
        const auto vault = lockedVault(f, touchID);
        f.keychain.failDeletes = KeychainResult{KeychainStatus::keyringFailure, QStringLiteral("locked"), {}};
        std::optional<VaultError> failure;
        if (operation == QLatin1String("change")) {
            f.keychain.failNextAdd = KeychainResult{KeychainStatus::keyringFailure, QStringLiteral("full"), {}};
            failure = vaultFailure(f.manager->changePassword(vault, SecretBytes::make(QStringLiteral("old")),
                                                             SecretBytes::make(QStringLiteral("new"))));
        } else if (operation == QLatin1String("off")) {
            // A null password is passed when turning Touch ID off; the keychain delete is still
            // attempted.
            failure = vaultFailure(f.manager->setTouchID(vault, false, nullptr));
        } else if (operation == QLatin1String("remove")) {
            failure = vaultFailure(f.manager->remove(vault));
        } else {
            failure = vaultFailure(f.manager->deleteVault(vault));
        }

        // Every operation attempts the keychain delete, even for a record that never had Touch ID
        // on.
        QVERIFY(f.keychain.calls.contains(QStringLiteral("delete")));
        QCOMPARE(failure.has_value(), throws);
        if (throws)
            QCOMPARE(failure->code(), VaultError::Code::keychain);
        // Because no delete succeeds, the item is there afterwards exactly when setup put it
        // there.
        QCOMPARE(f.keychain.items.contains(itemOf(vault)), touchID);
        QCOMPARE(f.manager->vaults().contains(vault), listed);
        // Remove and delete of a vault that never had Touch ID take it out of both the manager and
        // the saved registry; a refused delete keeps it in both.
        QCOMPARE(f.storedRegistry()->vaults.size(), listed ? 1 : 0);
        if (listed) {
            QCOMPARE(vault->record().touchIDEnabled, touchID);
            QCOMPARE(f.storedRegistry()->vaults.first().touchIDEnabled, touchID);
        }
        QCOMPARE(vault->lastError().has_value(), lastError);
        if (lastError)
            QCOMPARE(vault->lastError()->code(), VaultError::Code::keychain);
    }

    void increaseCapacity_data()
    {
        // readBack is what the disk's totalBytes reports after the resize, and recorded is the
        // capacity expected in the record and the registry afterwards.
        QTest::addColumn<qint64>("requested");
        QTest::addColumn<std::optional<qint64>>("readBack");
        QTest::addColumn<QString>("failing");
        QTest::addColumn<std::optional<VaultError::Code>>("code");
        QTest::addColumn<qint64>("recorded");
        QTest::addColumn<QString>("refusal");
        const std::optional<VaultError::Code> none;
        const auto refused = std::optional(VaultError::Code::commandFailed);
        const QString notLarger = QStringLiteral("Choose a capacity larger than the current one.");
        // The limit named in gigabytes of one decimal, rounded down.
        const QString tooLarge = QStringLiteral("Choose a capacity of at most 123.4 GB.");
        // Same as the last of the disk limits set in the test; 123,456,789,012 bytes is 123.456…
        // GB, which rounds down to the 123.4 in tooLarge.
        const qint64 maximum = 123'456'789'012;
        // A request equal to the current capacity of 1000 is refused, and the record keeps its
        // earlier capacity of 1 << 30 (1,073,741,824).
        QTest::newRow("current") << qint64(1000) << std::optional<qint64>() << QString() << refused << qint64(1 << 30)
                                 << notLarger;
        // One byte more is accepted, and the recorded value is the 1024 that the disk reports
        // back, not the 1001 that was asked for.
        QTest::newRow("current + 1") << qint64(1001) << std::optional<qint64>(1024) << QString() << none << qint64(1024) << QString();
        // With nothing read back, the requested value itself is recorded.
        QTest::newRow("maximum") << maximum << std::optional<qint64>() << QString() << none << maximum << QString();
        QTest::newRow("maximum + 1") << maximum + 1 << std::optional<qint64>() << QString() << refused << qint64(1 << 30)
                                     << tooLarge;
        // A request far past the maximum gets the same at-most refusal as maximum + 1.
        QTest::newRow("999,999,999 GB") << qint64(999'999'999'000'000'000) << std::optional<qint64>() << QString()
                                        << refused << qint64(1 << 30) << tooLarge;
        // Failures of the disk's limit check or of the resize pass their incorrectPassword code
        // through and leave the capacity unchanged.
        QTest::newRow("limits fail") << qint64(2000) << std::optional<qint64>() << QStringLiteral("resizeLimits")
                                     << std::optional(VaultError::Code::incorrectPassword) << qint64(1 << 30)
                                     << QString();
        QTest::newRow("resize fails") << qint64(2000) << std::optional<qint64>() << QStringLiteral("resize")
                                      << std::optional(VaultError::Code::incorrectPassword) << qint64(1 << 30)
                                     << QString();
        // When totalBytes fails, its 3000 is ignored and the requested 2000 is recorded; the call
        // still succeeds.
        QTest::newRow("read-back fails") << qint64(2000) << std::optional<qint64>(3000) << QStringLiteral("totalBytes")
                                         << none << qint64(2000) << QString();
    }

    void increaseCapacity()
    {
        QFETCH(qint64, requested);
        QFETCH(std::optional<qint64>, readBack);
        QFETCH(QString, failing);
        QFETCH(std::optional<VaultError::Code>, code);
        QFETCH(qint64, recorded);
        QFETCH(QString, refusal);
        VaultFixture f;
        const auto vault = lockedVault(f, false);
        // The first and last values act as the current capacity and the maximum in the rows above.
        f.disk->limits = {1000, 500, 123'456'789'012};
        // An empty optional means totalBytes gives no value to read back.
        f.disk->total = readBack;
        if (!failing.isEmpty())
            f.disk->failNext(failing, VaultError(VaultError::Code::incorrectPassword));
        const SecretPtr password = SecretBytes::make(QStringLiteral("pw"));
        const qint64 generation = vault->generation();

        const auto failure = vaultFailure(f.manager->increaseCapacity(vault, requested, password));

        QVERIFY(isWiped(password));
        QCOMPARE(vault->generation(), generation);
        // The vault stays locked through the whole operation.
        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(failure.has_value(), code.has_value());
        if (failure) {
            QCOMPARE(failure->code(), *code);
            if (*code == VaultError::Code::commandFailed) {
                QCOMPARE(failure->text(), refusal);
                // A refusal is decided before the resize is run on the disk.
                QVERIFY(!f.disk->operations().contains(QStringLiteral("resize")));
            }
        }
        QCOMPARE(vault->record().capacityBytes, recorded);
        QCOMPARE(f.storedRegistry()->vaults.first().capacityBytes, recorded);
        // The storage's capacity changes only when the call succeeds.
        if (!failure)
            QCOMPARE(vault->storage()->virtualCapacity, recorded);
    }

    void increaseCapacityOfAnUnlockedVault()
    {
        VaultFixture f;
        const auto vault = lockedVault(f, false);
        f.unlock(vault);
        // Clears the unlock's own calls, so the check below proves that the refusal reached no
        // disk operation at all.
        f.disk->calls.clear();
        const SecretPtr password = SecretBytes::make(QStringLiteral("pw"));
        const auto failure = vaultFailure(f.manager->increaseCapacity(vault, 1 << 31, password));
        QVERIFY(failure);
        QCOMPARE(failure->code(), VaultError::Code::requiresLocked);
        QVERIFY(isWiped(password));
        QVERIFY(f.disk->calls.isEmpty());
    }

    // While a tool works on the image for one of these operations, nothing
    // else may use or move the image.
    void theImageIsKeptFromOtherOperations_data()
    {
        // Each row names the disk operation that the running task is held at.
        QTest::addColumn<QString>("holding");
        QTest::newRow("password change") << QStringLiteral("changePassphrase");
        QTest::newRow("Touch ID on") << QStringLiteral("resizeLimits");
        QTest::newRow("capacity") << QStringLiteral("resize");
    }

    void theImageIsKeptFromOtherOperations()
    {
        QFETCH(QString, holding);
        VaultFixture f;
        const auto vault = lockedVault(f, false);
        // A maximum of 5000 keeps the 2000 and 3000 capacity requests below within range, so only
        // the held operation can refuse them.
        f.disk->limits = {1000, 500, 5000};
        const auto gate = f.disk->hold(holding);
        // Starts the operation that matches the held disk call.
        QCoro::Task<> running = holding == QLatin1String("changePassphrase")
            ? f.manager->changePassword(vault, SecretBytes::make(QStringLiteral("a")), SecretBytes::make(QStringLiteral("b")))
            : holding == QLatin1String("resizeLimits")
            ? f.manager->setTouchID(vault, true, SecretBytes::make(QStringLiteral("a")))
            : f.manager->increaseCapacity(vault, 2000, SecretBytes::make(QStringLiteral("a")));
        QTRY_VERIFY(gate->reached());
        QVERIFY(f.manager->isOperationInProgress(vault));
        const QString elsewhere = f.elsewhere(QStringLiteral("target"));
        const auto busy = VaultError::Code::operationInProgress;

        const SecretPtr unlockPassword = SecretBytes::make(QStringLiteral("pw"));
        // An unlock during the hold does not fail the call; it leaves the vault locked with
        // operationInProgress as lastError, and attach is never run.
        QCoro::waitFor(f.manager->unlock(vault, unlockPassword));
        QVERIFY(isWiped(unlockPassword));
        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(vault->lastError(), VaultError(busy));
        QVERIFY(!f.disk->operations().contains(QStringLiteral("attach")));

        // Every other operation that uses the image, the password or the registry entry is refused
        // with operationInProgress.
        QCOMPARE(vaultFailure(f.manager->moveImage(vault, elsewhere))->code(), busy);
        QCOMPARE(vaultFailure(f.manager->copyImage(vault, elsewhere))->code(), busy);
        const SecretPtr second = SecretBytes::make(QStringLiteral("c"));
        QCOMPARE(vaultFailure(f.manager->changePassword(vault, second, SecretBytes::make(QStringLiteral("d"))))->code(), busy);
        QVERIFY(isWiped(second));
        QCOMPARE(vaultFailure(f.manager->increaseCapacity(vault, 3000, SecretBytes::make(QStringLiteral("c"))))->code(), busy);
        QCOMPARE(vaultFailure(f.manager->setTouchID(vault, true, SecretBytes::make(QStringLiteral("c"))))->code(), busy);
        QCOMPARE(vaultFailure(f.manager->remove(vault))->code(), busy);
        QCOMPARE(vaultFailure(f.manager->deleteVault(vault))->code(), busy);
        // Neither a move nor a copy took place: the image is still at its path, and the target
        // folder is empty, hidden entries included.
        QVERIFY(QFileInfo::exists(vault->record().imagePath));
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(f.manager->vaults().size(), 1);

        gate->release();
        // Once released, the held operation finishes without error and clears the in-progress
        // mark.
        QVERIFY(!vaultFailure(std::move(running)));
        QVERIFY(!f.manager->isOperationInProgress(vault));
        // Free again.
        QVERIFY(!vaultFailure(f.manager->moveImage(vault, elsewhere)));
        // The moved image keeps its file name, Safe.asif, inside the new folder.
        QCOMPARE(vault->record().imagePath, elsewhere + QStringLiteral("/Safe.asif"));
    }

    void aFailedOperationReleasesTheImage()
    {
        VaultFixture f;
        const auto vault = lockedVault(f, false);
        // The operation fails at the disk; it must still release the vault, or the unlock below
        // would be refused as busy.
        f.disk->failNext(QStringLiteral("changePassphrase"), VaultError(VaultError::Code::incorrectPassword));
        QVERIFY(vaultFailure(f.manager->changePassword(vault, SecretBytes::make(QStringLiteral("a")),
                                                       SecretBytes::make(QStringLiteral("b")))));
        QVERIFY(!f.manager->isOperationInProgress(vault));
        f.unlock(vault);
        QCOMPARE(vault->state(), VaultState::unlocked);
    }
};

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this source file.
QTEST_GUILESS_MAIN(tst_VaultSecrets)
#include "tst_VaultSecrets.moc"
