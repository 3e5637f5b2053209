/*
 * Tests the password-change, fingerprint-enabling and capacity forms directly, without widgets.
 * Each builds a form on a SheetFixture's manager and vault, fills it through setters, calls
 * submit, and checks its message, canSubmit, error and working state along with the calls recorded
 * by the fixture's disk. failNext makes the next call of a named disk operation fail, and hold
 * pauses that operation until release, so tests can look at a form mid-work. QSignalSpy on
 * finished and changed checks when a form reports completion or an update, including after
 * dismissal.
 */
#include "SheetFixture.h"

#include "sheets/ChangePasswordForm.h"
#include "sheets/EnableFingerprintForm.h"
#include "sheets/Gigabytes.h"
#include "sheets/IncreaseCapacityForm.h"

#include <QPointer>
#include <QSignalSpy>

#include <cmath>
#include <functional>
#include <memory>

namespace {
// Thirteen characters, above the eight-character minimum.
const QString valid = QStringLiteral("correct horse");
const QString tooShort = QStringLiteral("Use at least 8 characters.");
const QString mismatch = QStringLiteral("The passwords don’t match.");
// Taken from VaultError itself so the tests follow the description's wording.
const QString incorrect = VaultError(VaultError::Code::incorrectPassword).errorDescription();

// Fills all three fields so the form can be submitted.
void fill(ChangePasswordForm &form)
{
    form.setCurrent(QStringLiteral("old password"));
    form.setNewPassword(valid);
    form.setConfirmation(valid);
}
} // namespace

class tst_VaultSheetForms : public QObject
{
    Q_OBJECT

private slots:
    void changePasswordMessagePriority_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("replacement");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("canSubmit");
        // Rows set the order of messages: too short beats a mismatch, an empty confirmation shows
        // nothing, and a confirmation typed before the new password shows the mismatch.
        QTest::newRow("empty") << "" << "" << "" << "" << false;
        QTest::newRow("valid") << "old" << valid << valid << "" << true;
        QTest::newRow("empty current password") << "" << valid << valid << "" << false;
        // "abcdefg" is seven characters, one below the minimum.
        QTest::newRow("7 characters") << "old" << "abcdefg" << "" << tooShort << false;
        QTest::newRow("8 characters, no confirmation") << "old" << "abcdefgh" << "" << "" << false;
        QTest::newRow("confirmation typed first") << "old" << "" << "abc" << mismatch << false;
        QTest::newRow("short and matching") << "old" << "abc" << "abc" << tooShort << false;
        QTest::newRow("short before mismatch") << "old" << "abc" << "abcdefgh" << tooShort << false;
        QTest::newRow("mismatch") << "old" << valid << "correct horsE" << mismatch << false;
        // A carriage return counts as a line break even when both fields match.
        QTest::newRow("line break") << "old" << "abcdefgh\r" << "abcdefgh\r" << "Passwords can’t contain line breaks." << false;
    }

    void changePasswordMessagePriority()
    {
        QFETCH(QString, current);
        QFETCH(QString, replacement);
        QFETCH(QString, confirmation);
        QFETCH(QString, message);
        QFETCH(bool, canSubmit);
        SheetFixture f;
        ChangePasswordForm form(*f.manager, f.lockedVault(), f.actions());
        form.setCurrent(current);
        form.setNewPassword(replacement);
        form.setConfirmation(confirmation);
        // No message is compared as an empty string.
        QCOMPARE(form.message().value_or(QString()), message);
        QCOMPARE(form.canSubmit(), canSubmit);
        // Return with anything missing starts nothing.
        form.submit();
        // Exactly one changePassphrase call when the form can submit, none otherwise.
        QCOMPARE(f.disk->count(QStringLiteral("changePassphrase")), canSubmit ? 1 : 0);
    }

    // A failure empties the fields; its message goes as the next attempt is typed.
    void changePasswordErrorGoesWithTheNextAttempt()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        ChangePasswordForm form(*f.manager, vault, f.actions());
        QSignalSpy finished(&form, &VaultSheetForm::finished);
        // The first attempt is held and will fail with incorrectPassword when released.
        f.disk->failNext(QStringLiteral("changePassphrase"), VaultError(VaultError::Code::incorrectPassword));
        const auto first = f.disk->hold(QStringLiteral("changePassphrase"));
        fill(form);
        form.submit();
        QVERIFY(form.isWorking());
        // The fields are emptied at submit, while the work is still running.
        QVERIFY(form.current().isEmpty() && form.newPassword().isEmpty() && form.confirmation().isEmpty());
        first->release();
        QTRY_VERIFY(!form.isWorking());
        // After the failure the fields are empty, so the form cannot submit and finished has not
        // been emitted.
        QCOMPARE(form.error(), incorrect);
        QVERIFY(!form.canSubmit());
        QCOMPARE(finished.count(), 0);

        const auto gate = f.disk->hold(QStringLiteral("changePassphrase"));
        fill(form);
        // Refilling the fields clears the previous error.
        QCOMPARE(form.error(), std::nullopt);
        form.submit();
        QVERIFY(form.isWorking());
        // A running attempt blocks submitting, so the second submit below is ignored.
        QVERIFY(!form.canSubmit());
        // Return again while it runs starts nothing.
        fill(form);
        form.submit();
        gate->release();
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(!form.isWorking());
        // Two calls in all, the failed one and the successful one; the submit made during work
        // added none.
        QCOMPARE(f.disk->count(QStringLiteral("changePassphrase")), 2);
        QVERIFY(f.alerts.isEmpty());
    }

    // The failure of the last attempt goes as soon as the user types into
    // any field of the next one; the same text again changes nothing.
    void theErrorGoesWhenTheUserTypes_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("field");
        QTest::newRow("password: current") << "password" << "current";
        QTest::newRow("password: new") << "password" << "new";
        QTest::newRow("password: confirmation") << "password" << "confirmation";
        QTest::newRow("fingerprint: password") << "fingerprint" << "password";
        QTest::newRow("capacity: password") << "capacity" << "password";
        QTest::newRow("capacity: size") << "capacity" << "size";
    }

    void theErrorGoesWhenTheUserTypes()
    {
        QFETCH(QString, sheet);
        QFETCH(QString, field);
        SheetFixture f;
        f.disk->limits = {10'000'000'000, 0, 100'000'000'000};
        const auto vault = f.lockedVault(10'000'000'000);
        std::unique_ptr<VaultSheetForm> form;
        std::function<void(const QString &)> type;
        if (sheet == u"password") {
            auto *change = new ChangePasswordForm(*f.manager, vault, f.actions());
            form.reset(change);
            // Each branch makes its form's first attempt fail with incorrectPassword.
            f.disk->failNext(QStringLiteral("changePassphrase"), VaultError(VaultError::Code::incorrectPassword));
            fill(*change);
            change->submit();
            type = [change, field](const QString &text) {
                if (field == u"current")
                    change->setCurrent(text);
                else if (field == u"new")
                    change->setNewPassword(text);
                else
                    change->setConfirmation(text);
            };
        } else if (sheet == u"fingerprint") {
            auto *enable = new EnableFingerprintForm(*f.manager, vault, f.actions());
            form.reset(enable);
            // The fingerprint form's attempt goes through the resizeLimits operation, so its
            // failure is queued there.
            f.disk->failNext(QStringLiteral("resizeLimits"), VaultError(VaultError::Code::incorrectPassword));
            enable->setPassword(valid);
            enable->submit();
            type = [enable](const QString &text) { enable->setPassword(text); };
        } else {
            auto *grow = new IncreaseCapacityForm(*f.manager, vault, f.actions());
            form.reset(grow);
            f.disk->failNext(QStringLiteral("resizeLimits"), VaultError(VaultError::Code::incorrectPassword));
            grow->setGigabytes(30);
            grow->setPassword(valid);
            grow->submit();
            type = [grow, field](const QString &text) {
                // The size follows the text's length: an empty text gives 30 GB, the size already
                // set, and "w" gives 31 GB.
                if (field == u"size")
                    grow->setGigabytes(text.size() + 30.0);
                else
                    grow->setPassword(text);
            };
        }
        // Waits for the failed attempt to end before checking its error.
        QTRY_VERIFY(!form->isWorking());
        QCOMPARE(form->error(), incorrect);
        // The field's text as the failure left it is no new attempt.
        type(QString());
        QCOMPARE(form->error(), incorrect);
        // Spy created after the failure so it counts only the edit below.
        QSignalSpy changed(form.get(), &VaultSheetForm::changed);
        type(QStringLiteral("w"));
        QCOMPARE(form->error(), std::nullopt);
        // One changed signal for that one edit.
        QCOMPARE(changed.count(), 1);
        QVERIFY(f.alerts.isEmpty());
    }

    // Work whose sheet was dismissed reports to the application alert and
    // leaves the form alone, also when the form is gone.
    void workAfterDismissalReportsToTheAlert_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("formDeleted");
        QTest::newRow("password change fails") << "password" << true << true;
        QTest::newRow("password change succeeds") << "password" << false << true;
        QTest::newRow("fingerprint fails") << "fingerprint" << true << true;
        QTest::newRow("fingerprint fails, form kept") << "fingerprint" << true << false;
        QTest::newRow("fingerprint succeeds") << "fingerprint" << false << true;
    }

    void workAfterDismissalReportsToTheAlert()
    {
        QFETCH(QString, sheet);
        QFETCH(bool, fails);
        QFETCH(bool, formDeleted);
        SheetFixture f;
        const auto vault = f.lockedVault();
        // The operation each form's work goes through, which is held and may fail.
        const QString operation = sheet == QLatin1String("password") ? QStringLiteral("changePassphrase")
                                                                       : QStringLiteral("resizeLimits");
        if (fails)
            f.disk->failNext(operation, VaultError(VaultError::Code::incorrectPassword));
        const auto gate = f.disk->hold(operation);

        QPointer<VaultSheetForm> form;
        if (sheet == QLatin1String("password")) {
            auto *change = new ChangePasswordForm(*f.manager, vault, f.actions());
            fill(*change);
            change->submit();
            form = change;
        } else {
            auto *enable = new EnableFingerprintForm(*f.manager, vault, f.actions());
            enable->setPassword(valid);
            enable->submit();
            form = enable;
        }
        QSignalSpy finished(form.data(), &VaultSheetForm::finished);
        QSignalSpy changed(form.data(), &VaultSheetForm::changed);
        QVERIFY(form->isWorking());
        QTRY_VERIFY(gate->reached());
        // Dismissed while the work is held; some rows also delete the form before the work ends.
        form->dismiss();
        if (formDeleted)
            delete form.data();
        gate->release();

        // A failure must reach the application alerts; a success is awaited as the manager's
        // operation ending.
        if (fails)
            QTRY_COMPARE(f.alerts, QStringList{incorrect});
        else
            QTRY_VERIFY(!f.manager->isOperationInProgress(vault));
        // Lets any remaining queued work run before the final checks.
        VaultFixture::settle();
        if (!fails)
            QVERIFY(f.alerts.isEmpty());
        // A kept form gets no error, finished or changed from work that ends after dismissal.
        if (!formDeleted) {
            QVERIFY(!form->error());
            QCOMPARE(finished.count(), 0);
            QCOMPARE(changed.count(), 0);
        }
        // Fingerprint unlock is on exactly when the work succeeded, even after dismissal.
        if (sheet == QLatin1String("fingerprint"))
            QCOMPARE(vault->record().touchIDEnabled, !fails);
    }

    void fingerprintSheet()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        EnableFingerprintForm form(*f.manager, vault, f.actions());
        QSignalSpy finished(&form, &VaultSheetForm::finished);
        // An empty field starts nothing.
        QVERIFY(!form.canSubmit());
        form.submit();
        QVERIFY(!form.isWorking());

        f.disk->failNext(QStringLiteral("resizeLimits"), VaultError(VaultError::Code::incorrectPassword));
        form.setPassword(QStringLiteral("wrong"));
        form.submit();
        // The password is cleared as soon as it is submitted.
        QVERIFY(form.password().isEmpty());
        QTRY_VERIFY(!form.isWorking());
        QCOMPARE(form.error(), incorrect);
        QVERIFY(!vault->record().touchIDEnabled);

        const auto gate = f.disk->hold(QStringLiteral("resizeLimits"));
        form.setPassword(valid);
        QCOMPARE(form.error(), std::nullopt);
        form.submit();
        // Refilling during work is allowed, but submitting again starts nothing.
        form.setPassword(valid);
        QVERIFY(!form.canSubmit());
        form.submit();
        gate->release();
        QTRY_COMPARE(finished.count(), 1);
        // Two resizeLimits calls: the failed attempt and the successful one.
        QCOMPARE(f.disk->count(QStringLiteral("resizeLimits")), 2);
        QVERIFY(vault->record().touchIDEnabled);
        QVERIFY(f.alerts.isEmpty());
    }

    // The vault settings sheet shows its switch from the record: a sheet
    // cancelled before anything ran leaves it off.
    void aCancelledFingerprintSheetLeavesTheSwitchOff()
    {
        SheetFixture f;
        const auto vault = f.lockedVault();
        {
            EnableFingerprintForm form(*f.manager, vault, f.actions());
            form.setPassword(valid);
            // Dismissed before any submit; the scope's end destroys the form.
            form.dismiss();
        }
        VaultFixture::settle();
        QVERIFY(!vault->record().touchIDEnabled);
        // No disk call and no keychain item was made.
        QVERIFY(f.disk->calls.isEmpty());
        QVERIFY(f.keychain.items.isEmpty());
    }

    void capacityProposal_data()
    {
        QTest::addColumn<qint64>("capacity");
        QTest::addColumn<double>("proposal");
        QTest::addColumn<bool>("canSubmit");
        // Doubling gives 20 GB from 10 GB and 3 GB from 1.5 GB. At 0.25 GB the proposal is 1.0,
        // while at 0.2 GB it is 0 and cannot be submitted.
        QTest::newRow("10 GB") << qint64(10'000'000'000) << 20.0 << true;
        QTest::newRow("1.5 GB") << qint64(1'500'000'000) << 3.0 << true;
        QTest::newRow("0.25 GB") << qint64(250'000'000) << 1.0 << true;
        QTest::newRow("0.2 GB") << qint64(200'000'000) << 0.0 << false;
    }

    void capacityProposal()
    {
        QFETCH(qint64, capacity);
        QFETCH(double, proposal);
        QFETCH(bool, canSubmit);
        SheetFixture f;
        IncreaseCapacityForm form(*f.manager, f.lockedVault(capacity), f.actions());
        QCOMPARE(form.gigabytes(), proposal);
        QVERIFY(!form.canSubmit()); // no password yet
        form.setPassword(valid);
        QCOMPARE(form.canSubmit(), canSubmit);
        // Computed once: a later change of the record leaves the typed size.
        f.manager->updateRecord(form.vault(), [](VaultRecord &record) { record.capacityBytes *= 4; });
        QCOMPARE(form.gigabytes(), proposal);
    }

    void capacityMustBeStrictlyLarger_data()
    {
        QTest::addColumn<double>("gigabytes");
        QTest::addColumn<bool>("canSubmit");
        // Against 10 GB: 10.04 is not enough more, 10.1 is; NaN is refused, and 1e12 GB is 1e21
        // bytes, beyond the qint64 range.
        QTest::newRow("the same size") << 10.0 << false;
        QTest::newRow("a tenth more") << 10.1 << true;
        QTest::newRow("less than a tenth more") << 10.04 << false;
        QTest::newRow("smaller") << 5.0 << false;
        QTest::newRow("not a number") << std::nan("") << false;
        QTest::newRow("beyond 64 bits") << 1e12 << false;
        QTest::newRow("the largest") << Gigabytes::maximum << true;
    }

    void capacityMustBeStrictlyLarger()
    {
        QFETCH(double, gigabytes);
        QFETCH(bool, canSubmit);
        SheetFixture f;
        IncreaseCapacityForm form(*f.manager, f.lockedVault(10'000'000'000), f.actions());
        form.setPassword(valid);
        form.setGigabytes(gigabytes);
        QCOMPARE(form.canSubmit(), canSubmit);
    }

    // 4.1 GB is 4,100,000,000 bytes, not the 4,099,999,999 of truncating 4.1 × 1e9.
    void capacityIsSentRoundedToATenth()
    {
        SheetFixture f;
        // Limits the fake disk reports for this vault.
        f.disk->limits = {4'000'000'000, 0, 100'000'000'000};
        IncreaseCapacityForm form(*f.manager, f.lockedVault(4'000'000'000), f.actions());
        QSignalSpy finished(&form, &VaultSheetForm::finished);
        form.setGigabytes(4.1);
        form.setPassword(valid);
        form.submit();
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(f.disk->count(QStringLiteral("resize")), 1);
        // The resize call's second argument is the byte count as a decimal string.
        for (const auto &call : f.disk->calls)
            if (call.operation == QLatin1String("resize"))
                QCOMPARE(call.arguments.at(1), QStringLiteral("4100000000"));
        // On success the record takes the new capacity.
        QCOMPARE(form.vault()->record().capacityBytes, 4'100'000'000LL);
    }

    void capacityFailureKeepsTheSizeAndCannotBeLeftWhileWorking()
    {
        SheetFixture f;
        f.disk->limits = {10'000'000'000, 0, 100'000'000'000};
        IncreaseCapacityForm form(*f.manager, f.lockedVault(10'000'000'000), f.actions());
        QSignalSpy finished(&form, &VaultSheetForm::finished);
        // The first attempt fails at resizeLimits, before any resize.
        f.disk->failNext(QStringLiteral("resizeLimits"), VaultError(VaultError::Code::incorrectPassword));
        form.setGigabytes(30.5);
        form.setPassword(QStringLiteral("wrong"));
        // Dismissal is allowed before and after work, but not while it runs.
        QVERIFY(form.canDismiss());
        const auto first = f.disk->hold(QStringLiteral("resizeLimits"));
        form.submit();
        QVERIFY(!form.canDismiss());
        first->release();
        QTRY_VERIFY(!form.isWorking());
        QVERIFY(form.canDismiss());
        QCOMPARE(form.error(), incorrect);
        // A failure keeps the typed size and clears only the password.
        QCOMPARE(form.gigabytes(), 30.5);
        QVERIFY(form.password().isEmpty());

        // This attempt passes resizeLimits and is held at resize, so canDismiss is checked during
        // the resize itself.
        const auto gate = f.disk->hold(QStringLiteral("resize"));
        form.setPassword(valid);
        QCOMPARE(form.error(), std::nullopt);
        form.submit();
        QTRY_VERIFY(gate->reached());
        QVERIFY(!form.canDismiss());
        gate->release();
        QTRY_COMPARE(finished.count(), 1);
        // 30.5 GB is stored as 30,500,000,000 bytes.
        QCOMPARE(form.vault()->record().capacityBytes, 30'500'000'000LL);
    }
};

// QTEST_GUILESS_MAIN creates only a QCoreApplication; these forms need no widgets.
QTEST_GUILESS_MAIN(tst_VaultSheetForms)
#include "tst_VaultSheetForms.moc"
