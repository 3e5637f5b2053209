/*
 * Tests VaultManager's creation of new vaults and adding of existing images, using VaultFixture's
 * scripted disk, keychain and bookmarks in place of real tools. Each test builds a fixture,
 * finishes loading with loaded, and then drives create or addExisting. The disk's hold gates pause
 * a named tool call so the test can check what the manager shows meanwhile, and failNext makes a
 * chosen call fail. Results are checked in three places: the manager's vault list, the registry
 * read back through storedRegistry, and the calls the disk recorded. The name helpers
 * imageFileName and volumeName are also tested on their own.
 */
#include "VaultFixture.h"
#include "VaultOperationSupport.h"

#include "platform/ScriptedBookmarks.h"

#include <QSignalSpy>

#include <unistd.h>

class tst_VaultCreation : public QObject
{
    Q_OBJECT

private:
    // Only the name and Touch ID vary between tests; symbol, color, the images directory and the
    // 5'000'000'000-byte capacity are fixed, and createRegistersALockedVault checks that these
    // values reach the record.
    static CreateVaultRequest request(const VaultFixture &f, const QString &name, bool touchID = false)
    {
        CreateVaultRequest request;
        request.name = name;
        request.symbol = QStringLiteral("star");
        request.color = VaultColor::teal;
        request.directory = f.imagesDirectory();
        request.capacityBytes = 5'000'000'000;
        request.enableTouchID = touchID;
        return request;
    }

    // The keychain query for a vault's id, used as the key into the fixture keychain's items map.
    static KeychainQuery itemOf(const VaultManager::Vault &vault) { return KeychainService::baseQuery(vault->id()); }

private slots:
    // Separators and colons become '-', a name left empty after trimming falls back to "Vault",
    // and blanks, dots and control characters are trimmed from both ends.
    void imageFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fileName");
        // The length rows imply a cap of 200 characters and 240 bytes on the stem: 120 two-byte
        // letters, 60 four-byte characters and 80 three-byte accented letters each make 240 bytes.
        QTest::newRow("separators") << QStringLiteral("Taxes/2024") << QStringLiteral("Taxes-2024.asif");
        QTest::newRow("colon") << QStringLiteral("a:b") << QStringLiteral("a-b.asif");
        QTest::newRow("only dots") << QStringLiteral("...") << QStringLiteral("Vault.asif");
        QTest::newRow("blanks and dots") << QStringLiteral(" .notes. ") << QStringLiteral("notes.asif");
        QTest::newRow("newline") << QStringLiteral("\nBudget\t") << QStringLiteral("Budget.asif");
        // 200 characters of one byte each are well below the byte cap.
        QTest::newRow("300 characters") << QString(300, QLatin1Char('a')) << QString(200, QLatin1Char('a')) + ".asif";
        // Two bytes each: 120 of them fill the byte cap.
        QTest::newRow("two-byte letters") << QString(150, QChar(0x00E9)) << QString(120, QChar(0x00E9)) + ".asif";
        // Four bytes each: 60 of them fill it.
        const QString emoji = QStringLiteral("\U0001F511");
        QTest::newRow("four-byte characters") << emoji.repeated(100) << emoji.repeated(60) + ".asif";
        // A letter with a combining accent is one character of three bytes: never split.
        const QString accented = QStringLiteral("e\u0301");
        QTest::newRow("combining marks") << accented.repeated(100) << accented.repeated(80) + ".asif";
        // 199 'x' plus " yy" is 202 characters, and the cut to 200 keeps "x…x ". The trailing
        // blank survives, so trimming happens before the cut and not after it.
        QTest::newRow("cut ends in a blank") << QString(199, QLatin1Char('x')) + QStringLiteral(" yy")
                                             << QString(199, QLatin1Char('x')) + QStringLiteral(" .asif");
    }

    // chopped(5) drops ".asif". With a 240-byte stem, " 999999999.asif" adds 15 bytes, which gives
    // exactly the 255-byte limit on a file name.
    void imageFileName()
    {
        QFETCH(QString, name);
        QFETCH(QString, fileName);
        const QString made = VaultManager::imageFileName(name);
        QCOMPARE(made, fileName);
        // A backup beside it, numbered up to nine digits, still fits a file name.
        const QString backup = made.chopped(5) + QStringLiteral(" 999999999.asif");
        QVERIFY(backup.toUtf8().size() <= 255);
    }

    // Unlike the image file name, a volume name keeps leading and trailing dots. Separators still
    // become '-', and the name is cut to 60 characters.
    void volumeNameKeepsDotsAndSixtyCharacters()
    {
        QCOMPARE(VaultManager::volumeName(QStringLiteral("...")), QStringLiteral("..."));
        QCOMPARE(VaultManager::volumeName(QStringLiteral("a/b:c")), QStringLiteral("a-b-c"));
        QCOMPARE(VaultManager::volumeName(QString(300, QLatin1Char('v'))), QString(60, QLatin1Char('v')));
    }

    void createRegistersALockedVault()
    {
        VaultFixture f;
        f.loaded({});
        // The encryption report given after the image is made must say encrypted with a UUID, and
        // that UUID then ends up in the record.
        f.disk->encryption.insert(f.imagePath(QStringLiteral("Budget")), {true, QStringLiteral("ENC-UUID")});
        // Cleared so that calls.first() below is the create call itself.
        f.disk->calls.clear();
        const auto gate = f.disk->hold(QStringLiteral("create"));
        const SecretPtr password = SecretBytes::make(QStringLiteral("correct horse"));

        // The name "  Budget \n" is trimmed to "Budget" for the record, the file name and the
        // volume name.
        auto task = f.manager->create(request(f, QStringLiteral("  Budget \n")), password);
        QTRY_VERIFY(gate->reached());
        // Shown at once, marked as being created.
        QCOMPARE(f.manager->vaults().size(), 1);
        const auto vault = f.vault();
        QCOMPARE(vault->state(), VaultState::creating);
        // generation counts state assignments: 1 after "creating", then 2 once the vault becomes
        // locked.
        QCOMPARE(vault->generation(), 1);
        // Busy: a lock leaves it alone.
        QCOMPARE(QCoro::waitFor(f.manager->lock(vault)), false);
        QCOMPARE(vault->state(), VaultState::creating);

        gate->release();
        const VaultManager::Creation creation = QCoro::waitFor(std::move(task));
        QCOMPARE(creation.vault, vault);
        QVERIFY(!creation.touchIDError);
        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(vault->generation(), 2);
        QCOMPARE(vault->record().name, QStringLiteral("Budget"));
        QCOMPARE(vault->record().symbol, QStringLiteral("star"));
        QCOMPARE(vault->record().color, VaultColor::teal);
        QCOMPARE(vault->record().capacityBytes, 5'000'000'000);
        QVERIFY(!vault->record().touchIDEnabled);
        QVERIFY(vault->storage());

        // The create tool gets the image path, the capacity as a decimal string and the volume
        // name, in that order.
        const QStringList expectedCreate{f.imagePath(QStringLiteral("Budget")), QStringLiteral("5000000000"),
                                         QStringLiteral("Budget")};
        QCOMPARE(f.disk->calls.first().arguments, expectedCreate);
        QCOMPARE(f.disk->calls.first().password, QByteArray("correct horse"));
        // The caller keeps the password for the unlock that follows.
        QVERIFY(!isWiped(password));

        const auto registry = f.storedRegistry();
        QVERIFY(registry);
        QCOMPARE(registry->vaults.size(), 1);
        const VaultRecord stored = registry->vaults.first();
        // The registry stores the canonical path, with a bookmark made for that same canonical
        // path.
        const QString canonical = QFileInfo(f.imagePath(QStringLiteral("Budget"))).canonicalFilePath();
        QCOMPARE(stored.imagePath, canonical);
        QCOMPARE(stored.bookmark, ScriptedBookmarks::dataFor(canonical));
        QCOMPARE(stored.encryptionUUID, QStringLiteral("ENC-UUID"));
        QCOMPARE(stored, vault->record());
    }

    // The directory is given through a symbolic link with a trailing "/./". The stored path must
    // resolve both away to the real images directory.
    void createStoresTheCanonicalPathThroughALink()
    {
        VaultFixture f;
        f.loaded({});
        const QString link = f.environment.root() + QStringLiteral("/link");
        QVERIFY(QFile::link(f.imagesDirectory(), link));
        CreateVaultRequest linked = request(f, QStringLiteral("Linked"));
        linked.directory = link + QStringLiteral("/./");
        const auto created = QCoro::waitFor(f.manager->create(linked, SecretBytes::make(QStringLiteral("pw"))));
        QCOMPARE(created.vault->record().imagePath, f.imagePath(QStringLiteral("Linked")));
    }

    void refusedBeforeAnyTool_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<VaultError::Code>("code");
        // Whitespace at the ends is trimmed, as "Budget" shows, so only a name that is blank after
        // trimming is refused here.
        QTest::newRow("blank name") << QStringLiteral(" \n\t ") << VaultError::Code::invalidName;
        // A name is shown on one line: no line break of any kind inside it.
        QTest::newRow("line separator") << QStringLiteral("Tax\u2028es") << VaultError::Code::invalidName;
        QTest::newRow("paragraph separator") << QStringLiteral("Tax\u2029es") << VaultError::Code::invalidName;
        QTest::newRow("line feed inside") << QStringLiteral("Tax\nes") << VaultError::Code::invalidName;
        QTest::newRow("next line inside") << QStringLiteral("Tax\u0085es") << VaultError::Code::invalidName;
        QTest::newRow("escape inside") << QStringLiteral("Tax\u001Bes") << VaultError::Code::invalidName;
        QTest::newRow("image exists") << QStringLiteral("Taken") << VaultError::Code::imageAlreadyExists;
    }

    // An empty file is written at the "Taken" image path so that the "image exists" row collides
    // with it.
    void refusedBeforeAnyTool()
    {
        QFETCH(QString, name);
        QFETCH(VaultError::Code, code);
        VaultFixture f;
        f.loaded({});
        QFile taken(f.imagePath(QStringLiteral("Taken")));
        QVERIFY(taken.open(QIODevice::WriteOnly));
        taken.close();
        QSignalSpy changes(f.manager.get(), &VaultManager::vaultsChanged);
        f.disk->calls.clear();

        const auto failure = vaultFailure(f.manager->create(request(f, name), SecretBytes::make(QStringLiteral("pw"))));
        QVERIFY(failure);
        QCOMPARE(failure->code(), code);
        QVERIFY(f.manager->vaults().isEmpty());
        QCOMPARE(changes.count(), 0);
        // No disk call, no vaultsChanged signal and no listed vault: refusals are decided before
        // any tool runs.
        QVERIFY(f.disk->calls.isEmpty());
    }

    void aFailedCreationLeavesTheListAsItWas_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<bool>("unencrypted");
        QTest::addColumn<VaultError::Code>("code");
        // An empty failing name means no call is made to fail. The third row instead reports the
        // new image as unencrypted, which must give notEncrypted.
        QTest::newRow("create fails") << QStringLiteral("create") << false << VaultError::Code::sandboxUnsupported;
        QTest::newRow("report fails") << QStringLiteral("encryptionInfo") << false << VaultError::Code::imageMissing;
        QTest::newRow("not encrypted") << QString() << true << VaultError::Code::notEncrypted;
    }

    void aFailedCreationLeavesTheListAsItWas()
    {
        QFETCH(QString, failing);
        QFETCH(bool, unencrypted);
        QFETCH(VaultError::Code, code);
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Existing"))});
        const auto before = f.manager->vaults();
        const auto registryBefore = f.storedRegistry();
        if (!failing.isEmpty())
            f.disk->failNext(failing, VaultError(code));
        if (unencrypted)
            f.disk->encryption.insert(f.imagePath(QStringLiteral("New")), {false, std::nullopt});

        const auto failure = vaultFailure(f.manager->create(request(f, QStringLiteral("New")), SecretBytes::make(QStringLiteral("pw"))));
        QVERIFY(failure);
        QCOMPARE(failure->code(), code);
        // Both the shown list and the stored registry must match their state before the attempt,
        // with the earlier vault still there.
        QCOMPARE(f.manager->vaults(), before);
        QCOMPARE(f.storedRegistry()->vaults, registryBefore->vaults);
    }

    // Another save while the image is made writes the registry without the
    // new vault: a creation that then fails leaves nothing behind.
    void aVaultIsStoredOnlyOnceCreated_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("creation fails") << true;
        QTest::newRow("creation succeeds") << false;
    }
    void aVaultIsStoredOnlyOnceCreated()
    {
        QFETCH(bool, fails);
        VaultFixture f;
        f.loaded({f.record(QStringLiteral("Existing"))});
        const auto existing = f.vault();
        const auto gate = f.disk->hold(QStringLiteral("create"));
        if (fails)
            f.disk->failNext(QStringLiteral("create"), VaultError(VaultError::Code::sandboxUnsupported));
        auto creating = f.manager->create(request(f, QStringLiteral("New")), SecretBytes::make(QStringLiteral("pw")));
        QTRY_VERIFY(gate->reached());
        // While create is held, the new vault is already listed beside the existing one.
        QCOMPARE(f.manager->vaults().size(), 2);

        // updateRecord saves the registry. That save, made mid-creation, must leave out the vault
        // still being created.
        f.manager->updateRecord(existing, [](VaultRecord &record) { record.name = QStringLiteral("Renamed"); });
        QCOMPARE(f.storedRegistry()->vaults, QList<VaultRecord>{existing->record()});

        gate->release();
        const auto failure = vaultFailure(std::move(creating));
        QCOMPARE(bool(failure), fails);
        QList<VaultRecord> expected{existing->record()};
        // Only a successful creation adds the new record, and it comes after the existing one.
        if (!fails)
            expected << f.vault(1)->record();
        QCOMPARE(f.storedRegistry()->vaults, expected);
    }

    // While the image is made under a temporary name, its folder is noted,
    // so that a start after a kill finds and removes what was left there.
    void aCreationNotesItsFolderWhileItRuns_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("creation fails") << true;
        QTest::newRow("creation succeeds") << false;
    }
    void aCreationNotesItsFolderWhileItRuns()
    {
        QFETCH(bool, fails);
        VaultFixture f;
        f.loaded({});
        const QString notes = f.dataDirectory() + QStringLiteral("/Temporary images");
        const auto gate = f.disk->hold(QStringLiteral("create"));
        if (fails)
            f.disk->failNext(QStringLiteral("create"), VaultError(VaultError::Code::insufficientSpace));
        auto creating = f.manager->create(request(f, QStringLiteral("New")), SecretBytes::make(QStringLiteral("pw")));
        QTRY_VERIFY(gate->reached());
        // While the create call is held, exactly one note file exists, and it holds the images
        // directory's encoded path.
        const QStringList noted = QDir(notes).entryList(QDir::Files);
        QCOMPARE(noted.size(), 1);
        QFile note(notes + QLatin1Char('/') + noted.first());
        QVERIFY(note.open(QIODevice::ReadOnly));
        QCOMPARE(QFile::decodeName(note.readAll()), f.imagesDirectory());

        gate->release();
        QCOMPARE(bool(vaultFailure(std::move(creating))), fails);
        // QTRY_COMPARE waits for the note to be removed, whether the creation failed or succeeded.
        QTRY_COMPARE(QDir(notes).entryList(QDir::Files), QStringList());
    }

    void touchIDAtCreation()
    {
        VaultFixture f;
        f.loaded({});
        const SecretPtr password = SecretBytes::make(QStringLiteral("pw"));
        const auto created = QCoro::waitFor(f.manager->create(request(f, QStringLiteral("Touch"), true), password));
        QVERIFY(created.vault->record().touchIDEnabled);
        QVERIFY(f.storedRegistry()->vaults.first().touchIDEnabled);
        QVERIFY(f.keychain.items.contains(itemOf(created.vault)));
        // The keychain item keyed by the new vault's id holds the password's bytes.
        QCOMPARE(f.keychain.items.value(itemOf(created.vault)).bytes, std::vector<std::uint8_t>({'p', 'w'}));
    }

    void aKeychainRefusalAtCreationReachesTheSheet()
    {
        VaultFixture f;
        f.loaded({});
        // The next keychain add is refused. Creation must still succeed, just without Touch ID.
        f.keychain.failNextAdd = KeychainResult{KeychainStatus::keyringFailure, QStringLiteral("The keyring is full."), {}};
        const SecretPtr password = SecretBytes::make(QStringLiteral("pw"));
        const auto created = QCoro::waitFor(f.manager->create(request(f, QStringLiteral("Touch"), true), password));
        const auto vault = created.vault;
        QCOMPARE(vault->state(), VaultState::locked);
        QVERIFY(!vault->record().touchIDEnabled);
        QVERIFY(created.touchIDError);
        // The same error is returned in the creation result and set as the vault's lastError.
        QCOMPARE(vault->lastError(), created.touchIDError);
        QVERIFY(created.touchIDError->errorDescription().contains(QStringLiteral("The keyring is full.")));

        // The sheet's unlock clears lastError; the creation's answer keeps it.
        f.unlock(vault, QStringLiteral("pw"));
        QCOMPARE(vault->state(), VaultState::unlocked);
        QVERIFY(!vault->lastError());
        QVERIFY(created.touchIDError);
    }

    // The extension ".ASIF" is upper case and is still accepted. The record's name is the file
    // name without its extension, with the default symbol and color.
    void addExisting()
    {
        VaultFixture f;
        f.loaded({});
        const QString path = f.imagesDirectory() + QStringLiteral("/Photos.ASIF");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("sparse");
        file.close();
        f.disk->encryption.insert(path, {true, QStringLiteral("PHOTOS-UUID")});
        // The file holds 6 bytes, but the tools are scripted to report 8'000'000'000. The record
        // must take the tools' figure.
        f.disk->total = 8'000'000'000;

        const auto vault = QCoro::waitFor(f.manager->addExisting(path));
        QCOMPARE(f.manager->vaults(), QList<VaultManager::Vault>{vault});
        QCOMPARE(vault->record().name, QStringLiteral("Photos"));
        QCOMPARE(vault->record().symbol, QStringLiteral("lock.shield"));
        QCOMPARE(vault->record().color, VaultColor::blue);
        // The capacity the tools report, not the file's length.
        QCOMPARE(vault->record().capacityBytes, 8'000'000'000);
        QCOMPARE(vault->record().encryptionUUID, QStringLiteral("PHOTOS-UUID"));
        QCOMPARE(vault->record().imagePath, QFileInfo(path).canonicalFilePath());
        QCOMPARE(vault->record().bookmark, ScriptedBookmarks::dataFor(vault->record().imagePath));
        QCOMPARE(vault->state(), VaultState::locked);
        QCOMPARE(vault->generation(), 1); // the reconciliation's assignment alone
        QCOMPARE(f.storedRegistry()->vaults.size(), 1);
        // The report of the image's size never gets a password.
        for (const auto &call : std::as_const(f.disk->calls))
            QVERIFY(call.password.isEmpty());
        // Adding only inspects the image; it never attaches it.
        QVERIFY(!f.disk->operations().contains(QStringLiteral("attach")));
    }

    void addExistingFallsBackToTheFileSize()
    {
        VaultFixture f;
        f.loaded({});
        const VaultRecord record = f.record(QStringLiteral("Old"), true);
        // The capacity report fails, so the capacity becomes the image file's length, which this
        // test expects to be 5 bytes.
        f.disk->failNext(QStringLiteral("totalBytes"), VaultError::commandFailed(QStringLiteral("no")));
        const auto vault = QCoro::waitFor(f.manager->addExisting(record.imagePath));
        QCOMPARE(vault->record().capacityBytes, qint64(5));
    }

    void addingAnAttachedImageEndsUnlocked()
    {
        VaultFixture f;
        f.loaded({});
        const VaultRecord record = f.record(QStringLiteral("Open"));
        // The disk lists the image as already attached somewhere else, so the reconciliation after
        // adding finds it open.
        f.disk->attached << f.image(record, f.elsewhere(QStringLiteral("Open")));
        const auto vault = QCoro::waitFor(f.manager->addExisting(record.imagePath));
        QCOMPARE(vault->state(), VaultState::unlocked);
    }

    void addExistingRefuses_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<VaultError::Code>("code");
        // A path resolving to the registered file is refused directly, through a symbolic link and
        // through a hard link (same inode). So is a copy reporting the registered encryption UUID.
        QTest::newRow("same path") << QStringLiteral("same") << VaultError::Code::alreadyRegistered;
        QTest::newRow("symbolic link") << QStringLiteral("symlink") << VaultError::Code::alreadyRegistered;
        QTest::newRow("hard link") << QStringLiteral("hardlink") << VaultError::Code::alreadyRegistered;
        QTest::newRow("same encryption UUID") << QStringLiteral("copy") << VaultError::Code::alreadyRegistered;
        QTest::newRow("unencrypted") << QStringLiteral("plain") << VaultError::Code::notEncrypted;
        QTest::newRow("other extension") << QStringLiteral("dmg") << VaultError::Code::unsupportedImage;
        QTest::newRow("missing") << QStringLiteral("missing") << VaultError::Code::imageMissing;
    }

    void addExistingRefuses()
    {
        QFETCH(QString, how);
        QFETCH(VaultError::Code, code);
        VaultFixture f;
        VaultRecord registered = f.record(QStringLiteral("Registered"));
        registered.encryptionUUID = QStringLiteral("SHARED-UUID");
        f.loaded({registered});
        const QString other = f.imagesDirectory() + QStringLiteral("/Other.asif");

        QString path;
        if (how == QLatin1String("same")) {
            path = registered.imagePath;
        } else if (how == QLatin1String("symlink")) {
            path = other;
            QVERIFY(QFile::link(registered.imagePath, path));
        } else if (how == QLatin1String("hardlink")) {
            path = other;
            // POSIX link makes a hard link and returns 0 on success.
            QCOMPARE(::link(QFile::encodeName(registered.imagePath).constData(), QFile::encodeName(path).constData()), 0);
        } else if (how == QLatin1String("copy")) {
            path = other;
            QVERIFY(QFile::copy(registered.imagePath, path));
            f.disk->encryption.insert(path, {true, QStringLiteral("SHARED-UUID")});
        } else if (how == QLatin1String("plain")) {
            path = other;
            QVERIFY(QFile::copy(registered.imagePath, path));
            f.disk->encryption.insert(path, {false, std::nullopt});
        } else if (how == QLatin1String("dmg")) {
            path = f.imagesDirectory() + QStringLiteral("/Other.dmg");
            QVERIFY(QFile::copy(registered.imagePath, path));
        } else {
            path = other;
            // In the "missing" case nothing is written at the path, and the encryption report is
            // scripted to fail with imageMissing.
            f.disk->failNext(QStringLiteral("encryptionInfo"), VaultError(VaultError::Code::imageMissing));
        }
        const auto registryBefore = f.storedRegistry();

        const auto failure = vaultFailure(f.manager->addExisting(path));
        QVERIFY(failure);
        QCOMPARE(failure->code(), code);
        if (code == VaultError::Code::unsupportedImage)
            QCOMPARE(failure->text(), QStringLiteral("Choose a vault image (.asif) file."));
        // The single registered vault remains and the stored registry is unchanged, whatever the
        // reason for the refusal.
        QCOMPARE(f.manager->vaults().size(), 1);
        QCOMPARE(f.storedRegistry()->vaults, registryBefore->vaults);
    }

    void theSameImageAddedTwiceAtOnceIsRegisteredOnce()
    {
        VaultFixture f;
        f.loaded({});
        const VaultRecord record = f.record(QStringLiteral("Twice"));
        // The first add is paused at the encryption report while a second add of the same path
        // runs to its end.
        const auto gate = f.disk->hold(QStringLiteral("encryptionInfo"));
        auto first = f.manager->addExisting(record.imagePath);
        QTRY_VERIFY(gate->reached());
        QCoro::waitFor(f.manager->addExisting(record.imagePath));
        gate->release();
        const auto failure = vaultFailure(std::move(first));
        QVERIFY(failure);
        // After the gate opens, the first add finds the image already registered and fails, so the
        // duplicate check is made again after the tool call returns.
        QCOMPARE(failure->code(), VaultError::Code::alreadyRegistered);
        QCOMPARE(f.manager->vaults().size(), 1);
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_VaultCreation)
#include "tst_VaultCreation.moc"
