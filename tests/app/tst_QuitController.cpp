/*
 * Tests the quit controller, which on a quit request decides whether the app may end: it locks
 * vaults when lock-on-exit is set, waits for vault work already under way, raises an alert when
 * vaults stay unlocked or busy, and reports the result through quitDecided or quitCancelled. A
 * user request can be answered in the alert; a system request ends without asking. A fake shutdown
 * inhibitor records whether the controller is holding back a system shutdown and lets the test
 * announce one. Where polling matters, a manual clock drives time.
 */
#include "AppFixture.h"

#include "app/QuitController.h"
#include "app/TaskStarter.h"

#include "vaults/HeldWork.h"
#include "app/ShutdownInhibitor.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>

namespace {
// Records what the controller sets: start keeps the shutdown callback so the test can call
// announce, and holding keeps the last value passed to setHolding.
class FakeShutdownInhibitor final : public ShutdownInhibitor
{
public:
    void start(Callback shuttingDown) override { announce = std::move(shuttingDown); }
    void setHolding(bool on) override { holding = on; }
    bool isHolding() const override { return holding; }

    Callback announce;
    bool holding = false;
};

// Returns the box's button with exactly this text, or null when none has it.
QAbstractButton *button(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *candidate : box->buttons())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}
} // namespace

class tst_QuitController : public QObject
{
    Q_OBJECT

private:
    // Bundles a controller with spies on its two outcome signals. The controller is declared
    // first, so it already exists when the spies connect to it.
    struct Quit {
        QuitController controller;
        QSignalSpy decided;
        QSignalSpy cancelled;

        // The system clock is the default; tests that step through the polling pass a ManualClock.
        explicit Quit(AppModel &model, Clock &clock = Clock::system())
            : controller(model, clock)
            , decided(&controller, &QuitController::quitDecided)
            , cancelled(&controller, &QuitController::quitCancelled)
        {
        }
        // True once either outcome signal has fired.
        bool ended() const { return decided.count() + cancelled.count() > 0; }
    };

    // Changes the setting through the manager; in the shutdown test this change alone turns the
    // inhibitor's hold on or off.
    static void setLockOnExit(AppFixture &f, bool on)
    {
        f.manager->updateSettings([on](AppSettings &settings) { settings.lockOnExit = on; });
    }

private slots:
    // Rows cross lock-on-exit with whether the vault is unlocked; locked is the state expected
    // once the quit is decided.
    void theDecision_data()
    {
        QTest::addColumn<bool>("lockOnExit");
        QTest::addColumn<int>("unlocked");
        QTest::addColumn<bool>("locked");
        QTest::newRow("lock on exit, one unlocked vault") << true << 1 << true;
        QTest::newRow("lock on exit, nothing unlocked") << true << 0 << true;
        QTest::newRow("no lock on exit") << false << 1 << false;
    }

    void theDecision()
    {
        QFETCH(bool, lockOnExit);
        QFETCH(int, unlocked);
        QFETCH(bool, locked);
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Safe"))});
        setLockOnExit(f, lockOnExit);
        if (unlocked)
            f.unlock(f.vault());
        // Clears the recorded disk calls so the detach count below counts only what the quit did.
        f.vaults.disk->calls.clear();
        Quit quit(model);

        quit.controller.requestQuit(QuitController::Source::user);

        QTRY_VERIFY(quit.ended());
        QCOMPARE(quit.decided.count(), 1);
        QVERIFY(!quit.controller.alert());
        QCOMPARE(f.vault()->state() == VaultState::locked, locked);
        // Exactly one detach only when the vault was unlocked and lock-on-exit is set; a vault
        // that was never unlocked is locked without any detach.
        QCOMPARE(f.vaults.disk->count(QStringLiteral("detach")), unlocked && lockOnExit ? 1 : 0);
    }

    void anImageAttachedWithoutItsVolumeIsDetached()
    {
        AppFixture f;
        const VaultRecord record = f.vaults.record(QStringLiteral("Half"));
        // The image is listed as attached with no volume, so starting the model puts the vault in
        // the error state checked below.
        f.vaults.disk->attached << f.vaults.image(record, std::nullopt);
        AppModel &model = f.started({record});
        QCOMPARE(f.vault()->state(), VaultState::error);
        QCOMPARE(f.vault()->lastError()->code(), VaultError::Code::attachedButNotMounted);
        Quit quit(model);

        quit.controller.requestQuit(QuitController::Source::user);

        // The quit detaches the half-attached image, leaving the vault locked and nothing
        // attached.
        QTRY_COMPARE(quit.decided.count(), 1);
        QCOMPARE(f.vault()->state(), VaultState::locked);
        QVERIFY(f.vaults.disk->attached.isEmpty());
    }

    // Vault names in the alert are the user's text: never read as markup.
    void theQuitAlertShowsNamesAsTheyAre()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("<b>Photos"))});
        f.unlock(f.vault(0));
        Quit quit(model);
        // A busy detach keeps the vault unlocked, which makes the quit raise its alert.
        f.vaults.disk->failNext(QStringLiteral("detach"), VaultError::busy());
        quit.controller.requestQuit(QuitController::Source::user);
        QTRY_VERIFY(quit.controller.alert());
        QMessageBox *alert = quit.controller.alert();
        auto *names = alert->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        QVERIFY(names);
        // U+2068 and U+2069 isolate each name's text direction from the sentence around it; the
        // markup-looking name must appear as typed.
        QVERIFY(names->text().startsWith(QStringLiteral("\u2068<b>Photos\u2069 is still unlocked")));
        // Plain text format keeps the label from rendering the name as markup.
        QCOMPARE(names->textFormat(), Qt::PlainText);
        button(alert, QStringLiteral("Quit Anyway"))->click();
        QTRY_VERIFY(quit.ended());
    }

    void vaultsInUseAskBeforeQuitting()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Photos")), f.vaults.record(QStringLiteral("Taxes"))});
        f.unlock(f.vault(0));
        f.unlock(f.vault(1));
        Quit quit(model);

        // Runs two rounds on the same controller, Cancel then Quit Anyway; the spies are cleared
        // each round, and two busy failures are queued so both detaches fail.
        for (const QString &answer : {QStringLiteral("Cancel"), QStringLiteral("Quit Anyway")}) {
            quit.decided.clear();
            quit.cancelled.clear();
            f.vaults.disk->failNext(QStringLiteral("detach"), VaultError::busy());
            f.vaults.disk->failNext(QStringLiteral("detach"), VaultError::busy());
            quit.controller.requestQuit(QuitController::Source::user);
            QTRY_VERIFY(quit.controller.alert());
            QMessageBox *alert = quit.controller.alert();
            QCOMPARE(alert->text(), QStringLiteral("Some vaults couldn’t be locked"));
            QCOMPARE(alert->informativeText(),
                     QStringLiteral("\u2068Photos\u2069, \u2068Taxes\u2069 is still unlocked because files are in use. If you quit now, the "
                                    "vault stays unlocked until you lock it, log out, or restart."));
            QCOMPARE(alert->icon(), QMessageBox::Warning);
            QCOMPARE(alert->buttons().size(), 2);
            // Cancel is the default button, so pressing Enter does not quit.
            QCOMPARE(static_cast<QAbstractButton *>(alert->defaultButton()), button(alert, QStringLiteral("Cancel")));
            QVERIFY(button(alert, QStringLiteral("Quit Anyway")));
            QVERIFY(!alert->isModal() || alert->windowModality() != Qt::NonModal);

            button(alert, answer)->click();
            QTRY_VERIFY(quit.ended());
            // Cancelling leaves both vaults unlocked and the controller no longer deciding, so the
            // next round's request starts afresh.
            if (answer == QStringLiteral("Cancel")) {
                QCOMPARE(quit.cancelled.count(), 1);
                QCOMPARE(quit.decided.count(), 0);
                QCOMPARE(f.vault(0)->state(), VaultState::unlocked);
                QCOMPARE(f.vault(1)->state(), VaultState::unlocked);
                QVERIFY(!quit.controller.isDeciding());
            } else {
                QCOMPARE(quit.decided.count(), 1);
            }
        }
    }

    // Fault: a quit while a vault was unlocking, being created or changing
    // its password exited at once, leaving the vault unlocked, a hidden
    // half-made image or a half re-keyed one. The quit waits, locks, and
    // only then ends.
    void aQuitWaitsForWorkUnderWay_data()
    {
        // Each row names the fake disk step to hold, or copy for an image backup held by
        // HeldImageCopies instead.
        QTest::addColumn<QString>("held");
        QTest::addColumn<bool>("lockOnExit");
        QTest::newRow("unlocking") << QStringLiteral("attach") << true;
        QTest::newRow("creating") << QStringLiteral("create") << true;
        QTest::newRow("changing its password") << QStringLiteral("changePassphrase") << true;
        QTest::newRow("creating, no lock on exit") << QStringLiteral("create") << false;
        QTest::newRow("backing up its image, no lock on exit") << QStringLiteral("copy") << false;
    }

    void aQuitWaitsForWorkUnderWay()
    {
        QFETCH(QString, held);
        QFETCH(bool, lockOnExit);
        AppFixture f;
        HeldImageCopies copies;
        // Keeps the fixture's own setup and adds the copy hook so an image backup can be stopped
        // midway.
        f.vaults.customize = [base = f.vaults.customize, &copies](VaultManager::Environment &environment) {
            base(environment);
            environment.imageCopyWritten = copies.hook();
        };
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Work"))});
        setLockOnExit(f, lockOnExit);
        const auto vault = f.vault();
        const bool copying = held == QStringLiteral("copy");
        // The copy case has no disk gate; it waits on copies instead.
        const auto gate = copying ? nullptr : f.vaults.disk->hold(held);
        if (copying) {
            // The coroutine takes its arguments by value, so they are copied into its frame and
            // outlive the temporary lambda.
            TaskStarter::start([](std::shared_ptr<VaultManager> manager, VaultManager::Vault vault, QString folder) -> QCoro::Task<> {
                co_await manager->copyImage(vault, folder);
            }(f.manager, vault, f.vaults.elsewhere(QStringLiteral("backups"))), "back up");
            QTRY_VERIFY(copies.reached());
        } else if (held == QStringLiteral("attach")) {
            TaskStarter::start(f.manager->unlock(vault, SecretBytes::make(QStringLiteral("secret"))), "unlock");
        } else if (held == QStringLiteral("create")) {
            CreateVaultRequest request;
            request.name = QStringLiteral("New");
            request.directory = f.vaults.imagesDirectory();
            // 1 << 30 bytes is a 1 GiB capacity.
            request.capacityBytes = 1 << 30;
            TaskStarter::start([](std::shared_ptr<VaultManager> manager, CreateVaultRequest request) -> QCoro::Task<> {
                co_await manager->create(request, SecretBytes::make(QStringLiteral("secret")));
            }(f.manager, request), "create");
        } else {
            TaskStarter::start(f.manager->changePassword(vault, SecretBytes::make(QStringLiteral("secret")),
                                                         SecretBytes::make(QStringLiteral("another"))),
                               "change password");
        }
        if (gate)
            QTRY_VERIFY(gate->reached());
        // The manual clock starts once the work is held, so every poll of the quit is stepped by
        // the test.
        ManualClock clock;
        Quit quit(model, clock);

        quit.controller.requestQuit(QuitController::Source::user);
        // Several rounds of the quit's wait go by: it does not end.
        for (int round = 0; round < 5; ++round) {
            clock.advance(QuitController::pollInterval);
            QCoreApplication::processEvents();
        }
        QVERIFY(!quit.ended());
        QVERIFY(quit.controller.isDeciding());

        if (gate)
            gate->release();
        copies.release();
        // The comma operator advances the clock on each retry before checking, so the polling
        // keeps running until the decision comes.
        QTRY_VERIFY((clock.advance(QuitController::pollInterval), quit.decided.count() == 1));
        QVERIFY(!quit.controller.alert());
        // Every vault, including one just created, is expected locked, also in the rows without
        // lock-on-exit.
        for (const auto &each : f.manager->vaults())
            QCOMPARE(each->state(), VaultState::locked);
        QVERIFY(!f.manager->isOperationInProgress(vault));
        QVERIFY(!f.manager->isTransferringImage(vault));
        // Some detach must follow the held attach, so the vault it unlocked was locked again
        // before the quit ended.
        if (held == QStringLiteral("attach"))
            QCOMPARE(f.vaults.disk->operations().mid(f.vaults.disk->operations().indexOf(QStringLiteral("attach"))).contains(QStringLiteral("detach")), true);
        if (held == QStringLiteral("create"))
            QCOMPARE(f.manager->vaults().size(), 2);
    }

    void aVaultStillBusyAfterTheLimitIsNamed()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Stuck"))});
        // The held password change is never released, so the vault stays busy past the limit.
        const auto gate = f.vaults.disk->hold(QStringLiteral("changePassphrase"));
        TaskStarter::start(f.manager->changePassword(f.vault(), SecretBytes::make(QStringLiteral("a")),
                                                     SecretBytes::make(QStringLiteral("b"))),
                           "change password");
        QTRY_VERIFY(gate->reached());
        ManualClock clock;
        Quit quit(model, clock);

        quit.controller.requestQuit(QuitController::Source::user);
        // One poll interval short of the settle limit there is no alert yet; the next interval
        // brings it.
        clock.advance(QuitController::defaultSettleLimit - QuitController::pollInterval);
        QVERIFY(!quit.controller.alert());
        clock.advance(QuitController::pollInterval);
        QTRY_VERIFY(quit.controller.alert());
        QCOMPARE(quit.controller.alert()->informativeText(), QStringLiteral("“\u2068Stuck\u2069” is still busy."));

        // The system cannot wait for an answer: its request answers it.
        quit.controller.requestQuit(QuitController::Source::system);
        QTRY_COMPARE(quit.decided.count(), 1);
        QTRY_VERIFY(!quit.controller.alert());
    }

    // The first detach fails busy; a system quit still decides with no alert, and the other vault
    // ends locked.
    void theSystemIsNeverAsked()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("InUse")), f.vaults.record(QStringLiteral("Free"))});
        f.unlock(f.vault(0));
        f.unlock(f.vault(1));
        f.vaults.disk->failNext(QStringLiteral("detach"), VaultError::busy());
        Quit quit(model);

        quit.controller.requestQuit(QuitController::Source::system);
        QTRY_COMPARE(quit.decided.count(), 1);
        QVERIFY(!quit.controller.alert());
        QCOMPARE(f.vault(1)->state(), VaultState::locked);
    }

    // The hold is expected on only while a vault is unlocked and lock-on-exit is set: turning the
    // setting off drops it, turning it on restores it.
    void aShutdownIsHeldBackWhileAVaultIsUnlocked()
    {
        AppFixture f;
        AppModel &model = f.started({f.vaults.record(QStringLiteral("Open"))});
        FakeShutdownInhibitor inhibitor;
        Quit quit(model);
        quit.controller.setShutdownInhibitor(&inhibitor);
        QVERIFY(!inhibitor.holding);

        f.unlock(f.vault());
        QVERIFY(inhibitor.holding);
        setLockOnExit(f, false);
        QVERIFY(!inhibitor.holding);
        setLockOnExit(f, true);
        QVERIFY(inhibitor.holding);

        // The shutdown comes: the vault locks, then the hold ends with the quit.
        inhibitor.announce();
        QTRY_COMPARE(quit.decided.count(), 1);
        QCOMPARE(f.vault()->state(), VaultState::locked);
        QVERIFY(!inhibitor.holding);
    }
};

// Runs every private slot of the class as a test.
QTEST_MAIN(tst_QuitController)
#include "tst_QuitController.moc"
