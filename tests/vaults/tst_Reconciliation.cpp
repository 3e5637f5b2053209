/*
 * Tests for VaultManager::reconcile, which compares each vault with the fixture disk's listing of
 * attached images and moves it between the unlocked, error, locked and unavailable states. The
 * table-driven test puts one vault in an earlier state, scripts what the listing reports, runs
 * reconcile, then checks the state, last error, generation step, browser identity, mounted image,
 * storage figures and mount folder. Other tests hold fixture disk calls open to show that a failed
 * listing, an unlock in progress, or a change made during the listing leaves vaults alone. The
 * rest cover debouncing of disk events on the fixture clock, the handler on another thread and
 * after the manager is gone, prepareVolume, and how storage figures are derived.
 */
#include "VaultFixture.h"

#include <QSignalSpy>

#include <limits>

namespace {
// What the scripted listing reports for the vault's image: mounted at its own folder A, mounted at
// another folder B, attached with no mounted volume, or only an unrelated image.
enum class Found { mountedAtA, mountedAtB, attachedWithoutVolume, nothing };
// After reconcile, the vault either keeps the very same browser object, gets a new one rooted at
// B, or has no browser.
enum class Browser { same, fresh, none };
} // namespace

class tst_Reconciliation : public QObject
{
    Q_OBJECT

private:
    // A vault set up as an earlier operation would have left it; `mountA` is
    // its own mount folder, where an unlocked vault is mounted.
    static void arrange(VaultFixture &f, const VaultManager::Vault &vault, VaultState state,
                        std::optional<VaultError> error, const StorageInfo &figures)
    {
        // Only an unlocked vault gets a mounted image, so only then is folder A created; the
        // folder-removal check at the end of branches relies on this.
        if (state == VaultState::unlocked) {
            const QString mountA = f.mountFolder(vault);
            QDir().mkpath(mountA);
            vault->setMounted(f.image(vault->record(), mountA), f.manager->settings());
        }
        vault->moveTo(state);
        vault->setLastError(error);
        // Figures are set last so that rows marked "kept" can tell untouched storage apart from
        // recomputed storage.
        vault->setStorage(figures);
    }

private slots:
    // Rows fall into four groups. In A, a mounted image makes the vault unlocked and keeps its
    // earlier error. In B, an image attached without a volume gives error with
    // attachedButNotMounted. In C, nothing is found but the file exists, so the vault becomes
    // locked and only attachedButNotMounted and imageMissing are cleared. In D, the file is gone,
    // so the vault becomes unavailable with its error kept.
    void branches_data()
    {
        QTest::addColumn<VaultState>("before");
        QTest::addColumn<std::optional<VaultError>>("errorBefore");
        QTest::addColumn<Found>("found");
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<VaultState>("after");
        QTest::addColumn<std::optional<VaultError>>("errorAfter");
        QTest::addColumn<Browser>("browser");
        // This is 0 only for the row where an unlocked vault is still at its own mount point;
        // every other row expects reconcile to bump the generation exactly once.
        QTest::addColumn<int>("generationStep");
        QTest::addColumn<QString>("figures"); // "volume", "file", "kept" or "none"

        const std::optional<VaultError> none;
        const std::optional<VaultError> notMounted = VaultError(VaultError::Code::attachedButNotMounted);
        const std::optional<VaultError> missing = VaultError(VaultError::Code::imageMissing);
        const std::optional<VaultError> wrongPassword = VaultError(VaultError::Code::incorrectPassword);

        // Nothing is bumped and the browser is the same object, yet the figures are still expected
        // to come from the volume rather than the sentinel.
        QTest::newRow("A: still at its mount point")
            << VaultState::unlocked << none << Found::mountedAtA << true << VaultState::unlocked << none << Browser::same
            << 0 << "volume";
        QTest::newRow("A: locked vault adopted")
            << VaultState::locked << wrongPassword << Found::mountedAtB << true << VaultState::unlocked << wrongPassword
            << Browser::fresh << 1 << "volume";
        QTest::newRow("A: error vault whose volume got mounted keeps its error")
            << VaultState::error << notMounted << Found::mountedAtB << true << VaultState::unlocked << notMounted
            << Browser::fresh << 1 << "volume";
        QTest::newRow("A: mounted elsewhere now")
            << VaultState::unlocked << none << Found::mountedAtB << true << VaultState::unlocked << none << Browser::fresh
            << 1 << "volume";
        QTest::newRow("A: unavailable vault back and mounted")
            << VaultState::unavailable << missing << Found::mountedAtB << true << VaultState::unlocked << missing
            << Browser::fresh << 1 << "volume";
        // Both B rows expect the sentinel figures to survive, unlike the A and C rows, where they
        // are recomputed.
        QTest::newRow("B: volume went, image stays")
            << VaultState::unlocked << none << Found::attachedWithoutVolume << true << VaultState::error << notMounted
            << Browser::none << 1 << "kept";
        QTest::newRow("B: locked vault attached without volume")
            << VaultState::locked << wrongPassword << Found::attachedWithoutVolume << true << VaultState::error
            << notMounted << Browser::none << 1 << "kept";
        QTest::newRow("C: ejected outside")
            << VaultState::unlocked << none << Found::nothing << true << VaultState::locked << none << Browser::none << 1
            << "file";
        QTest::newRow("C: detached after attachedButNotMounted")
            << VaultState::error << notMounted << Found::nothing << true << VaultState::locked << none << Browser::none
            << 1 << "file";
        QTest::newRow("C: image back after imageMissing")
            << VaultState::unavailable << missing << Found::nothing << true << VaultState::locked << none
            << Browser::none << 1 << "file";
        // wrongPassword is not one of the errors C clears, so it survives, while the rows above
        // lose attachedButNotMounted and imageMissing.
        QTest::newRow("C: locked stays locked, other errors stay")
            << VaultState::locked << wrongPassword << Found::nothing << true << VaultState::locked << wrongPassword
            << Browser::none << 1 << "file";
        QTest::newRow("D: image file gone")
            << VaultState::locked << wrongPassword << Found::nothing << false << VaultState::unavailable << wrongPassword
            << Browser::none << 1 << "none";
        QTest::newRow("D: unlocked vault whose image vanished")
            << VaultState::unlocked << none << Found::nothing << false << VaultState::unavailable << none
            << Browser::none << 1 << "none";
    }

    void branches()
    {
        QFETCH(VaultState, before);
        QFETCH(std::optional<VaultError>, errorBefore);
        QFETCH(Found, found);
        QFETCH(bool, fileExists);
        QFETCH(VaultState, after);
        QFETCH(std::optional<VaultError>, errorAfter);
        QFETCH(Browser, browser);
        QFETCH(int, generationStep);
        QFETCH(QString, figures);

        VaultFixture f;
        // With 1000 total and 400 free, the "volume" rows expect 600 used (1000 − 400) and 400
        // free. The capacity they expect is 1 << 30, not 1000, so capacity does not come from the
        // volume here.
        f.volumeSpace = StorageProbe::VolumeSpace{1000, 400};
        f.loaded({f.record(QStringLiteral("Vault"))});
        const auto vault = f.vault();
        // Arbitrary distinct figures; seeing them unchanged after reconcile means storage was not
        // touched.
        const StorageInfo sentinel{7, 1, 2, 3};
        arrange(f, vault, before, errorBefore, sentinel);
        const auto browserBefore = vault->browser();
        const QString mountA = f.mountFolder(vault);
        const QString mountB = f.elsewhere(QStringLiteral("B"));

        switch (found) {
        case Found::mountedAtA:
            // attached is the list the fake disk reports as the current attachments.
            f.disk->attached = {f.image(vault->record(), mountA)};
            break;
        case Found::mountedAtB:
            f.disk->attached = {f.image(vault->record(), mountB)};
            break;
        case Found::attachedWithoutVolume:
            f.disk->attached = {f.image(vault->record(), std::nullopt)};
            break;
        case Found::nothing:
            // Another image is attached; it matches no vault.
            f.disk->attached = {f.image(f.record(QStringLiteral("Stranger")), mountB)};
            break;
        }
        // Deleting the real image file is what drives the D rows to unavailable.
        if (!fileExists)
            QVERIFY(QFile::remove(vault->record().imagePath));
        // Read just before reconcile so that generationStep counts only reconcile's own bumps.
        const qint64 generation = vault->generation();
        QCoro::waitFor(f.manager->reconcile());

        QCOMPARE(vault->state(), after);
        QCOMPARE(vault->lastError(), errorAfter);
        QCOMPARE(vault->generation(), generation + generationStep);
        switch (browser) {
        case Browser::same:
            QVERIFY(vault->browser());
            QCOMPARE(vault->browser(), browserBefore);
            break;
        case Browser::fresh:
            QVERIFY(vault->browser());
            QVERIFY(vault->browser() != browserBefore);
            // A fresh browser must be rooted at B, and the vault's mounted image must equal the
            // listed one.
            QCOMPARE(vault->browser()->root(), QUrl::fromLocalFile(mountB));
            QCOMPARE(vault->mounted(), f.disk->attached.at(0));
            // Prepared: the marker is there and the root was listed.
            QVERIFY(QFileInfo::exists(mountB + QStringLiteral("/.metadata_never_index")));
            // The root listing finishes asynchronously, hence the retrying check.
            QTRY_VERIFY(!vault->browser()->isLoading());
            // A replaced browser must have been closed, not merely dropped.
            if (browserBefore)
                QVERIFY(browserBefore->isClosed());
            break;
        case Browser::none:
            QVERIFY(!vault->browser());
            QCOMPARE(vault->mounted(), std::nullopt);
            if (browserBefore)
                QVERIFY(browserBefore->isClosed());
            break;
        }

        // The last storage figure is the real allocated size of the image file, so the expected
        // values use the same probe.
        const auto physical = StorageProbe::systemAllocatedSize(vault->record().imagePath);
        if (figures == QLatin1String("volume"))
            QCOMPARE(vault->storage(), (StorageInfo{1 << 30, 600, 400, physical}));
        else if (figures == QLatin1String("file"))
            QCOMPARE(vault->storage(), (StorageInfo{1 << 30, std::nullopt, std::nullopt, physical}));
        else if (figures == QLatin1String("kept"))
            QCOMPARE(vault->storage(), sentinel);
        else
            QCOMPARE(vault->storage(), std::nullopt);

        // The mount folder goes only when an unlocked vault is found ejected.
        const bool removed = before == VaultState::unlocked && found == Found::nothing && fileExists;
        // Only unlocked rows created folder A, so the check is limited to them.
        if (before == VaultState::unlocked)
            QCOMPARE(QFileInfo::exists(mountA), !removed);
    }

    // If the attachedImages listing fails, reconcile must leave every vault as it was: no state
    // change, no error cleared, no generation bump, same browser and figures.
    void aFailedListingChangesNothing()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("One")), f.record(QStringLiteral("Two"))});
        arrange(f, f.vault(0), VaultState::unlocked, std::nullopt, StorageInfo{1, 2, 3, 4});
        f.vault(1)->moveTo(VaultState::error);
        f.vault(1)->setLastError(VaultError(VaultError::Code::attachedButNotMounted));
        const auto browser = f.vault(0)->browser();
        const qint64 first = f.vault(0)->generation();
        const qint64 second = f.vault(1)->generation();
        // Makes only the next attachedImages call fail, which is the listing reconcile performs.
        f.disk->failNext(QStringLiteral("attachedImages"), VaultError::commandFailed(QStringLiteral("hdiutil broke")));

        QCoro::waitFor(f.manager->reconcile());

        QCOMPARE(f.vault(0)->state(), VaultState::unlocked);
        QCOMPARE(f.vault(0)->browser(), browser);
        QCOMPARE(f.vault(0)->storage(), (StorageInfo{1, 2, 3, 4}));
        QCOMPARE(f.vault(0)->generation(), first);
        QCOMPARE(f.vault(1)->state(), VaultState::error);
        QCOMPARE(f.vault(1)->generation(), second);
    }

    // The attach step of an unlock is held open, so the busy vault sits in unlocking while
    // reconcile runs.
    void aVaultWhoseUnlockIsHeldOpenIsLeftAlone()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Busy")), f.record(QStringLiteral("Idle"))});
        const auto busy = f.vault(0);
        const auto idle = f.vault(1);
        const auto attaching = f.disk->hold(QStringLiteral("attach"));
        auto unlocking = f.manager->unlock(busy, SecretBytes::make(QStringLiteral("pw")));
        QTRY_VERIFY(attaching->reached());
        QCOMPARE(busy->state(), VaultState::unlocking);
        const qint64 busyGeneration = busy->generation();
        const qint64 idleGeneration = idle->generation();

        // The listing finds the image mounted somewhere: a reconciliation that
        // did not leave the unlocking vault alone would adopt it.
        f.disk->listings.push_back({f.image(busy->record(), f.elsewhere(QStringLiteral("B")))});
        QCoro::waitFor(f.manager->reconcile());
        QCOMPARE(busy->state(), VaultState::unlocking);
        QCOMPARE(busy->generation(), busyGeneration);
        QVERIFY(!busy->browser());
        // The idle vault, locked with nothing found, takes the single bump of the C rows, which
        // proves reconcile did run.
        QCOMPARE(idle->generation(), idleGeneration + 1);

        // Once released, the unlock finishes at the busy vault's own mount folder, not at the B
        // folder the listing reported.
        attaching->release();
        QCoro::waitFor(unlocking);
        QCOMPARE(busy->state(), VaultState::unlocked);
        QCOMPARE(busy->browser()->root(), QUrl::fromLocalFile(f.mountFolder(busy)));
    }

    // The listing is held open, the vault is unlocked meanwhile, and then an empty listing is
    // delivered.
    void aVaultChangedDuringTheListingIsLeftAlone()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Quick"))});
        const auto vault = f.vault();
        const auto listing = f.disk->hold(QStringLiteral("attachedImages"));

        auto reconciliation = f.manager->reconcile();
        QTRY_VERIFY(listing->reached());
        // This unlock happens while reconcile is suspended inside the held listing.
        f.unlock(vault);
        QCOMPARE(vault->state(), VaultState::unlocked);
        const qint64 generation = vault->generation();

        // Listed before the attach: without its snapshot, the reconciliation
        // would take the vault for ejected and lock it.
        f.disk->listings.push_back({});
        listing->release();
        QCoro::waitFor(reconciliation);
        QCOMPARE(vault->state(), VaultState::unlocked);
        // An unchanged generation and a surviving mount folder show the vault was skipped rather
        // than locked and unlocked again.
        QCOMPARE(vault->generation(), generation);
        QVERIFY(QFileInfo::exists(f.mountFolder(vault)));
    }

    // Three events 100 ms apart, then a single listing exactly 150 ms after the last one, and none
    // after that.
    void diskEventsAreDebounced()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Watched"))});
        const DiskMonitor::Handler handler = f.manager->diskChangeHandler();
        const int before = f.disk->count(QStringLiteral("attachedImages"));

        // The events fall at 0, 100 and 200 ms on the fixture clock.
        for (int event = 0; event < 3; ++event) {
            if (event > 0)
                f.clock.advance(std::chrono::milliseconds(100));
            handler();
            VaultFixture::settle();
        }
        // This brings the clock to 349 ms, 149 ms after the last event, and no listing has started
        // yet.
        f.clock.advance(std::chrono::milliseconds(149));
        VaultFixture::settle();
        QCOMPARE(f.disk->count(QStringLiteral("attachedImages")), before);
        // At 350 ms, 150 ms after the last event, exactly one listing starts.
        f.clock.advance(std::chrono::milliseconds(1));
        QTRY_COMPARE(f.disk->count(QStringLiteral("attachedImages")), before + 1);
        // A further second brings no second listing, so the three events cost one listing in
        // total.
        f.clock.advance(std::chrono::seconds(1));
        VaultFixture::settle();
        QCOMPARE(f.disk->count(QStringLiteral("attachedImages")), before + 1);
    }

    void theHandlerMayBeCalledFromAnotherThread()
    {
        VaultFixture f;
        f.loaded({});
        const DiskMonitor::Handler handler = f.manager->diskChangeHandler();
        // Calls the handler once on a separate thread; the main thread waits for it before
        // advancing the clock.
        QThread *thread = QThread::create(handler);
        thread->start();
        QVERIFY(thread->wait(5000));
        delete thread;
        VaultFixture::settle();
        f.clock.advance(VaultManager::reconcileDelay);
        // After reconcileDelay on the fixture clock, the off-thread call has led to a listing.
        QTRY_COMPARE(f.disk->count(QStringLiteral("attachedImages")), 2);

        // A handler that outlives the manager does nothing.
        const auto disk = f.disk;
        // The fake disk is kept alive through its own pointer so its count can be read after the
        // manager is destroyed.
        f.manager.reset();
        handler();
        VaultFixture::settle();
        f.clock.advance(std::chrono::seconds(1));
        VaultFixture::settle();
        // The count is still 2, so calling the handler after the manager is gone scheduled
        // nothing.
        QCOMPARE(disk->count(QStringLiteral("attachedImages")), 2);
    }

    // prepareVolume keeps an existing indexing marker with its content, removes ".vault-partial-"
    // files even in nested folders, keeps other files, and lists the root; the marker is not among
    // the listed names.
    void preparingAVolume()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Prepared"))});
        const auto vault = f.vault();
        const QString root = f.elsewhere(QStringLiteral("volume"));
        QDir().mkpath(root + QStringLiteral("/deep/er"));
        QFile marker(root + QStringLiteral("/.metadata_never_index"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.write("kept");
        marker.close();
        QFile partial(root + QStringLiteral("/deep/er/.vault-partial-1234"));
        QVERIFY(partial.open(QIODevice::WriteOnly));
        partial.close();
        QFile document(root + QStringLiteral("/letter.txt"));
        QVERIFY(document.open(QIODevice::WriteOnly));
        document.close();

        // Without a browser nothing is touched.
        QCoro::waitFor(f.manager->prepareVolume(vault));
        QVERIFY(QFileInfo::exists(partial.fileName()));

        // Mounting gives the vault a browser rooted at the prepared folder, so the second
        // prepareVolume call acts.
        vault->setMounted(f.image(vault->record(), root), f.manager->settings());
        QCoro::waitFor(f.manager->prepareVolume(vault));
        QVERIFY(marker.open(QIODevice::ReadOnly));
        QCOMPARE(marker.readAll(), QByteArray("kept"));
        QVERIFY(!QFileInfo::exists(partial.fileName()));
        QStringList names;
        for (const FileItem &item : vault->browser()->directoryItems())
            names << item.name;
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("deep"), QStringLiteral("letter.txt")}));
    }

    // used is total − free; for example, 500 GB − 120 GB = 380 GB. A record capacity of 0 takes
    // the volume total, and a non-zero record capacity overrides it.
    void storageFigures_data()
    {
        QTest::addColumn<qint64>("capacity");
        QTest::addColumn<std::optional<StorageProbe::VolumeSpace>>("volume");
        QTest::addColumn<StorageInfo>("unlocked");
        constexpr qint64 GB = 1000LL * 1000 * 1000;
        const qint64 max = std::numeric_limits<qint64>::max();
        QTest::newRow("capacity from the volume")
            << qint64(0) << std::optional(StorageProbe::VolumeSpace{500 * GB, 120 * GB})
            << StorageInfo{500 * GB, 380 * GB, 120 * GB, std::nullopt};
        QTest::newRow("capacity from the record")
            << 64 * GB << std::optional(StorageProbe::VolumeSpace{500 * GB, 120 * GB})
            << StorageInfo{64 * GB, 380 * GB, 120 * GB, std::nullopt};
        // With no volume figures, capacity stays at the record's 0 and used and free are empty.
        QTest::newRow("figures unreadable") << qint64(0) << std::optional<StorageProbe::VolumeSpace>()
                                           << StorageInfo{0, std::nullopt, std::nullopt, std::nullopt};
        // max − (−1) does not fit in qint64, so used and free are dropped and capacity stays 0
        // instead of taking the volume total.
        QTest::newRow("difference out of range") << qint64(0) << std::optional(StorageProbe::VolumeSpace{max, -1})
                                                << StorageInfo{0, std::nullopt, std::nullopt, std::nullopt};
    }

    void storageFigures()
    {
        QFETCH(qint64, capacity);
        QFETCH(std::optional<StorageProbe::VolumeSpace>, volume);
        QFETCH(StorageInfo, unlocked);
        VaultFixture f;
        // Replaces the environment's storage probes; allocatedSize reports nothing, so the last
        // figure is expected empty in every row.
        f.customize = [volume](VaultManager::Environment &env) {
            env.storage.volumeSpace = [volume](const QString &) { return volume; };
            env.storage.allocatedSize = [](const QString &) { return std::optional<qint64>(); };
        };
        VaultRecord record = f.record(QStringLiteral("Sized"));
        record.capacityBytes = capacity;
        f.loaded({record});
        const auto sized = f.vault();

        f.unlock(sized);
        QCOMPARE(sized->state(), VaultState::unlocked);
        QCOMPARE(sized->storage(), unlocked);

        QVERIFY(QCoro::waitFor(f.manager->lock(sized)));
        // After locking, only the record's capacity remains and the volume figures are cleared,
        // even when that capacity is 0.
        QCOMPARE(sized->storage(), (StorageInfo{capacity, std::nullopt, std::nullopt, std::nullopt}));
    }
};

QTEST_GUILESS_MAIN(tst_Reconciliation)
#include "tst_Reconciliation.moc"
