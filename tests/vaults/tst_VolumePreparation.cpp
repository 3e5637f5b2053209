// A freshly unlocked volume is swept for leftovers before anything is done in
// it: meanwhile its browser shows itself loading, not empty, and the file
// operations asked of it wait.
#include "VaultFixture.h"
#include "support/OperationWait.h"

#include <QSemaphore>
#include <QSignalSpy>

#include <atomic>

class tst_VolumePreparation : public QObject
{
    Q_OBJECT

private slots:
    void operationsWaitForTheSweep();
};

void tst_VolumePreparation::operationsWaitForTheSweep()
{
    // Held until the test lets the sweep go on.
    const auto hold = std::make_shared<QSemaphore>();
    const auto sweeping = std::make_shared<std::atomic_bool>(false);
    VaultFixture f;
    // A failed check must not leave the sweep, and the fixture's teardown
    // after it, waiting for ever.
    struct Release {
        std::shared_ptr<QSemaphore> hold;
        ~Release() { hold->release(16); }
    } release{hold};
    f.customize = [hold, sweeping](VaultManager::Environment &env) {
        env.browser.files.beforeLeftoverSweep = [hold, sweeping](const QString &) {
            *sweeping = true;
            hold->acquire();
        };
    };
    f.loaded({f.record(QStringLiteral("Diary"))});
    const auto vault = f.vault();
    f.disk->passwords.insert(vault->record().imagePath, "right");
    const QString store = FakeDiskImages::volumeStore(vault->record().imagePath);
    QDir().mkpath(store);
    QFile kept(store + QStringLiteral("/kept.txt"));
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.close();
    const QString outside = f.environment.root() + QStringLiteral("/outside.txt");
    QFile incoming(outside);
    QVERIFY(incoming.open(QIODevice::WriteOnly));
    incoming.write("new");
    incoming.close();

    bool unlocked = false;
    auto unlocking = [](VaultManager *manager, VaultManager::Vault vault, bool *done) -> QCoro::Task<> {
        co_await manager->unlock(vault, SecretBytes::make(QStringLiteral("right")));
        *done = true;
    }(f.manager.get(), vault, &unlocked);
    QTRY_VERIFY_OPERATION(sweeping->load());
    const auto browser = vault->browser();
    QVERIFY(browser);
    const QString mount = f.mountFolder(vault);

    // Loading, not an empty vault inviting drops.
    QVERIFY(browser->isLoading());
    QVERIFY(!browser->isVaultEmpty());

    // A drop and a new folder are taken and shown, but touch nothing yet.
    browser->importItems({QUrl::fromLocalFile(outside)}, std::nullopt, false);
    bool folderMade = false;
    auto creating = [](std::shared_ptr<FileBrowserManager> browser, bool *done) -> QCoro::Task<> {
        co_await browser->createFolder();
        *done = true;
    }(browser, &folderMade);
    QTRY_COMPARE_OPERATION(browser->operations().size(), 2);
    const auto touched = [&] {
        return QFileInfo::exists(mount + QStringLiteral("/outside.txt"))
               || QFileInfo::exists(mount + QStringLiteral("/untitled folder"))
               || QDir(mount).entryList({QStringLiteral(".vault-partial-*")}, QDir::Hidden | QDir::AllEntries).size() > 0;
    };
    // Given the time to do it, neither writes into the volume under the sweep.
    QVERIFY(!QTest::qWaitFor(touched, 1000));
    QVERIFY(browser->isLoading());
    QVERIFY(!unlocked);

    hold->release();
    QTRY_VERIFY_OPERATION(unlocked);
    QTRY_VERIFY_OPERATION(folderMade);
    QTRY_VERIFY_OPERATION(browser->operations().isEmpty());
    QVERIFY(!browser->errorMessage());
    QTRY_VERIFY_OPERATION(QFileInfo::exists(mount + QStringLiteral("/outside.txt")));
    QVERIFY(QFileInfo(mount + QStringLiteral("/untitled folder")).isDir());
    QTRY_VERIFY_OPERATION(!browser->isLoading());
    QVERIFY(!browser->isPreparing());
    QTRY_COMPARE_OPERATION(browser->directoryItems().size(), 3);
}

QTEST_GUILESS_MAIN(tst_VolumePreparation)
#include "tst_VolumePreparation.moc"
