/*
 * Tests locking vaults through the manager: closing the browser, ejecting the disk image and
 * ending locked, and what happens when the eject fails, when a file operation or storage reading
 * is still under way, or when the vault is in another state. Each case builds a VaultFixture,
 * loads records and often unlocks them. It then drives lock or lockAll with QCoro::waitFor and
 * checks state, last error, generation and the recorded disk calls. Time moves only when the test
 * advances the fixture's clock. f.disk->hold pauses a named disk call so the test can see whether
 * it has been reached before releasing it.
 */
#include "VaultFixture.h"

#include "platform/ClockWait.h"
#include "model/SystemError.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>

#include <atomic>

namespace {
// A file operation that runs until the test says it is done or it is told
// to stop, looking every 0.1 s on the test's clock. It notes how it ended.
struct PollingWork {
    Clock *clock;
    // Shared rather than copied, so the test can set it after the functor has been handed to the
    // browser.
    std::shared_ptr<bool> done;
    std::shared_ptr<QStringList> outcome;

    // The work goes through a static coroutine taking its arguments by value, so the coroutine
    // frame owns its own copies instead of reading them through this functor.
    QCoro::Task<void> operator()(std::shared_ptr<OperationProgress> progress, std::stop_token stop) const
    {
        return run(clock, done, outcome, std::move(progress), std::move(stop));
    }

    static QCoro::Task<void> run(Clock *clock, std::shared_ptr<bool> done, std::shared_ptr<QStringList> outcome,
                                 std::shared_ptr<OperationProgress> progress, std::stop_token stop)
    {
        // Any of three things ends the loop: the test's flag, a stop request or a cancelled
        // progress. Each pass waits 100 ms on the fake clock, so a 200 ms advance always lets the
        // loop look again.
        while (!*done && !stop.stop_requested() && !progress->isCancelled())
            co_await waitOnClock(clock, std::chrono::milliseconds(100), stop);
        // "completed" only when the flag was set; a stop or cancel with the flag still false
        // records "cancelled".
        outcome->append(*done ? QStringLiteral("completed") : QStringLiteral("cancelled"));
    }
};
} // namespace

class tst_Locking : public QObject
{
    Q_OBJECT

private:
    // Loads `names` and unlocks every vault.
    static void unlockedVaults(VaultFixture &f, const QStringList &names)
    {
        QList<VaultRecord> records;
        for (const QString &name : names)
            records << f.record(name);
        f.loaded(records);
        for (const auto &vault : f.manager->vaults()) {
            f.unlock(vault);
            QCOMPARE(vault->state(), VaultState::unlocked);
        }
        // Forgets the attaches made while unlocking, so later checks see only the lock's calls,
        // e.g. exactly one "detach".
        f.disk->calls.clear();
    }

private slots:
    void aSuccessfulLock()
    {
        VaultFixture f;
        unlockedVaults(f, {QStringLiteral("Safe")});
        const auto vault = f.vault();
        const auto browser = vault->browser();
        const QString folder = f.mountFolder(vault);
        // An error set beforehand shows that a successful lock clears it.
        vault->setLastError(VaultError::busy());
        const qint64 generation = vault->generation();

        QVERIFY(QCoro::waitFor(f.manager->lock(vault)));

        QCOMPARE(vault->state(), VaultState::locked);
        QVERIFY(!vault->lastError());
        // A lock advances the generation by two; the failing cases below expect two as well.
        QCOMPARE(vault->generation(), generation + 2);
        QCOMPARE(vault->mounted(), std::nullopt);
        QVERIFY(!vault->browser());
        QVERIFY(browser->isClosed());
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(vault->storage()->usedBytes, std::nullopt);
        QCOMPARE(f.disk->operations(), QStringList{QStringLiteral("detach")});
        QVERIFY(f.disk->attached.isEmpty());
    }

    void anOperationEndingWithinTheGraceCompletes()
    {
        VaultFixture f;
        unlockedVaults(f, {QStringLiteral("Busy")});
        const auto vault = f.vault();
        auto done = std::make_shared<bool>(false);
        auto outcome = std::make_shared<QStringList>();
        vault->browser()->startOperation(QStringLiteral("Copying"), PollingWork{&f.clock, done, outcome});
        VaultFixture::settle();
        QCOMPARE(vault->browser()->operations().size(), 1);
        const auto detaching = f.disk->hold(QStringLiteral("detach"));

        auto locking = f.manager->lock(vault);
        QCOMPARE(vault->state(), VaultState::locking);
        // Two seconds is within the grace, so the lock still waits for the copy and the detach is
        // not reached.
        f.clock.advance(std::chrono::seconds(2));
        VaultFixture::settle();
        QVERIFY(!detaching->reached());
        *done = true;
        // The copy's next 100 ms wait ends, it sees the flag and records "completed", and only
        // then does the detach start.
        f.clock.advance(std::chrono::milliseconds(200));
        QTRY_VERIFY(detaching->reached());
        QCOMPARE(*outcome, QStringList{QStringLiteral("completed")});
        detaching->release();
        QVERIFY(QCoro::waitFor(locking));
        QCOMPARE(vault->state(), VaultState::locked);
    }

    void aLongerOperationIsCancelledBeforeTheDetach()
    {
        VaultFixture f;
        unlockedVaults(f, {QStringLiteral("Busy")});
        const auto vault = f.vault();
        auto done = std::make_shared<bool>(false);
        auto outcome = std::make_shared<QStringList>();
        vault->browser()->startOperation(QStringLiteral("Copying"), PollingWork{&f.clock, done, outcome});
        VaultFixture::settle();
        const auto detaching = f.disk->hold(QStringLiteral("detach"));

        auto locking = f.manager->lock(vault);
        // Still inside the grace: nothing is cancelled yet.
        f.clock.advance(std::chrono::milliseconds(2900));
        VaultFixture::settle();
        QVERIFY(outcome->isEmpty());
        QVERIFY(!detaching->reached());
        // Together 3.1 s, past the grace: the copy is told to stop and records "cancelled" before
        // the detach is reached.
        f.clock.advance(std::chrono::milliseconds(200));
        QTRY_VERIFY(detaching->reached());
        QCOMPARE(*outcome, QStringList{QStringLiteral("cancelled")});
        detaching->release();
        QVERIFY(QCoro::waitFor(locking));
    }

    // A reading of the volume's space holds the volume while it asks: the
    // eject waits for the one under way.
    void aStorageReadingUnderWayHoldsTheEjectBack()
    {
        VaultFixture f;
        // Atomic, and a semaphore as the gate, because the reading may run on another thread than
        // the test.
        auto holding = std::make_shared<std::atomic_bool>(false);
        auto gate = std::make_shared<QSemaphore>();
        f.customize = [holding, gate](VaultManager::Environment &env) {
            // Blocks on the gate only while holding is set; otherwise it answers at once with
            // fixed figures.
            env.storage.volumeSpace = [holding, gate](const QString &) {
                if (holding->load())
                    gate->acquire();
                return std::optional(StorageProbe::VolumeSpace{1 << 30, 1 << 29});
            };
        };
        unlockedVaults(f, {QStringLiteral("Read")});
        const auto vault = f.vault();
        // Set only after unlocking, so the unlock's own reading is not held.
        holding->store(true);
        // However the test ends, the reading does.
        const auto ending = qScopeGuard([holding, gate] {
            // Releasing again after the test's own release only leaves a spare permit, and
            // clearing holding keeps later readings from blocking.
            holding->store(false);
            gate->release();
        });
        auto reading = f.manager->refreshStorage(vault);
        const auto detaching = f.disk->hold(QStringLiteral("detach"));

        auto locking = f.manager->lock(vault);
        // The browser closes (its pause on the test's clock), then the eject
        // waits; a half second lets an eject that would not wait start.
        f.clock.advance(std::chrono::seconds(1));
        // qWaitFor returns false when the detach has not been reached within 500 ms.
        QVERIFY(!QTest::qWaitFor([&] { return detaching->reached(); }, 500));
        holding->store(false);
        gate->release();
        QTRY_VERIFY(detaching->reached());
        detaching->release();
        QVERIFY(QCoro::waitFor(locking));
        QCOMPARE(vault->state(), VaultState::locked);
    }

    void aBusyEjectLeavesTheVaultUnlocked()
    {
        VaultFixture f;
        unlockedVaults(f, {QStringLiteral("Open")});
        const auto vault = f.vault();
        const auto browser = vault->browser();
        // A file in the mount folder gives the browser one item to list after the failed eject.
        QFile note(f.mountFolder(vault) + QStringLiteral("/note.txt"));
        QVERIFY(note.open(QIODevice::WriteOnly));
        note.close();
        const qint64 generation = vault->generation();
        // failNext affects only the next detach, so the second lock at the end succeeds.
        f.disk->failNext(QStringLiteral("detach"), VaultError::busy(QStringLiteral("Preview")));
        // No browserChanged signal means the failed lock kept the same browser rather than
        // building a new one.
        QSignalSpy browsers(vault.get(), &VaultController::browserChanged);

        QVERIFY(!QCoro::waitFor(f.manager->lock(vault)));

        QCOMPARE(vault->state(), VaultState::unlocked);
        QCOMPARE(vault->lastError(), VaultError::busy(QStringLiteral("Preview")));
        QVERIFY(vault->lastError()->errorDescription().contains(QStringLiteral("Preview")));
        QCOMPARE(vault->generation(), generation + 2);
        QCOMPARE(vault->browser(), browser);
        QCOMPARE(browsers.count(), 0);
        QVERIFY(!browser->isClosed());
        QTRY_COMPARE(browser->directoryItems().size(), 1);
        QVERIFY(QFileInfo::exists(f.mountFolder(vault)));

        // A second try can follow at once.
        QVERIFY(QCoro::waitFor(f.manager->lock(vault)));
        QCOMPARE(vault->state(), VaultState::locked);
    }

    void otherDetachFailures_data()
    {
        QTest::addColumn<bool>("stillMounted");
        QTest::addColumn<VaultError>("error");
        QTest::newRow("volume still mounted") << true << VaultError(VaultError::Code::stillAttached);
        // The raw ECHILD injected below is expected back wrapped as commandFailed with the
        // system's description.
        QTest::newRow("not one of ours") << false << VaultError::commandFailed(SystemError::describe(ECHILD));
    }
    void otherDetachFailures()
    {
        QFETCH(bool, stillMounted);
        QFETCH(VaultError, error);
        VaultFixture f;
        unlockedVaults(f, {QStringLiteral("Stuck")});
        const auto vault = f.vault();
        const auto browser = vault->browser();
        // The fixture then reports the folder as a mount point after the detach, which gives
        // stillAttached.
        if (stillMounted)
            f.mountPoints.insert(f.mountFolder(vault));
        else
            f.disk->failNext(QStringLiteral("detach"), SystemError(ECHILD));

        QVERIFY(!QCoro::waitFor(f.manager->lock(vault)));

        QCOMPARE(vault->state(), VaultState::unlocked);
        QCOMPARE(vault->lastError(), error);
        QCOMPARE(vault->browser(), browser);
        QVERIFY(!browser->isClosed());
        QVERIFY(vault->mounted());
    }

    void theErrorStatePath_data()
    {
        QTest::addColumn<std::optional<VaultError>>("failure");
        QTest::addColumn<bool>("locked");
        QTest::newRow("detached") << std::optional<VaultError>() << true;
        QTest::newRow("detach fails") << std::optional(VaultError::busy(QStringLiteral("Finder"))) << false;
    }
    void theErrorStatePath()
    {
        QFETCH(std::optional<VaultError>, failure);
        QFETCH(bool, locked);
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Half"))});
        const auto vault = f.vault();
        // An image attached with no mount point; reconcile turns this into the error state.
        f.disk->attached = {f.image(vault->record(), std::nullopt)};
        QCoro::waitFor(f.manager->reconcile());
        QCOMPARE(vault->state(), VaultState::error);
        // The folder and the storage figures set next are expected to be left as they are, whether
        // the lock succeeds or not.
        QDir().mkpath(f.mountFolder(vault));
        const StorageInfo figures{1, 2, 3, 4};
        vault->setStorage(figures);
        if (failure)
            f.disk->failNext(QStringLiteral("detach"), *failure);
        const qint64 generation = vault->generation();

        QCOMPARE(QCoro::waitFor(f.manager->lock(vault)), locked);

        QCOMPARE(vault->state(), locked ? VaultState::locked : VaultState::error);
        // On success the error clears to none; on failure it is the injected one.
        QCOMPARE(vault->lastError(), failure);
        QCOMPARE(vault->generation(), generation + 2);
        QCOMPARE(vault->storage(), figures);
        QVERIFY(QFileInfo::exists(f.mountFolder(vault)));
        QCOMPARE(f.disk->attached.isEmpty(), locked);
        if (!locked) {
            // With an error of its own the vault waits for the next
            // reconciliation before it can be locked again.
            QVERIFY(!QCoro::waitFor(f.manager->lock(vault)));
            // The refused second try reaches no detach, so the count stays at the first one.
            QCOMPARE(f.disk->count(QStringLiteral("detach")), 1);
        }
    }

    void aFailureWithoutAnErrorIsReconciled()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Half"))});
        const auto vault = f.vault();
        f.disk->attached = {f.image(vault->record(), std::nullopt)};
        QCoro::waitFor(f.manager->reconcile());
        // A plain EIO is not recorded as the vault's error, unlike the busy failure in the case
        // above.
        f.disk->failNext(QStringLiteral("detach"), SystemError(EIO));

        QVERIFY(!QCoro::waitFor(f.manager->lock(vault)));
        QCOMPARE(vault->state(), VaultState::error);
        QVERIFY(!vault->lastError());

        f.clock.advance(VaultManager::reconcileDelay);
        // Reconciliation gives the vault attachedButNotMounted, and from that error lock proceeds.
        QTRY_COMPARE(vault->lastError(), VaultError(VaultError::Code::attachedButNotMounted));
        QVERIFY(QCoro::waitFor(f.manager->lock(vault)));
        QCOMPARE(vault->state(), VaultState::locked);
    }

    void lockInOtherStates_data()
    {
        QTest::addColumn<VaultState>("state");
        QTest::addColumn<std::optional<VaultError>>("error");
        QTest::addColumn<bool>("answer");
        // Already locked counts as success; every other row here answers false.
        QTest::newRow("locked") << VaultState::locked << std::optional<VaultError>() << true;
        for (VaultState state : {VaultState::creating, VaultState::unlocking, VaultState::locking, VaultState::unavailable})
            QTest::newRow(qPrintable(VaultStates::rawValue(state))) << state << std::optional<VaultError>() << false;
        QTest::newRow("error without cause") << VaultState::error << std::optional<VaultError>() << false;
        QTest::newRow("error of another cause")
            << VaultState::error << std::optional(VaultError(VaultError::Code::stillAttached)) << false;
    }
    void lockInOtherStates()
    {
        QFETCH(VaultState, state);
        QFETCH(std::optional<VaultError>, error);
        QFETCH(bool, answer);
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Other"))});
        const auto vault = f.vault();
        vault->moveTo(state);
        vault->setLastError(error);
        const qint64 generation = vault->generation();
        f.disk->calls.clear();

        QCOMPARE(QCoro::waitFor(f.manager->lock(vault)), answer);
        QCOMPARE(vault->state(), state);
        QCOMPARE(vault->lastError(), error);
        // A refused lock changes nothing: no generation step and no disk calls.
        QCOMPARE(vault->generation(), generation);
        QVERIFY(f.disk->calls.isEmpty());
    }

    void lockAllGoesOnAfterAFailure()
    {
        VaultFixture f;
        unlockedVaults(f, {QStringLiteral("First"), QStringLiteral("Second")});
        // The first detach belongs to vault 0, so it is the one that stays unlocked.
        f.disk->failNext(QStringLiteral("detach"), VaultError::busy(QStringLiteral("Preview")));

        // lockAll returns the vaults that stayed unlocked and still tries the rest after a
        // failure.
        const QList<VaultManager::Vault> stayed = QCoro::waitFor(f.manager->lockAll());

        QCOMPARE(stayed, QList<VaultManager::Vault>{f.vault(0)});
        QCOMPARE(f.vault(0)->state(), VaultState::unlocked);
        QCOMPARE(f.vault(1)->state(), VaultState::locked);
    }

    void lockAllWithNothingUnlocked()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("A")), f.record(QStringLiteral("B"))});
        f.vault(1)->moveTo(VaultState::error);
        // Although lock accepts a vault in this error, lockAll makes no disk call for it.
        f.vault(1)->setLastError(VaultError(VaultError::Code::attachedButNotMounted));
        f.disk->calls.clear();
        QVERIFY(QCoro::waitFor(f.manager->lockAll()).isEmpty());
        QVERIFY(f.disk->calls.isEmpty());
    }

    void lockAllWaitsForAnUnlockingVault()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Late")), f.record(QStringLiteral("Open"))});
        f.unlock(f.vault(1));
        // Holding the attach keeps vault 0 in unlocking.
        const auto attaching = f.disk->hold(QStringLiteral("attach"));
        auto unlocking = f.manager->unlock(f.vault(0), SecretBytes::make(QStringLiteral("pw")));
        QTRY_VERIFY(attaching->reached());

        auto locking = f.manager->lockAll();
        f.clock.advance(std::chrono::seconds(5));
        VaultFixture::settle();
        // The open vault behind it is not kept waiting (a sleep would not wait).
        QTRY_COMPARE(f.vault(1)->state(), VaultState::locked);
        QCOMPARE(f.vault(0)->state(), VaultState::unlocking);
        // Lock all has come to wait for the unlocking one.
        QTRY_COMPARE(f.clock.pendingCount(), 1);

        attaching->release();
        QCoro::waitFor(unlocking);
        QCOMPARE(f.vault(0)->state(), VaultState::unlocked);
        // Advancing by the poll interval wakes lockAll, which now finds vault 0 unlocked and locks
        // it.
        f.clock.advance(VaultManager::lockAllPollInterval);
        QVERIFY(QCoro::waitFor(locking).isEmpty());
        QCOMPARE(f.vault(0)->state(), VaultState::locked);
        QCOMPARE(f.vault(1)->state(), VaultState::locked);
    }

    void lockAllGivesUpOnAVaultThatNeverSettles()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Stuck")), f.record(QStringLiteral("Open"))});
        f.unlock(f.vault(1));
        const auto attaching = f.disk->hold(QStringLiteral("attach"));
        auto unlocking = f.manager->unlock(f.vault(0), SecretBytes::make(QStringLiteral("pw")));
        QTRY_VERIFY(attaching->reached());

        auto locking = f.manager->lockAll();
        // Past the settle limit lockAll gives up on vault 0 and returns it as still unlocked.
        f.clock.advance(VaultManager::lockAllSettleLimit);
        const QList<VaultManager::Vault> stayed = QCoro::waitFor(locking);
        QCOMPARE(stayed, QList<VaultManager::Vault>{f.vault(0)});
        QCOMPARE(f.vault(1)->state(), VaultState::locked);

        // The unlock then finishes on its own, and lockAll does not come back to lock the vault.
        attaching->release();
        QCoro::waitFor(unlocking);
        QCOMPARE(f.vault(0)->state(), VaultState::unlocked);
    }
};

// A test main with a core application only, no GUI.
QTEST_GUILESS_MAIN(tst_Locking)
#include "tst_Locking.moc"
