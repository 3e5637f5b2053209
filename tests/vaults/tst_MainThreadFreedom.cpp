// The vault manager never waits on the file system or the fingerprint reader
// on the main thread: a stalled volume or fprintd must not freeze the window.

#include "VaultFixture.h"
#include "VaultOperationSupport.h"

#include "platform/FakeApplicationActivity.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>

#include <atomic>

namespace {

bool onMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// A call into the system that the test holds open for two seconds (or until
// it lets go), noting whether it ever came on the main thread.
class Stall
{
public:
    static constexpr int holdMilliseconds = 2000;

    void enter()
    {
        if (onMainThread())
            m_onMainThread = true;
        ++m_calls;
        if (!m_open) {
            m_released.tryAcquire(1, holdMilliseconds);
            m_open = true;
        }
    }
    void release()
    {
        m_open = true;
        m_released.release();
    }
    int calls() const { return m_calls; }
    bool cameOnMainThread() const { return m_onMainThread; }

private:
    QSemaphore m_released;
    std::atomic<bool> m_open{false};
    std::atomic<int> m_calls{0};
    std::atomic<bool> m_onMainThread{false};
};

// A fingerprint reader that counts its questions and notes the threads they
// came on; it can hold the next one open until the test lets go.
class CountingBiometry final : public Biometry
{
public:
    Status status() const override
    {
        {
            const QMutexLocker locker(&m_mutex);
            m_threads.append(QThread::currentThread());
        }
        if (m_holding)
            m_released.acquire();
        const QMutexLocker locker(&m_mutex);
        return answer;
    }

    void setAnswer(Status status)
    {
        const QMutexLocker locker(&m_mutex);
        answer = status;
    }
    void hold() { m_holding = true; }
    void release()
    {
        m_holding = false;
        m_released.release(100);
    }
    int calls() const
    {
        const QMutexLocker locker(&m_mutex);
        return int(m_threads.size());
    }
    bool askedOnMainThread() const
    {
        const QMutexLocker locker(&m_mutex);
        return m_threads.contains(QCoreApplication::instance()->thread());
    }

    static Status ready() { return {true, Kind::touchID, std::nullopt}; }
    static Status notEnrolled() { return {false, Kind::none, Failure::notEnrolled}; }

private:
    mutable QMutex m_mutex;
    mutable QList<QThread *> m_threads;
    Status answer = ready();
    mutable QSemaphore m_released;
    std::atomic<bool> m_holding{false};
};

enum class Operation { storageOfALockedVault, storageOfAnUnlockedVault, unlockIntoAnOldFolder, lock, reconcileAnEjectedVault };

// Counts the ticks of a 50 ms timer while the task runs.
template <typename T>
int ticksWhile(QCoro::Task<T> task, Stall &stall)
{
    int ticks = 0;
    QTimer timer;
    timer.setInterval(50);
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start();
    // Bound to the timer: never delivered into a later case.
    QTimer::singleShot(Stall::holdMilliseconds, Qt::PreciseTimer, &timer, [&stall] { stall.release(); });
    awaitTask(std::move(task));
    return ticks;
}

} // namespace

Q_DECLARE_METATYPE(Operation)

class tst_MainThreadFreedom : public QObject
{
    Q_OBJECT

private slots:
    void aStalledFileSystemLeavesTheMainThreadFree_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::newRow("storage figures of a locked vault") << Operation::storageOfALockedVault;
        QTest::newRow("storage figures of an unlocked vault") << Operation::storageOfAnUnlockedVault;
        QTest::newRow("unlock into a mount folder left behind") << Operation::unlockIntoAnOldFolder;
        QTest::newRow("lock") << Operation::lock;
        QTest::newRow("reconciliation of a vault ejected elsewhere") << Operation::reconcileAnEjectedVault;
    }

    // Each operation reaches a file-system call that stalls for two seconds;
    // the main thread meanwhile answers a 50 ms timer.
    void aStalledFileSystemLeavesTheMainThreadFree()
    {
        QFETCH(Operation, operation);
        VaultFixture f;
        Stall stall;
        bool stalling = false;
        f.customize = [&](VaultManager::Environment &env) {
            const auto isMountPoint = env.isMountPoint;
            env.isMountPoint = [&stall, &stalling, isMountPoint](const QString &path) {
                if (stalling)
                    stall.enter();
                return isMountPoint(path);
            };
            const auto allocatedSize = env.storage.allocatedSize;
            env.storage.allocatedSize = [&stall, &stalling, allocatedSize](const QString &file) {
                if (stalling)
                    stall.enter();
                return allocatedSize(file);
            };
            const auto volumeSpace = env.storage.volumeSpace;
            env.storage.volumeSpace = [&stall, &stalling, volumeSpace](const QString &folder) {
                if (stalling)
                    stall.enter();
                return volumeSpace(folder);
            };
        };
        f.volumeSpace = StorageProbe::VolumeSpace{1000, 400};
        const VaultRecord record = f.record(QStringLiteral("Stalled"));
        f.loaded({record});
        const auto vault = f.vault();
        if (operation == Operation::storageOfAnUnlockedVault || operation == Operation::lock
            || operation == Operation::reconcileAnEjectedVault)
            f.unlock(vault);
        if (operation == Operation::unlockIntoAnOldFolder)
            QVERIFY(QDir().mkpath(f.mountFolder(vault)));
        VaultFixture::settle();

        stalling = true;
        QElapsedTimer elapsed;
        elapsed.start();
        int ticks = 0;
        switch (operation) {
        case Operation::storageOfALockedVault:
        case Operation::storageOfAnUnlockedVault: ticks = ticksWhile(f.manager->refreshStorage(vault), stall); break;
        case Operation::unlockIntoAnOldFolder:
            ticks = ticksWhile(f.manager->unlock(vault, SecretBytes::make(QStringLiteral("pw"))), stall);
            QCOMPARE(vault->state(), VaultState::unlocked);
            break;
        case Operation::lock:
            ticks = ticksWhile(f.manager->lock(vault), stall);
            QCOMPARE(vault->state(), VaultState::locked);
            break;
        case Operation::reconcileAnEjectedVault:
            f.disk->attached.clear();
            ticks = ticksWhile(f.manager->reconcile(), stall);
            QCOMPARE(vault->state(), VaultState::locked);
            break;
        }

        QVERIFY(stall.calls() > 0);
        QVERIFY2(elapsed.elapsed() >= Stall::holdMilliseconds - 100,
                 qPrintable(QStringLiteral("the stall was not waited for: %1 ms, %2 calls").arg(elapsed.elapsed()).arg(stall.calls())));
        // 40 at most in two seconds: a main thread held by the stall counts none.
        QVERIFY2(ticks >= 25, qPrintable(QStringLiteral("%1 ticks").arg(ticks)));
        QVERIFY(!stall.cameOnMainThread());
    }

    // A storage reading that a later change overtook while it waited on the
    // volume is dropped: the figures stay those of the vault as it is now.
    void anOvertakenStorageReadingIsDropped_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::newRow("locked") << QStringLiteral("lock");
        QTest::newRow("read again") << QStringLiteral("refresh");
        QTest::newRow("image gone") << QStringLiteral("unavailable");
    }

    void anOvertakenStorageReadingIsDropped()
    {
        QFETCH(QString, meanwhile);
        VaultFixture f;
        QSemaphore released;
        std::atomic<bool> holding{false};
        std::atomic<int> held{0};
        f.customize = [&](VaultManager::Environment &env) {
            const auto volumeSpace = env.storage.volumeSpace;
            env.storage.volumeSpace = [&, volumeSpace](const QString &folder) {
                const auto space = volumeSpace(folder);
                if (holding.exchange(false)) {
                    ++held;
                    released.acquire();
                }
                return space;
            };
        };
        f.volumeSpace = StorageProbe::VolumeSpace{1000, 400};
        f.loaded({f.record(QStringLiteral("Overtaken"))});
        const auto vault = f.vault();
        f.unlock(vault);
        QCOMPARE(vault->storage()->usedBytes, 600);

        holding = true;
        auto first = f.manager->refreshStorage(vault);
        QTRY_COMPARE(held.load(), 1);
        if (meanwhile == QLatin1String("lock")) {
            // The held reading holds the eject back for the lock's grace,
            // no longer.
            auto locking = f.manager->lock(vault);
            f.clock.advance(VaultManager::lockGrace);
            QVERIFY(QCoro::waitFor(std::move(locking)));
            QCOMPARE(vault->storage()->usedBytes, std::nullopt);
        } else if (meanwhile == QLatin1String("refresh")) {
            f.volumeSpace = StorageProbe::VolumeSpace{1000, 100};
            QCoro::waitFor(f.manager->refreshStorage(vault));
            QCOMPARE(vault->storage()->usedBytes, 900);
        } else {
            f.disk->attached.clear();
            QVERIFY(QFile::remove(vault->record().imagePath));
            QCoro::waitFor(f.manager->reconcile());
            QCOMPARE(vault->state(), VaultState::unavailable);
            QCOMPARE(vault->storage(), std::nullopt);
        }
        const std::optional<StorageInfo> expected = vault->storage();
        released.release();
        QCoro::waitFor(std::move(first));
        QCOMPARE(vault->storage(), expected);
    }

    // Two unlocks asked for at once: the second finds the first under way
    // once the image has been looked at, and attaches nothing.
    void twoUnlocksAtOnceAttachOnce()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Twice"))});
        const auto vault = f.vault();
        f.disk->calls.clear();
        auto first = f.manager->unlock(vault, SecretBytes::make(QStringLiteral("pw")));
        auto second = f.manager->unlock(vault, SecretBytes::make(QStringLiteral("pw")));
        QCoro::waitFor(std::move(first));
        QCoro::waitFor(std::move(second));
        QCOMPARE(vault->state(), VaultState::unlocked);
        QCOMPARE(vault->lastError(), std::nullopt);
        QCOMPARE(f.disk->count(QStringLiteral("attach")), 1);
    }

    // Loading reads once, off the main thread; screens then read the kept
    // value as often as they like without asking the reader again.
    void touchIDAvailabilityIsKeptOffTheMainThread()
    {
        VaultFixture f;
        CountingBiometry reader;
        f.customize = [&](VaultManager::Environment &env) { env.biometry = &reader; };
        f.makeManager();
        QSignalSpy changed(f.manager.get(), &VaultManager::touchIDAvailableChanged);
        QVERIFY(!f.manager->touchIDAvailable());
        QCOMPARE(reader.calls(), 0);

        QCoro::waitFor(f.manager->load());
        QTRY_VERIFY(f.manager->touchIDAvailable());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(reader.calls(), 1);
        for (int redraw = 0; redraw < 1000; ++redraw)
            QVERIFY(f.manager->touchIDAvailable());
        QCOMPARE(reader.calls(), 1);
        QVERIFY(!reader.askedOnMainThread());

        // The same answer again: nobody is told.
        f.manager->refreshTouchIDAvailability();
        QTRY_COMPARE(reader.calls(), 2);
        VaultFixture::settle();
        QCOMPARE(changed.size(), 1);
        QVERIFY(!reader.askedOnMainThread());
    }

    // Becoming the active application again reads afresh.
    void touchIDAvailabilityFollowsTheApplicationBecomingActive()
    {
        VaultFixture f;
        CountingBiometry reader;
        const auto activation = std::make_shared<FakeApplicationActivity>();
        f.customize = [&](VaultManager::Environment &env) {
            env.biometry = &reader;
            env.activation = activation;
        };
        f.loaded({});
        QTRY_VERIFY(f.manager->touchIDAvailable());
        QCOMPARE(activation->startCount(), 1);

        reader.setAnswer(CountingBiometry::notEnrolled());
        QSignalSpy changed(f.manager.get(), &VaultManager::touchIDAvailableChanged);
        activation->sendBecameActive();
        QTRY_VERIFY(!f.manager->touchIDAvailable());
        QCOMPARE(changed.size(), 1);
        QVERIFY(!reader.askedOnMainThread());
    }

    // Screens asking while a reading runs get one more reading after it, not
    // one each.
    void touchIDRequestsWhileReadingAreCoalesced()
    {
        VaultFixture f;
        CountingBiometry reader;
        f.customize = [&](VaultManager::Environment &env) { env.biometry = &reader; };
        f.makeManager();
        reader.hold();
        f.manager->refreshTouchIDAvailability();
        QTRY_COMPARE(reader.calls(), 1);
        for (int screen = 0; screen < 5; ++screen)
            f.manager->refreshTouchIDAvailability();
        reader.release();
        QTRY_VERIFY(f.manager->touchIDAvailable());
        QTRY_COMPARE(reader.calls(), 2);
        VaultFixture::settle();
        QCOMPARE(reader.calls(), 2);
    }

    // Turning Touch ID on asks the reader afresh, off the main thread, and
    // the kept value follows the answer.
    void turningTouchIDOnReadsAfresh()
    {
        VaultFixture f;
        CountingBiometry reader;
        f.customize = [&](VaultManager::Environment &env) { env.biometry = &reader; };
        f.loaded({f.record(QStringLiteral("Safe"))});
        QTRY_VERIFY(f.manager->touchIDAvailable());
        const int before = reader.calls();

        reader.setAnswer(CountingBiometry::notEnrolled());
        const SecretPtr password = SecretBytes::make(QStringLiteral("pw"));
        const auto failure = vaultFailure(f.manager->setTouchID(f.vault(), true, password));
        QVERIFY(failure);
        QCOMPARE(failure->code(), VaultError::Code::touchIDUnavailable);
        QCOMPARE(failure->text(), QStringLiteral("No fingerprints are enrolled for your account."));
        QVERIFY(isWiped(password));
        QVERIFY(reader.calls() > before);
        QVERIFY(!reader.askedOnMainThread());
        QVERIFY(!f.manager->touchIDAvailable());
        QVERIFY(!f.vault()->record().touchIDEnabled);
    }
};

QTEST_GUILESS_MAIN(tst_MainThreadFreedom)
#include "tst_MainThreadFreedom.moc"
