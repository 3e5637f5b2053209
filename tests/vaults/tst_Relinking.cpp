#include "VaultFixture.h"
#include "VaultOperationSupport.h"

#include "platform/ScriptedBookmarks.h"

#include <QDir>
#include <QFileInfo>

// Pointing a vault whose image went missing at the image again.
class tst_Relinking : public QObject
{
    Q_OBJECT

private:
    using Outcome = VaultManager::RelinkOutcome;

    // A vault whose image is missing ("Moved", unavailable after loading)
    // beside a vault whose image is in place ("Other").
    struct Setup {
        VaultFixture f;
        VaultRecord moved;
        VaultRecord other;
        // Where the moved image is now.
        QString found;

        explicit Setup(std::optional<QString> movedUUID = QStringLiteral("MOVED-UUID"))
        {
            moved = f.record(QStringLiteral("Moved"), false);
            moved.encryptionUUID = std::move(movedUUID);
            other = f.record(QStringLiteral("Other"));
            other.encryptionUUID = QStringLiteral("OTHER-UUID");
            f.loaded({moved, other});
            const QString folder = f.imagesDirectory() + QStringLiteral("/found");
            QDir().mkpath(folder);
            found = folder + QStringLiteral("/Moved.asif");
            QFile file(found);
            if (file.open(QIODevice::WriteOnly))
                file.write("image");
        }

        VaultManager::Vault vault() const { return f.vault(0); }
    };

private slots:
    void aMovedImageIsFoundAgain_data()
    {
        QTest::addColumn<std::optional<QString>>("recordUUID");
        QTest::addColumn<std::optional<QString>>("reportedUUID");
        QTest::addColumn<std::optional<QString>>("storedUUID");
        const std::optional<QString> none;
        const QString uuid = QStringLiteral("MOVED-UUID");
        QTest::newRow("the same UUID") << std::optional(uuid) << std::optional(uuid) << std::optional(uuid);
        QTest::newRow("the UUID learnt") << none << std::optional(uuid) << std::optional(uuid);
        QTest::newRow("no UUID reported") << std::optional(uuid) << none << std::optional(uuid);
        QTest::newRow("no UUID anywhere") << none << none << none;
    }

    void aMovedImageIsFoundAgain()
    {
        QFETCH(std::optional<QString>, recordUUID);
        QFETCH(std::optional<QString>, reportedUUID);
        QFETCH(std::optional<QString>, storedUUID);
        Setup s(recordUUID);
        QCOMPARE(s.vault()->state(), VaultState::unavailable);
        s.f.disk->encryption.insert(s.found, {true, reportedUUID});

        // Through a link: the record keeps where the image really is.
        const QString link = s.f.imagesDirectory() + QStringLiteral("/link.asif");
        QVERIFY(QFile::link(s.found, link));
        QCOMPARE(awaitTask(s.f.manager->relink(s.vault(), link)), Outcome::relinked);

        const VaultRecord record = s.vault()->record();
        const QString canonical = QFileInfo(s.found).canonicalFilePath();
        QCOMPARE(record.imagePath, canonical);
        QCOMPARE(record.bookmark, ScriptedBookmarks::dataFor(canonical));
        QCOMPARE(record.encryptionUUID.value_or(u"none"_qs), storedUUID.value_or(u"none"_qs));
        // Reconciled: the image is there, so the vault is locked again.
        QCOMPARE(s.vault()->state(), VaultState::locked);
        const auto stored = s.f.storedRegistry();
        QCOMPARE(stored->vaults.constFirst().imagePath, canonical);
        QCOMPARE(stored->vaults.constFirst().encryptionUUID, storedUUID);
    }

    // Fault: relinking skipped the checks of adding an image, so an
    // unencrypted image or another vault's image could be taken.
    void anImageThatIsNotTheVaultsIsRefused_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<std::optional<VaultError::Code>>("code");
        const std::optional<VaultError::Code> different;
        QTest::newRow("another encryption UUID") << u"different"_qs << different;
        QTest::newRow("unencrypted") << u"plain"_qs << std::optional(VaultError::Code::notEncrypted);
        QTest::newRow("another vault's image") << u"other"_qs << std::optional(VaultError::Code::alreadyRegistered);
        QTest::newRow("a copy of another vault's image")
            << u"copy"_qs << std::optional(VaultError::Code::alreadyRegistered);
        QTest::newRow("another extension") << u"dmg"_qs << std::optional(VaultError::Code::unsupportedImage);
        QTest::newRow("the query fails") << u"fails"_qs << std::optional(VaultError::Code::imageMissing);
    }

    void anImageThatIsNotTheVaultsIsRefused()
    {
        QFETCH(QString, how);
        QFETCH(std::optional<VaultError::Code>, code);
        // A vault that knows no UUID of its own yet: only another vault's
        // UUID can refuse the copy.
        Setup s(how == QLatin1String("copy") ? std::nullopt : std::optional<QString>(u"MOVED-UUID"_qs));
        QString path = s.found;
        if (how == QLatin1String("different")) {
            s.f.disk->encryption.insert(path, {true, QStringLiteral("STRANGER-UUID")});
        } else if (how == QLatin1String("plain")) {
            // No UUID to tell it apart: only the encryption flag refuses it.
            s.f.disk->encryption.insert(path, {false, std::nullopt});
        } else if (how == QLatin1String("other")) {
            path = s.other.imagePath;
            s.f.disk->encryption.insert(path, {true, std::nullopt});
        } else if (how == QLatin1String("copy")) {
            s.f.disk->encryption.insert(path, {true, QStringLiteral("OTHER-UUID")});
        } else if (how == QLatin1String("dmg")) {
            path = s.f.imagesDirectory() + QStringLiteral("/found/Moved.dmg");
            QVERIFY(QFile::copy(s.found, path));
        } else {
            s.f.disk->failNext(QStringLiteral("encryptionInfo"), VaultError(VaultError::Code::imageMissing));
        }
        const VaultRecord before = s.vault()->record();
        const auto registryBefore = s.f.storedRegistry();

        if (code) {
            const auto failure = vaultFailure(s.f.manager->relink(s.vault(), path));
            QVERIFY(failure);
            QCOMPARE(failure->code(), *code);
        } else {
            QCOMPARE(awaitTask(s.f.manager->relink(s.vault(), path)), Outcome::differentVault);
        }
        QCOMPARE(s.vault()->record(), before);
        QCOMPARE(s.vault()->state(), VaultState::unavailable);
        QCOMPARE(s.f.storedRegistry()->vaults, registryBefore->vaults);
    }

    // Fault: a reconciliation that adopted the vault's mounted image while
    // the relink waited would have got the other file's path under its
    // mounted volume.
    void aVaultUnlockedMeanwhileKeepsItsImage()
    {
        Setup s;
        const auto gate = s.f.disk->hold(QStringLiteral("encryptionInfo"));
        auto relinking = s.f.manager->relink(s.vault(), s.found);
        QTRY_VERIFY(gate->reached());

        // The image turns up attached and mounted where it always was.
        s.f.disk->attached << s.f.image(s.moved, s.f.elsewhere(QStringLiteral("Moved")));
        awaitTask(s.f.manager->reconcile());
        QCOMPARE(s.vault()->state(), VaultState::unlocked);

        gate->release();
        const auto failure = vaultFailure(std::move(relinking));
        QVERIFY(failure);
        QCOMPARE(failure->code(), VaultError::Code::requiresLocked);
        QCOMPARE(s.vault()->record().imagePath, s.moved.imagePath);
        QCOMPARE(s.vault()->state(), VaultState::unlocked);
    }

    void anOperationInProgressKeepsTheRelinkOff()
    {
        Setup s;
        const VaultManager::Vault vault = s.vault();

        // Started while the operation runs: refused at once.
        const auto held = s.f.disk->hold(QStringLiteral("changePassphrase"));
        auto changing = s.f.manager->changePassword(vault, SecretBytes::make(u"old"_qs), SecretBytes::make(u"new"_qs));
        QTRY_VERIFY(held->reached());
        auto refused = vaultFailure(s.f.manager->relink(vault, s.found));
        QVERIFY(refused);
        QCOMPARE(refused->code(), VaultError::Code::operationInProgress);
        QCOMPARE(s.f.disk->count(QStringLiteral("encryptionInfo")), 0);
        held->release();
        vaultFailure(std::move(changing));

        // Begun before, it stops when the operation starts while it waits.
        const auto gate = s.f.disk->hold(QStringLiteral("encryptionInfo"));
        auto relinking = s.f.manager->relink(vault, s.found);
        QTRY_VERIFY(gate->reached());
        const auto heldAgain = s.f.disk->hold(QStringLiteral("changePassphrase"));
        auto changingAgain = s.f.manager->changePassword(vault, SecretBytes::make(u"old"_qs), SecretBytes::make(u"new"_qs));
        QTRY_VERIFY(heldAgain->reached());
        gate->release();
        refused = vaultFailure(std::move(relinking));
        QVERIFY(refused);
        QCOMPARE(refused->code(), VaultError::Code::operationInProgress);
        QCOMPARE(vault->record().imagePath, s.moved.imagePath);
        heldAgain->release();
        vaultFailure(std::move(changingAgain));
    }

    void aLockedVaultMayBePointedAtAnotherCopy()
    {
        Setup s;
        s.f.disk->encryption.insert(s.other.imagePath, {true, QStringLiteral("OTHER-UUID")});
        const VaultManager::Vault other = s.f.vault(1);
        QCOMPARE(other->state(), VaultState::locked);
        // Its own image again is not "another vault's".
        QCOMPARE(awaitTask(s.f.manager->relink(other, s.other.imagePath)), Outcome::relinked);
        QCOMPARE(other->record().imagePath, QFileInfo(s.other.imagePath).canonicalFilePath());
    }
};

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<VaultError::Code>)
QTEST_GUILESS_MAIN(tst_Relinking)
#include "tst_Relinking.moc"
