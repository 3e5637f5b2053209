/*
 * Checks VaultController on its own: its starting values, that moveTo raises generation on each
 * assignment before stateChanged is sent, that setters signal only on an actual change, and how
 * setMounted keeps, replaces or closes the file browser as the mount point moves. controller()
 * builds each controller with a FileBrowserManager::Environment pointing at the clock and
 * workspace owned by the test object, which outlive every controller a test makes.
 */
#include "support/ManualClock.h"
#include "support/RecordingWorkspace.h"

#include "vaults/VaultController.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class tst_VaultController : public QObject
{
    Q_OBJECT

private:
    ManualClock m_clock;
    RecordingWorkspace m_workspace;

    // Each call draws a new random id, so two records never share one.
    VaultRecord record() const
    {
        VaultRecord record;
        record.id = QUuid::createUuid();
        record.name = QStringLiteral("Taxes");
        record.imagePath = QStringLiteral("/images/Taxes.asif");
        return record;
    }

    std::unique_ptr<VaultController> controller()
    {
        FileBrowserManager::Environment env;
        env.clock = &m_clock;
        env.workspace = &m_workspace;
        return std::make_unique<VaultController>(record(), env);
    }

    // The image path and disk stay fixed; only the mount point varies between calls.
    static MountedImage image(std::optional<QString> mountPoint)
    {
        MountedImage image;
        image.imagePath = QStringLiteral("/images/Taxes.asif");
        image.wholeDisk = QStringLiteral("disk4");
        image.mountPoint = std::move(mountPoint);
        return image;
    }

private slots:
    void newControllerIsLockedAndEmpty()
    {
        const VaultRecord given = record();
        // Built without an environment, unlike those from controller().
        const VaultController vault(given);
        QCOMPARE(vault.id(), given.id);
        QCOMPARE(vault.record(), given);
        QCOMPARE(vault.state(), VaultState::locked);
        QCOMPARE(vault.mounted(), std::nullopt);
        QVERIFY(!vault.lastError());
        QCOMPARE(vault.storage(), std::nullopt);
        QVERIFY(!vault.browser());
        QCOMPARE(vault.generation(), 0);
    }

    void moveToCountsEveryAssignmentAndTellsAfterBoth()
    {
        auto vault = controller();
        QList<qint64> seen;
        connect(vault.get(), &VaultController::stateChanged, this, [&] { seen << vault->generation(); });

        // Moving to the state it is already in still raises the generation, but sends no
        // stateChanged.
        vault->moveTo(VaultState::locked);
        QCOMPARE(vault->generation(), 1);
        QVERIFY(seen.isEmpty());

        vault->moveTo(VaultState::unlocking);
        QCOMPARE(vault->state(), VaultState::unlocking);
        QCOMPARE(vault->generation(), 2);
        // An observer never sees the new state with the old count.
        QCOMPARE(seen, QList<qint64>{2});
    }

    void changeRules()
    {
        auto vault = controller();
        QSignalSpy errors(vault.get(), &VaultController::lastErrorChanged);
        QSignalSpy records(vault.get(), &VaultController::recordChanged);
        QSignalSpy figures(vault.get(), &VaultController::storageChanged);
        QSignalSpy browsers(vault.get(), &VaultController::browserChanged);

        vault->setLastError(VaultError::busy(QStringLiteral("Preview")));
        // An equal error a second time sends nothing; a different one does.
        vault->setLastError(VaultError::busy(QStringLiteral("Preview")));
        QCOMPARE(errors.count(), 1);
        vault->setLastError(VaultError::busy(QStringLiteral("Finder")));
        QCOMPARE(errors.count(), 2);

        vault->setRecord(vault->record());
        QCOMPARE(records.count(), 0);
        // setRecord with an equal record sends nothing, while updateRecord signals even when the
        // function changes nothing.
        vault->updateRecord([](VaultRecord &) {});
        QCOMPARE(records.count(), 1);

        vault->setStorage(StorageInfo{10, std::nullopt, std::nullopt, 5});
        vault->setStorage(StorageInfo{10, std::nullopt, std::nullopt, 5});
        QCOMPARE(figures.count(), 1);
        // 0 where nullopt stood counts as a change.
        vault->setStorage(StorageInfo{10, 0, std::nullopt, 5});
        QCOMPARE(figures.count(), 2);

        // Signals once, although no browser was set before.
        vault->setBrowser(nullptr);
        QCOMPARE(browsers.count(), 1);
    }

    void setMountedKeepsReplacesOrEndsTheBrowser()
    {
        QTemporaryDir dir;
        const QString first = dir.filePath(QStringLiteral("first"));
        const QString second = dir.filePath(QStringLiteral("second"));
        auto vault = controller();
        QSignalSpy browsers(vault.get(), &VaultController::browserChanged);
        QSignalSpy mounted(vault.get(), &VaultController::mountedChanged);
        AppSettings settings;
        settings.defaultViewMode = BrowserViewMode::grid;
        settings.previewsEnabled = false;

        vault->setMounted(image(first), settings);
        const auto opened = vault->browser();
        QVERIFY(opened);
        QCOMPARE(opened->root(), QUrl::fromLocalFile(first));
        QCOMPARE(opened->viewMode(), BrowserViewMode::grid);
        // The first browser takes its view mode and previews setting from the settings given.
        QCOMPARE(opened->previewsEnabled(), false);
        QCOMPARE(browsers.count(), 1);

        // Same mount point, other disk: the browser stays, nobody is told of it.
        MountedImage again = image(first);
        again.wholeDisk = QStringLiteral("disk5");
        vault->setMounted(again, settings);
        QCOMPARE(vault->browser(), opened);
        QCOMPARE(browsers.count(), 1);
        // mountedChanged is sent for each setMounted call, even when the browser is kept.
        QCOMPARE(mounted.count(), 2);

        vault->setMounted(image(second), AppSettings());
        const auto moved = vault->browser();
        QVERIFY(moved && moved != opened);
        QVERIFY(opened->isClosed());
        QCOMPARE(moved->root(), QUrl::fromLocalFile(second));
        // The browser for the new mount point takes default settings, whose view mode is list, and
        // the old browser is closed.
        QCOMPARE(moved->viewMode(), BrowserViewMode::list);

        // An image without a mount point stays recorded, but its browser is closed and dropped.
        vault->setMounted(image(std::nullopt), settings);
        QVERIFY(!vault->browser());
        QVERIFY(moved->isClosed());
        QCOMPARE(vault->mounted(), image(std::nullopt));

        const int before = int(browsers.count());
        vault->setMounted(std::nullopt, settings);
        QCOMPARE(vault->mounted(), std::nullopt);
        // Clearing the mount sends browserChanged again, though the browser was already gone.
        QCOMPARE(browsers.count(), before + 1);
    }
};

QTEST_GUILESS_MAIN(tst_VaultController)
#include "tst_VaultController.moc"
