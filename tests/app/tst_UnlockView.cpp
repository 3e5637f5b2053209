#include "AppFixture.h"

#include "app/MainWindow.h"
#include "app/LockedVaultIcon.h"
#include "app/UnlockView.h"

#include "design/Callout.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/StyledLabel.h"
#include "design/ThemedSecureField.h"
#include "model/SystemError.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>

#include <cerrno>

class tst_UnlockView : public QObject
{
    Q_OBJECT

private:
    static void setAvailable(AppFixture &f, bool available)
    {
        f.vaults.biometry.answer = available ? Biometry::Status{true, Biometry::Kind::touchID, std::nullopt}
                                             : Biometry::Status{false, Biometry::Kind::none, Biometry::Failure::notAvailable};
        f.manager->refreshTouchIDAvailability();
        QTRY_COMPARE(f.manager->touchIDAvailable(), available);
    }

private slots:
    void submitClearsTheFieldBeforeTheManagerWorks()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        UnlockView view(model, f.vault());
        QVERIFY(!view.unlockButton()->isEnabled());
        // Return in an empty field does nothing.
        emit view.passwordField()->submitted();
        QCOMPARE(f.vault()->state(), VaultState::locked);

        std::optional<QString> textWhenUnlocking;
        connect(f.vault().get(), &VaultController::stateChanged, &view, [&] {
            if (f.vault()->state() == VaultState::unlocking && !textWhenUnlocking)
                textWhenUnlocking = view.passwordField()->text();
        });
        view.passwordField()->setText(QStringLiteral("secret"));
        QVERIFY(view.unlockButton()->isEnabled());
        emit view.passwordField()->submitted();
        QCOMPARE(view.passwordField()->text(), QString());
        QTRY_COMPARE(f.vault()->state(), VaultState::unlocked);
        QCOMPARE(textWhenUnlocking, std::optional<QString>(QString()));
    }

    void aWrongPasswordShowsTheErrorAndStoresNothing()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        setAvailable(f, true);
        f.vaults.disk->passwords.insert(f.vault()->record().imagePath, QByteArray("secret"));
        UnlockView view(model, f.vault());
        view.show();
        QVERIFY(view.rememberBox()->isVisible());
        view.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        view.rememberBox()->setChecked(true);
        view.passwordField()->setText(QStringLiteral("wrong"));
        view.unlockButton()->setFocus();
        view.unlockButton()->click();
        QTRY_VERIFY(f.vault()->lastError().has_value());
        // The focus is back in the emptied field, for another try.
        QTRY_VERIFY(view.passwordField()->lineEdit()->hasFocus());
        QCOMPARE(view.passwordField()->text(), QString());
        QVERIFY(f.vault()->state() != VaultState::unlocked);
        QVERIFY(view.errorCallout()->isVisible());
        QCOMPARE(view.errorCallout()->label()->sourceText(), f.vault()->lastError()->errorDescription());
        QVERIFY(!f.vault()->record().touchIDEnabled);
        // The copy kept for the fingerprint never reached the keyring.
        QVERIFY(!f.vaults.keychain.calls.contains(QStringLiteral("add")));
        QVERIFY(f.vaults.keychain.items.isEmpty());
        QVERIFY(view.rememberBox()->isChecked());
    }

    void theRightPasswordTurnsTheFingerprintOn()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        setAvailable(f, true);
        UnlockView view(model, f.vault());
        view.rememberBox()->setChecked(true);
        view.passwordField()->setText(QStringLiteral("secret"));
        view.unlockButton()->click();
        QTRY_COMPARE(f.vault()->state(), VaultState::unlocked);
        QTRY_VERIFY(f.vault()->record().touchIDEnabled);
        QVERIFY(!model.alertMessage());
        // The copy, the very password typed, is in the keyring.
        QCOMPARE(f.vaults.keychain.items.size(), 1);
        const std::vector<std::uint8_t> &stored = f.vaults.keychain.items.constBegin()->bytes;
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(stored.data()), qsizetype(stored.size())), QByteArray("secret"));
    }

    // Fault: a failure that was not one of the vault errors (a tool that
    // could not be started) went unseen, the fingerprint silently left off.
    void aFailureToKeepThePasswordShowsInTheAlert_data()
    {
        QTest::addColumn<bool>("systemError");
        QTest::addColumn<QString>("message");
        QTest::newRow("a vault error") << false << "hdiutil: refused";
        QTest::newRow("a system error") << true << SystemError::describe(EMFILE);
    }

    void aFailureToKeepThePasswordShowsInTheAlert()
    {
        QFETCH(bool, systemError);
        QFETCH(QString, message);
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        setAvailable(f, true);
        if (systemError)
            f.vaults.disk->failNext(QStringLiteral("resizeLimits"), SystemError(EMFILE));
        else
            f.vaults.disk->failNext(QStringLiteral("resizeLimits"), VaultError::commandFailed(message));
        UnlockView view(model, f.vault());
        view.rememberBox()->setChecked(true);
        view.passwordField()->setText(QStringLiteral("secret"));
        view.unlockButton()->click();
        QTRY_COMPARE(model.alertMessage(), std::optional<QString>(message));
        QCOMPARE(f.vault()->state(), VaultState::unlocked);
        QVERIFY(!f.vault()->record().touchIDEnabled);
    }

    // Fault: the facts row showed the image's whole file name, so a long one
    // widened the screen, and with it the window's least width.
    void aLongImageNameIsCutInTheMiddle()
    {
        AppFixture f;
        VaultRecord record = f.vaults.record(QStringLiteral("One"));
        const QString name = QStringLiteral("Family photos and tax records from the old laptop, "
                                            "kept until the new one is set up properly.asif");
        record.imagePath = QFileInfo(record.imagePath).path() + QLatin1Char('/') + name;
        AppModel &model = f.started({record});
        UnlockView view(model, f.vault());
        view.resize(900, 700);
        view.show();

        QLabel *shown = nullptr;
        for (QLabel *label : view.findChildren<QLabel *>())
            if (label->text().endsWith(QStringLiteral(".asif")))
                shown = label;
        QVERIFY(shown);
        QVERIFY(shown->text().startsWith(QStringLiteral("Family")));
        QVERIFY(shown->text().contains(QStringLiteral("…")));
        QVERIFY(shown->width() <= 160);
        QCOMPARE(shown->toolTip(), name);
        // It fits the detail column of the least window.
        const int room = MainWindow::minimumContentSize.width() - MainWindow::sidebarMinimumWidth;
        QVERIFY2(view.minimumSizeHint().width() <= room, qPrintable(QString::number(view.minimumSizeHint().width())));
    }

    // Fault: the screen read the record only when it was made, so a vault
    // renamed, restyled or grown from its settings sheet (which opens over
    // this screen) kept its old name, tile and capacity here.
    void theScreenFollowsTheRecord()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        UnlockView view(model, f.vault());
        view.show();
        const auto shownTexts = [&view] {
            QStringList texts;
            for (const StyledLabel *label : view.findChildren<StyledLabel *>())
                texts << label->text();
            return texts;
        };
        QVERIFY(shownTexts().contains(QStringLiteral("One")));

        f.manager->updateRecord(f.vault(), [](VaultRecord &record) {
            record.name = QStringLiteral("Taxes");
            record.symbol = QStringLiteral("folder");
            record.color = VaultColor::purple;
            record.capacityBytes = 5'000'000'000;
        });
        const QStringList texts = shownTexts();
        QVERIFY(texts.contains(QStringLiteral("Taxes")));
        QVERIFY(!texts.contains(QStringLiteral("One")));
        QVERIFY(texts.contains(QStringLiteral("Up to 5 GB")));
        QCOMPARE(view.icon()->symbol(), QStringLiteral("folder"));
        QCOMPARE(view.icon()->color(), VaultColor::purple);
    }

    // A long name takes at most two lines, cut at the end of the second, and
    // a long word is broken rather than cut off at the card's edges.
    void aLongNameTakesAtMostTwoLines_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("cut");
        QTest::newRow("short") << "Taxes" << 1 << false;
        QTest::newRow("two lines") << "Family photos and records" << 2 << false;
        QTest::newRow("many words") << "Family photos, tax records and letters from the years gone by" << 2 << true;
        QTest::newRow("one long word") << "Supercalifragilisticexpialidocious" << 2 << false;
    }

    void aLongNameTakesAtMostTwoLines()
    {
        QFETCH(QString, name);
        QFETCH(int, lines);
        QFETCH(bool, cut);
        AppFixture f;
        VaultRecord record = f.vaults.record(QStringLiteral("One"));
        record.name = name;
        AppModel &model = f.started({record});
        UnlockView view(model, f.vault());
        view.resize(900, 700);
        view.show();
        StyledLabel *label = nullptr;
        for (StyledLabel *candidate : view.findChildren<StyledLabel *>())
            if (candidate->sourceText().startsWith(name.left(5)))
                label = candidate;
        QVERIFY(label);
        const QStringList shown = label->text().split(QLatin1Char('\n'));
        QCOMPARE(shown.size(), lines);
        QCOMPARE(shown.last().endsWith(QStringLiteral("…")), cut);
        if (!cut)
            QCOMPARE(shown.join(QString()).remove(QLatin1Char(' ')), QString(name).remove(QLatin1Char(' ')));
        for (const QString &line : shown)
            QVERIFY2(label->fontMetrics().horizontalAdvance(line) <= label->width(), qPrintable(line));
        QCOMPARE(label->accessibleName(), name);
    }

    void theFingerprintControl_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("button");
        QTest::addColumn<bool>("checkbox");
        QTest::newRow("on, available") << true << true << true << false;
        QTest::newRow("on, unavailable") << true << false << false << false;
        QTest::newRow("off, available") << false << true << false << true;
        QTest::newRow("off, unavailable") << false << false << false << false;
    }

    void theFingerprintControl()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, available);
        QFETCH(bool, button);
        QFETCH(bool, checkbox);
        AppFixture f;
        VaultRecord record = f.vaults.record(QStringLiteral("One"));
        record.touchIDEnabled = enabled;
        AppModel &model = f.started({record});
        setAvailable(f, available);
        UnlockView view(model, f.vault());
        view.show();
        QCOMPARE(view.fingerprintButton()->isVisible(), button);
        QCOMPARE(view.rememberBox()->isVisible(), checkbox);
    }

    void lockVaultOnlyInTheErrorState_data()
    {
        QTest::addColumn<VaultState>("state");
        QTest::addColumn<bool>("lockShown");
        QTest::newRow("locked with an old error") << VaultState::locked << false;
        QTest::newRow("error") << VaultState::error << true;
    }

    void lockVaultOnlyInTheErrorState()
    {
        QFETCH(VaultState, state);
        QFETCH(bool, lockShown);
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        UnlockView view(model, f.vault());
        view.show();
        QVERIFY(!view.errorCallout()->isVisible());
        f.vault()->setLastError(VaultError::busy(QStringLiteral("Preview")));
        f.vault()->moveTo(state);
        QVERIFY(view.errorCallout()->isVisible());
        QCOMPARE(view.lockButton()->isVisible(), lockShown);
    }

    void theScreenMayGoDuringAnUnlock()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        f.vaults.disk->passwords.insert(f.vault()->record().imagePath, QByteArray("secret"));
        auto view = std::make_unique<UnlockView>(model, f.vault());
        view->passwordField()->setText(QStringLiteral("wrong"));
        view->submit();
        // Another vault is selected: the screen goes while the unlock runs on.
        view.reset();
        QTRY_VERIFY(f.vault()->lastError().has_value());

        // A new screen for the vault starts empty.
        UnlockView again(model, f.vault());
        QCOMPARE(again.passwordField()->text(), QString());
    }

    void whileUnlockingNothingReacts()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("One"))});
        UnlockView view(model, f.vault());
        view.passwordField()->setText(QStringLiteral("typed"));
        f.vault()->moveTo(VaultState::unlocking);
        QVERIFY(!view.passwordField()->isEnabled());
        QVERIFY(!view.unlockButton()->isEnabled());
        view.submit();
        QCOMPARE(view.passwordField()->text(), QStringLiteral("typed"));
    }
};

Q_DECLARE_METATYPE(VaultState)
QTEST_MAIN(tst_UnlockView)
#include "tst_UnlockView.moc"
