/*
 * Tests how VaultManager loads and saves its registry and settings through VaultRepository, and
 * its vault lookups and removal. Some tests prepare files, then call makeManager and load
 * themselves; others start from loaded. Saves run in the background, so tests call waitForSaves
 * before reading a file back. Files that cannot be used are moved aside under ".unreadable-" names
 * and listed in setAsideFiles. When saving fails, saveError reports it until a later save
 * succeeds. main enters a private mount namespace first, so that one test may bind-mount a file.
 */
#include "VaultFixture.h"
#include "VaultOperationSupport.h"

#include "support/MountNamespace.h"

#include "platform/InodeBookmarks.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <sys/mount.h>
#include <future>

#include <sys/stat.h>

namespace {
// Set in main. Only when it is true may aFileHeldBackIsShownAtEverySave mount, so the mount stays
// inside this process's namespace.
bool isolatedMounts = false;
}

class tst_VaultLoading : public QObject
{
    Q_OBJECT

private:
    // The permission bits, including setuid, setgid and sticky, or 0 when stat fails.
    static mode_t modeOf(const QString &path)
    {
        struct stat info {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            return 0;
        return info.st_mode & 07777;
    }

    // An empty array when the file cannot be opened.
    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Creates the parent folders first, since most paths sit in a data directory that does not yet
    // exist.
    static void write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // A folder with an entry where the file belongs: no rename replaces it,
    // not even one by root.
    static void blockWrites(const QString &path)
    {
        QFile::remove(path);
        QVERIFY(QDir().mkpath(path + QStringLiteral("/in the way")));
    }

    // The records of the listed vaults, in list order, for comparison with the stored registry.
    static QList<VaultRecord> recordsOf(const VaultManager &manager)
    {
        QList<VaultRecord> records;
        for (const auto &vault : manager.vaults())
            records << vault->record();
        return records;
    }

private slots:
    void firstStartWritesAnEmptyRegistry()
    {
        VaultFixture f;
        VaultManager &manager = f.makeManager();
        QSignalSpy loaded(&manager, &VaultManager::isLoadedChanged);
        // The data directory is absent, so load must create it (0700) along with a registry file
        // (0600).
        QVERIFY(!QFileInfo::exists(f.dataDirectory()));

        QCoro::waitFor(manager.load());

        QVERIFY(manager.isLoaded());
        QCOMPARE(loaded.count(), 1);
        QVERIFY(manager.vaults().isEmpty());
        QCOMPARE(manager.settings(), AppSettings());
        manager.waitForSaves();
        const QJsonObject registry = QJsonDocument::fromJson(contents(f.repository().registryPath())).object();
        QCOMPARE(registry.value(QStringLiteral("version")).toInt(), 1);
        QVERIFY(registry.value(QStringLiteral("vaults")).isArray());
        QVERIFY(registry.value(QStringLiteral("vaults")).toArray().isEmpty());
        QCOMPARE(modeOf(f.dataDirectory()), mode_t(0700));
        QCOMPARE(modeOf(f.repository().registryPath()), mode_t(0600));
        // Default settings are not written until they change.
        QVERIFY(!QFileInfo::exists(f.repository().settingsPath()));
        // With no vaults the attached images are still listed once.
        QCOMPARE(f.disk->operations(), QStringList{QStringLiteral("attachedImages")});
    }

    void recordsBecomeLockedControllers()
    {
        VaultFixture f;
        const VaultRecord first = f.record(QStringLiteral("First"));
        const VaultRecord second = f.record(QStringLiteral("Second"));
        VaultManager &manager = f.loaded({first, second});

        QCOMPARE(manager.vaults().size(), 2);
        QCOMPARE(f.vault(0)->record(), first);
        QCOMPARE(f.vault(1)->record(), second);
        for (const auto &vault : manager.vaults()) {
            QCOMPARE(vault->state(), VaultState::locked);
            QVERIFY(!vault->browser());
            // The first reconciliation found it locked: one state assignment.
            QCOMPARE(vault->generation(), 1);
            QVERIFY(vault->storage());
            // 1 << 30 is 1 GiB. usedBytes stays unknown while the vault is locked.
            QCOMPARE(vault->storage()->virtualCapacity, qint64(1) << 30);
            QCOMPARE(vault->storage()->physicalBytes, StorageProbe::systemAllocatedSize(vault->record().imagePath));
            QCOMPARE(vault->storage()->usedBytes, std::nullopt);
        }
        QCOMPARE(f.storedRegistry()->vaults, (QList<VaultRecord>{first, second}));
    }

    void loadingRunsOnce()
    {
        VaultFixture f;
        VaultManager &manager = f.loaded({f.record(QStringLiteral("Only"))});
        const auto vault = f.vault();
        // The registry is emptied on disk. A second load must neither read it nor list the
        // attached images again.
        f.writeRegistry({});
        QCoro::waitFor(manager.load());
        QCOMPARE(manager.vaults(), QList<VaultManager::Vault>{vault});
        QCOMPARE(f.disk->count(QStringLiteral("attachedImages")), 1);
    }

    void aRegistryOfAnotherVersionIsWrittenBackAsVersionOne()
    {
        VaultFixture f;
        const VaultRecord record = f.record(QStringLiteral("Old"));
        VaultRepository::RegistryFile registry;
        // A version other than 1 is still read, and the registry is written back as version 1.
        registry.version = 2;
        registry.vaults = {record};
        const FileUtilities::MainThreadFileAccess settingUp;
        f.repository().write(registry, f.repository().registryPath());
        f.makeManager();
        QCoro::waitFor(f.manager->load());
        QCOMPARE(f.manager->vaults().size(), 1);
        QCOMPARE(f.storedRegistry()->version, 1);
        QCOMPARE(f.storedRegistry()->vaults, QList<VaultRecord>{record});
    }

    void aStaleBookmarkIsRefreshed()
    {
        VaultFixture f;
        // These bookmarks depend on the file's identity, so the replacement file below makes the
        // stored bookmark stale at the same path.
        InodeBookmarks inodes;
        f.bookmarkLayer = &inodes;
        VaultRecord record = f.record(QStringLiteral("Replaced"));
        record.bookmark = inodes.create(record.imagePath);
        QVERIFY(record.bookmark);
        // Another file takes the image's place.
        QVERIFY(QFile::rename(record.imagePath, f.imagePath(QStringLiteral("kept"))));
        write(record.imagePath, "another");
        const auto fresh = inodes.create(record.imagePath);
        QVERIFY(fresh && fresh != record.bookmark);

        f.loaded({record});
        // The path is kept and the renewed bookmark both replaces the old one in memory and is
        // saved.
        QCOMPARE(f.vault()->record().bookmark, fresh);
        QCOMPARE(f.vault()->record().imagePath, record.imagePath);
        QCOMPARE(f.storedRegistry()->vaults.at(0).bookmark, fresh);
    }

    void aMovedImageIsFoundThroughItsBookmark()
    {
        VaultFixture f;
        VaultRecord moved = f.record(QStringLiteral("Moved"));
        VaultRecord kept = f.record(QStringLiteral("Kept"));
        const QString newPath = f.environment.root() + QStringLiteral("/elsewhere/Moved.asif");
        QDir().mkpath(QFileInfo(newPath).path());
        QVERIFY(QFile::rename(moved.imagePath, newPath));
        // Resolved through a link: the record keeps the real path.
        const QString link = f.environment.root() + QStringLiteral("/link");
        QVERIFY(QFile::link(QFileInfo(newPath).path(), link));
        const QString throughLink = link + QStringLiteral("/Moved.asif");
        moved.bookmark = QByteArray("moved-data");
        // The second value marks the resolution as stale, which makes loading take the new path
        // and renew the bookmark. "kept-data" resolves fresh to its own path and stays as it is,
        // and "unknown" has no resolution and is left untouched.
        f.bookmarks.resolutions.insert("moved-data", {throughLink, true});
        kept.bookmark = QByteArray("kept-data");
        f.bookmarks.resolutions.insert("kept-data", {kept.imagePath, false});
        VaultRecord unresolved = f.record(QStringLiteral("Unresolved"));
        unresolved.bookmark = QByteArray("unknown");

        f.loaded({moved, kept, unresolved});

        QCOMPARE(f.vault(0)->record().imagePath, QFileInfo(newPath).canonicalFilePath());
        QCOMPARE(f.vault(0)->record().bookmark, ScriptedBookmarks::dataFor(throughLink));
        QCOMPARE(f.vault(0)->state(), VaultState::locked);
        QCOMPARE(f.vault(1)->record(), kept);
        QCOMPARE(f.vault(2)->record(), unresolved);
        QCOMPARE(f.storedRegistry()->vaults.at(0).imagePath, QFileInfo(newPath).canonicalFilePath());
    }

    void bookmarkResolutionCornerCases()
    {
        VaultFixture f;
        f.makeManager();
        VaultRecord record = f.record(QStringLiteral("Corner"));
        // It looks at the file system: never on the main thread.
        const auto resolveBookmark = [&f](const VaultRecord &stored) {
            // std::async runs the call on its own thread, and get() blocks until it returns.
            return std::async(std::launch::async, [&f, stored] { return f.manager->resolveBookmark(stored); }).get();
        };

        // Resolved to a path with nothing there: the path stays, the stale
        // bookmark is renewed where possible.
        record.bookmark = QByteArray("gone");
        const QString nowhere = f.imagePath(QStringLiteral("nowhere"));
        f.bookmarks.resolutions.insert("gone", {nowhere, true});
        VaultRecord resolved = resolveBookmark(record);
        QCOMPARE(resolved.imagePath, record.imagePath);
        QCOMPARE(resolved.bookmark, ScriptedBookmarks::dataFor(nowhere));

        // A stale bookmark that cannot be renewed is dropped.
        f.bookmarks.unbookmarkable << nowhere;
        resolved = resolveBookmark(record);
        QCOMPARE(resolved.bookmark, std::nullopt);

        // No bookmark: nothing is asked.
        record.bookmark.reset();
        f.bookmarks.created.clear();
        QCOMPARE(resolveBookmark(record), record);
        QVERIFY(f.bookmarks.created.isEmpty());
    }

    void anUnreadableRegistryIsSetAsideNeverOverwritten()
    {
        VaultFixture f;
        // The JSON is valid, but the id is not a UUID, so the whole registry is refused.
        const QByteArray damaged = R"({"version":1,"vaults":[{"id":"not a uuid"}]})";
        write(f.repository().registryPath(), damaged);

        f.makeManager();
        QCoro::waitFor(f.manager->load());

        QVERIFY(f.manager->isLoaded());
        QVERIFY(f.manager->vaults().isEmpty());
        QCOMPARE(f.manager->setAsideFiles().size(), 1);
        const QString aside = f.manager->setAsideFiles().at(0);
        QVERIFY(aside.startsWith(f.repository().registryPath() + QStringLiteral(".unreadable-")));
        // The damaged bytes survive under the set-aside name.
        QCOMPARE(contents(aside), damaged);
        // The list written from now on is the one in memory, beside the old file.
        QCOMPARE(f.storedRegistry()->vaults, QList<VaultRecord>());
    }

    void unreadableSettingsGiveDefaultsAndAreSetAside()
    {
        VaultFixture f;
        write(f.repository().settingsPath(), "not json");
        f.makeManager();
        QCoro::waitFor(f.manager->load());
        QCOMPARE(f.manager->settings(), AppSettings());
        QCOMPARE(f.manager->setAsideFiles().size(), 1);
        QCOMPARE(contents(f.manager->setAsideFiles().at(0)), QByteArray("not json"));
        // The settings file is moved aside and not rewritten, since the defaults have not changed.
        QVERIFY(!QFileInfo::exists(f.repository().settingsPath()));
    }

    void oversizedFilesAreSetAsideUnread_data()
    {
        QTest::addColumn<bool>("registry");
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("registry") << true << false;
        QTest::newRow("registry as a link to a big file") << true << true;
        QTest::newRow("settings") << false << false;
    }

    // Valid files, only too big: read whole, such a file could hold the
    // start-up for minutes and take all the memory.
    void oversizedFilesAreSetAsideUnread()
    {
        QFETCH(bool, registry);
        QFETCH(bool, throughLink);
        VaultFixture f;
        // The valid text plus maximumFileSize spaces is always over the limit, so size alone
        // decides the result.
        const QByteArray padding(VaultRepository::maximumFileSize, ' ');
        QByteArray text;
        if (registry) {
            const FileUtilities::MainThreadFileAccess encoding;
            text = VaultRepository::encode(VaultRepository::RegistryFile{1, {f.record(QStringLiteral("Big"))}});
        } else {
            text = R"({"idleTimeout":"oneHour"})";
        }
        text += padding;
        const QString path = registry ? f.repository().registryPath() : f.repository().settingsPath();
        if (throughLink) {
            const QString target = f.imagesDirectory() + QStringLiteral("/big.json");
            write(target, text);
            QDir().mkpath(f.repository().directory());
            QVERIFY(QFile::link(target, path));
        } else {
            write(path, text);
        }

        f.makeManager();
        QCoro::waitFor(f.manager->load());
        QVERIFY(f.manager->isLoaded());
        QVERIFY(f.manager->vaults().isEmpty());
        QCOMPARE(f.manager->settings(), AppSettings());
        QCOMPARE(f.manager->setAsideFiles().size(), 1);
        QVERIFY(f.manager->setAsideFiles().at(0).startsWith(path + QStringLiteral(".unreadable-")));
        // Through a link, the link itself is set aside and its target stays where it was.
        QCOMPARE(QFileInfo(f.manager->setAsideFiles().at(0)).isSymLink(), throughLink);
    }

    void temporariesOfInterruptedWritesAreRemovedAtLoading()
    {
        VaultFixture f;
        const QString folder = f.repository().directory() + QLatin1Char('/');
        // Only a dot, "vaults.json" or "settings.json", a dot and exactly six letters or digits
        // count as a temporary. The kept names break one rule each: 5 characters, 7 characters, no
        // leading dot, another base name, and a '-' in the suffix.
        const QStringList stale{QStringLiteral(".vaults.json.Ab3xY9"), QStringLiteral(".settings.json.000000")};
        const QStringList kept{QStringLiteral(".vaults.json.Ab3xY"), QStringLiteral(".vaults.json.Ab3xY9z"),
                               QStringLiteral("vaults.json.Ab3xY9"), QStringLiteral(".other.json.Ab3xY9"),
                               QStringLiteral(".settings.json.Ab-xY9")};
        for (const QString &name : stale + kept)
            write(folder + name, "{\"version\":1,\"vaults\":[]}");

        f.makeManager();
        QCoro::waitFor(f.manager->load());
        for (const QString &name : stale)
            QVERIFY2(!QFileInfo::exists(folder + name), qPrintable(name));
        for (const QString &name : kept)
            QVERIFY2(QFileInfo::exists(folder + name), qPrintable(name));
        QVERIFY(f.manager->setAsideFiles().isEmpty());
    }

    void storedSettingsAreTakenWithoutBeingWritten()
    {
        VaultFixture f;
        AppSettings stored;
        stored.idleTimeout = IdleTimeout::oneHour;
        stored.previewsEnabled = false;
        const FileUtilities::MainThreadFileAccess settingUp;
        f.repository().write(stored, f.repository().settingsPath());
        // The file's modification time is kept to show that loading does not rewrite it.
        const QDateTime written = QFileInfo(f.repository().settingsPath()).lastModified();

        f.makeManager();
        QSignalSpy changed(f.manager.get(), &VaultManager::settingsChanged);
        QCoro::waitFor(f.manager->load());
        QCOMPARE(f.manager->settings(), stored);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(QFileInfo(f.repository().settingsPath()).lastModified(), written);
        QVERIFY(f.manager->setAsideFiles().isEmpty());
    }

    void settingsAreSavedOnlyWhenTheyChangeAfterLoading()
    {
        VaultFixture f;
        VaultManager &manager = f.makeManager();
        const QString path = f.repository().settingsPath();
        AppSettings changed;
        changed.idleTimeout = IdleTimeout::tenMinutes;

        // Before loading nothing is written, not even a changed value.
        manager.setSettings(changed);
        manager.waitForSaves();
        QVERIFY(!QFileInfo::exists(path));
        manager.setSettings(AppSettings());

        QCoro::waitFor(manager.load());
        QSignalSpy told(&manager, &VaultManager::settingsChanged);

        manager.setSettings(AppSettings());
        manager.waitForSaves();
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(told.count(), 0);

        // An update that changes nothing still signals, but writes nothing.
        manager.updateSettings([](AppSettings &) {});
        QCOMPARE(told.count(), 1);
        manager.waitForSaves();
        QVERIFY(!QFileInfo::exists(path));

        manager.updateSettings([](AppSettings &settings) { settings.idleTimeout = IdleTimeout::tenMinutes; });
        QCOMPARE(told.count(), 2);
        manager.waitForSaves();
        QCOMPARE(f.repository().readSettings(), changed);

        // Writing is decided by comparing with the value in memory, not with the file. Setting the
        // current value again writes nothing even with the file gone; only a real change writes it
        // back.
        QVERIFY(QFile::remove(path));
        manager.setSettings(changed);
        manager.waitForSaves();
        QVERIFY(!QFileInfo::exists(path));
        manager.setSettings(AppSettings());
        QCOMPARE(told.count(), 3);
        manager.waitForSaves();
        QCOMPARE(f.repository().readSettings(), AppSettings());
    }

    // Each operation still succeeds, but the failure stays visible until the
    // file is written again: what is in memory would be lost at the next start.
    void aFailedSaveIsShownUntilTheFileIsWritten_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("record changed") << QStringLiteral("record");
        QTest::newRow("vault added") << QStringLiteral("add");
        QTest::newRow("vault created") << QStringLiteral("create");
        QTest::newRow("vault removed") << QStringLiteral("remove");
        QTest::newRow("settings changed") << QStringLiteral("settings");
    }
    void aFailedSaveIsShownUntilTheFileIsWritten()
    {
        QFETCH(QString, change);
        VaultFixture f;
        VaultManager &manager = f.loaded({f.record(QStringLiteral("Kept"))});
        const bool settings = change == QLatin1String("settings");
        const QString path = settings ? f.repository().settingsPath() : f.repository().registryPath();
        // The folder in place of the file makes every save of that file fail.
        blockWrites(path);
        QSignalSpy told(&manager, &VaultManager::saveErrorChanged);
        QVERIFY(manager.saveError().isEmpty());

        if (change == QLatin1String("record")) {
            manager.updateRecord(f.vault(), [](VaultRecord &record) { record.name = QStringLiteral("Renamed"); });
        } else if (change == QLatin1String("add")) {
            const VaultRecord added = f.record(QStringLiteral("Added"));
            QVERIFY(!vaultFailure(manager.addExisting(added.imagePath)));
        } else if (change == QLatin1String("create")) {
            CreateVaultRequest request;
            request.name = QStringLiteral("Created");
            request.directory = f.imagesDirectory();
            request.capacityBytes = 1 << 30;
            QVERIFY(!vaultFailure(manager.create(request, SecretBytes::make(QStringLiteral("pw")))));
        } else if (change == QLatin1String("remove")) {
            QVERIFY(!vaultFailure(manager.remove(f.vault())));
        } else {
            manager.updateSettings([](AppSettings &settings) { settings.idleTimeout = IdleTimeout::oneHour; });
        }

        manager.waitForSaves();
        // One signal for the failure, given whatever kind of change caused the save.
        QCOMPARE(told.count(), 1);
        const QString expected = settings ? QStringLiteral("The settings couldn’t be saved. ")
                                          : QStringLiteral("The list of vaults couldn’t be saved. ");
        QVERIFY2(manager.saveError().startsWith(expected), qPrintable(manager.saveError()));
        // The system's reason, naming the file.
        QVERIFY2(manager.saveError().contains(path), qPrintable(manager.saveError()));

        // The next save that works writes what is in memory and clears it.
        QVERIFY(QDir(path).removeRecursively());
        if (settings)
            manager.updateSettings([](AppSettings &settings) { settings.previewsEnabled = !settings.previewsEnabled; });
        else
            manager.saveRegistry();
        manager.waitForSaves();
        QCOMPARE(told.count(), 2);
        QVERIFY(manager.saveError().isEmpty());
        if (settings)
            QCOMPARE(f.repository().readSettings(), manager.settings());
        else
            QCOMPARE(f.storedRegistry()->vaults, recordsOf(manager));
    }

    // A file that can be neither read nor moved aside is never written over,
    // and every save says so: nothing changed from now on would be kept.
    void aFileHeldBackIsShownAtEverySave_data()
    {
        QTest::addColumn<bool>("settings");
        QTest::newRow("registry") << false;
        QTest::newRow("settings") << true;
    }
    void aFileHeldBackIsShownAtEverySave()
    {
        QFETCH(bool, settings);
        VaultFixture f;
        const QString path = settings ? f.repository().settingsPath() : f.repository().registryPath();
        const QByteArray damaged = "not json";
        write(path, damaged);
        // A mount point cannot be renamed, not even by root.
        const QByteArray native = QFile::encodeName(path);
        if (!isolatedMounts || ::mount(native.constData(), native.constData(), "none", MS_BIND, nullptr) != 0)
            QSKIP("mounting is not permitted here");
        // Detaches the mount at the end even when the test fails early.
        const auto unmount = qScopeGuard([&] { ::umount2(native.constData(), MNT_DETACH); });

        VaultManager &manager = f.makeManager();
        QSignalSpy told(&manager, &VaultManager::saveErrorChanged);
        QCoro::waitFor(manager.load());
        // The file is unreadable but could not be moved aside, so nothing is listed as set aside.
        QVERIFY(manager.setAsideFiles().isEmpty());
        if (settings)
            manager.updateSettings([](AppSettings &settings) { settings.idleTimeout = IdleTimeout::oneHour; });
        else
            manager.saveRegistry();

        QCOMPARE(told.count(), 1);
        const QString expected = settings ? QStringLiteral("The settings couldn’t be saved. Cannot move aside")
                                          : QStringLiteral("The list of vaults couldn’t be saved. Cannot move aside");
        QVERIFY2(manager.saveError().startsWith(expected), qPrintable(manager.saveError()));
        // The damaged file keeps its bytes; the save never writes over it.
        QCOMPARE(contents(path), damaged);
    }

    // A working save of one file does not hide the failure of the other.
    void theRegistrysFailureShowsBeforeTheSettings()
    {
        VaultFixture f;
        VaultManager &manager = f.loaded({f.record(QStringLiteral("Kept"))});
        blockWrites(f.repository().registryPath());
        blockWrites(f.repository().settingsPath());
        QSignalSpy told(&manager, &VaultManager::saveErrorChanged);

        manager.updateSettings([](AppSettings &settings) { settings.idleTimeout = IdleTimeout::oneHour; });
        manager.waitForSaves();
        // With both files blocked, the settings failure shows first because settings were saved
        // first.
        QVERIFY(manager.saveError().startsWith(QStringLiteral("The settings couldn’t be saved. ")));
        manager.saveRegistry();
        manager.waitForSaves();
        // The registry's failure takes precedence once it occurs.
        QVERIFY(manager.saveError().startsWith(QStringLiteral("The list of vaults couldn’t be saved. ")));
        manager.saveRegistry();
        manager.waitForSaves();
        QCOMPARE(told.count(), 2); // the same failure again tells no one

        QVERIFY(QDir(f.repository().registryPath()).removeRecursively());
        manager.saveRegistry();
        manager.waitForSaves();
        // Once the registry saves again, the settings' failure, which is still current, shows
        // again (third signal). Fixing settings clears it (fourth).
        QVERIFY(manager.saveError().startsWith(QStringLiteral("The settings couldn’t be saved. ")));
        QVERIFY(QDir(f.repository().settingsPath()).removeRecursively());
        manager.updateSettings([](AppSettings &settings) { settings.idleTimeout = IdleTimeout::tenMinutes; });
        manager.waitForSaves();
        QVERIFY(manager.saveError().isEmpty());
        QCOMPARE(told.count(), 4);
    }

    void updateRecordAlwaysTellsAndSaves()
    {
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Notes"))});
        const auto vault = f.vault();
        QSignalSpy told(vault.get(), &VaultController::recordChanged);
        // The registry file is removed so that the write made by an update with no change can be
        // seen.
        QVERIFY(QFile::remove(f.repository().registryPath()));
        const qint64 generation = vault->generation();

        f.manager->updateRecord(vault, [](VaultRecord &) {});
        QCOMPARE(told.count(), 1);
        QCOMPARE(f.storedRegistry()->vaults, QList<VaultRecord>{vault->record()});

        f.manager->updateRecord(vault, [](VaultRecord &record) { record.name = QStringLiteral("Renamed"); });
        QCOMPARE(told.count(), 2);
        QCOMPARE(f.storedRegistry()->vaults.at(0).name, QStringLiteral("Renamed"));
        // Editing a record does not count as a state assignment, so generation stays unchanged.
        QCOMPARE(vault->generation(), generation);
    }

    void lookupsAndRemovalWithADuplicateId()
    {
        VaultFixture f;
        const VaultRecord first = f.record(QStringLiteral("First"));
        VaultRecord twin = f.record(QStringLiteral("Twin"));
        // The twin shares the first record's id, making it a duplicate.
        twin.id = first.id;
        const VaultRecord other = f.record(QStringLiteral("Other"));
        VaultManager &manager = f.loaded({first, twin, other});

        QVERIFY(!manager.vault(std::nullopt));
        // A lookup by id returns the first match in list order.
        QCOMPARE(manager.vault(first.id), f.vault(0));
        QVERIFY(!manager.vault(QUuid::createUuid()));
        // The duplicate took part in the reconciliation with its own count.
        QCOMPARE(f.vault(1)->generation(), 1);

        QSignalSpy told(&manager, &VaultManager::vaultsChanged);
        // An unknown id removes nothing. The known id removes both records sharing it, with a
        // single signal.
        manager.removeVault(QUuid::createUuid());
        QCOMPARE(manager.vaults().size(), 3);
        manager.removeVault(first.id);
        QCOMPARE(told.count(), 1);
        QCOMPARE(manager.vaults().size(), 1);
        QCOMPARE(f.vault(0)->record(), other);
    }

    void hasUnlockedVaults_data()
    {
        QTest::addColumn<VaultState>("state");
        QTest::addColumn<bool>("expected");
        for (VaultState state : VaultStates::allCases) {
            // Counted as unlocked: unlocked, unlocking and locking, since a mount exists in each.
            const bool open = state == VaultState::unlocked || state == VaultState::unlocking || state == VaultState::locking;
            QTest::newRow(qPrintable(VaultStates::rawValue(state))) << state << open;
        }
    }
    void hasUnlockedVaults()
    {
        QFETCH(VaultState, state);
        QFETCH(bool, expected);
        VaultFixture f;
        VaultManager &manager = f.loaded({f.record(QStringLiteral("A")), f.record(QStringLiteral("B"))});
        QVERIFY(!manager.hasUnlockedVaults());
        // Only the second vault is moved, so the first record of the list does not decide the
        // answer.
        f.vault(1)->moveTo(state);
        QCOMPARE(manager.hasUnlockedVaults(), expected);
    }
};

int main(int argc, char **argv)
{
    // Done before the application starts, so the whole process runs inside the private namespace.
    isolatedMounts = enterPrivateMountNamespace();
    QCoreApplication app(argc, argv);
    tst_VaultLoading test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_VaultLoading.moc"
