// A vault locked the moment an import into it is done, again and again, on
// the real stand-in disk image tools, with the whole application in this
// process and its browser screen shown: what the application itself holds
// in the vault (listings, watchers, previews, transfers) must never refuse
// the lock. Only another program can. Needs FUSE; reports itself skipped
// without it.

#include "RealToolsApplication.h"

#include "app/MainWindow.h"
#include "browser/FileBrowserManager.h"
#include "browser_views/FileBrowserView.h"
#include "support/AwaitTask.h"

#include <QDir>

namespace {
constexpr int slow = 60000;
constexpr int rounds = 4;
constexpr int filesPerFolder = 50;
const QString password = QStringLiteral("correct horse battery");
} // namespace

#define AWAIT(condition, timeout, what) QVERIFY2(QTest::qWaitFor([&] { return bool(condition); }, timeout), what)

class tst_LockAfterImport : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        const QString unavailable = RealToolsApplication::unavailableReason();
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
    }

    // Fault: the application still listed the folder the import had just
    // filled when it asked for the eject, which the eject's unmount then
    // refused ("“Ostrim Vault” is using files in it").
    void importThenLockAtOnce()
    {
        RealToolsApplication fixture;
        fixture.app->start();
        AppModel &model = fixture.app->model();
        // Started as outside a test: the registry loaded, the monitors running.
        AWAIT(model.vaults()->isLoaded(), slow, "the vaults did not load");
        VaultManager &vaults = *model.vaults();
        const QString outside = fixture.tools.folder(QStringLiteral("outside"));

        CreateVaultRequest request;
        request.name = QStringLiteral("Imports");
        request.symbol = QStringLiteral("lock.shield");
        request.directory = fixture.tools.folder(QStringLiteral("vaults"));
        request.capacityBytes = 100'000'000;
        const VaultManager::Creation created = awaitTask(vaults.create(request, SecretBytes::make(password)));
        const VaultManager::Vault vault = created.vault;
        QVERIFY(vault);
        model.setSelectedVaultID(vault->id());
        awaitTask(vaults.unlock(vault, SecretBytes::make(password)));
        QVERIFY2(vault->state() == VaultState::unlocked,
                 qPrintable(vault->lastError() ? vault->lastError()->errorDescription() : QString()));

        for (int round = 0; round < rounds; ++round) {
            // A folder of small files, imported as the Import Folder command does.
            const QString folder = outside + QStringLiteral("/batch %1").arg(round);
            QVERIFY(QDir().mkpath(folder));
            for (int i = 0; i < filesPerFolder; ++i) {
                QFile file(folder + QStringLiteral("/note %1.txt").arg(i));
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(QByteArray(4096, char('a' + i % 26)));
            }
            AWAIT(fixture.app->mainWindow().findChild<FileBrowserView *>(), slow, "the browser screen did not come");
            const std::shared_ptr<FileBrowserManager> browser = vault->browser();
            QVERIFY(browser);
            fixture.panels.importFolder = {QUrl::fromLocalFile(folder)};
            bool began = false;
            const QMetaObject::Connection watching = connect(browser.get(), &FileBrowserManager::operationsChanged,
                                                             this, [&] { began |= !browser->operations().isEmpty(); });
            model.importFolder();
            const QString imported = vault->mounted()->mountPoint.value() + QStringLiteral("/batch %1").arg(round);
            AWAIT(began && browser->operations().isEmpty(), slow, "the import did not finish");
            disconnect(watching);
            QCOMPARE(QDir(imported).entryList(QDir::Files).size(), filesPerFolder);

            // At once, as a user who locks the moment the import is done.
            const bool locked = awaitTask(vaults.lock(vault));
            QVERIFY2(locked, qPrintable(QStringLiteral("round %1: %2").arg(round).arg(
                                 vault->lastError() ? vault->lastError()->errorDescription() : QString())));
            QCOMPARE(vault->state(), VaultState::locked);

            awaitTask(vaults.unlock(vault, SecretBytes::make(password)));
            QCOMPARE(vault->state(), VaultState::unlocked);
        }
    }
};

QTEST_MAIN(tst_LockAfterImport)
#include "tst_LockAfterImport.moc"
