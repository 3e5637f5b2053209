/*
 * Tests KeychainService against an in-memory keychain and a scripted biometry double, which init
 * recreates before every test so no item, call log or forced failure carries over. Each test runs
 * the service's coroutines to completion with QCoro::waitFor. It then inspects what the doubles
 * recorded: calls, stored items, and the buffers they received or handed out, which must be zeroed
 * after use. failureOf captures failures as VaultError values, and the two data-driven tests map
 * biometry outcomes and keychain statuses to the error code and user-facing text the service must
 * produce.
 */
#include "platform/InMemoryKeychain.h"
#include "platform/ScriptedBiometry.h"
#include "services/KeychainService.h"

#include <QtTest>

#include <optional>

// Registers the enum with QMetaType so readFailures_data can put it in a QTest column and QFETCH
// can read it back.
Q_DECLARE_METATYPE(Biometry::Verification)

namespace {
// Fixed vault identifier; baseQuery must turn it into the uppercase, braceless account string
// checked in baseQuery().
const QUuid vaultID = QUuid::fromString(QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
// Expected text when the keyring service is absent or the entitlement is missing, shared by
// readFailures and statusMapping so both paths must give the same wording.
const QString entitlementText =
    QStringLiteral("Fingerprint unlock needs a keyring service such as GNOME Keyring or KWallet. Password unlock still works.");
// Expected text when a read finds no saved item, whether save was never called or a status maps to
// item-not-found.
const QString notFoundText = QStringLiteral("The saved password for fingerprint unlock is no longer in your keyring. "
                                            "Unlock with your password and turn fingerprint unlock on again.");

// Copies the secret's bytes out inside withBytes, so a test can compare them after the callback
// has returned.
std::vector<std::uint8_t> bytesOf(const SecretPtr &secret)
{
    return secret->withBytes([](std::span<const std::uint8_t> bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); });
}

// UTF-8 bytes of text, the form the service is expected to store; for "pässwörd 1" each umlaut
// takes two bytes, so the result has 12 bytes for 10 characters.
std::vector<std::uint8_t> utf8(const QString &text)
{
    const QByteArray encoded = text.toUtf8();
    return {encoded.begin(), encoded.end()};
}

// QCoro::waitFor never returns when the task throws: catch inside a task.
template <typename T>
QCoro::Task<std::optional<VaultError>> catching(QCoro::Task<T> task)
{
    try {
        co_await std::move(task);
    } catch (const VaultError &error) {
        co_return error;
    }
    // Reached only when the awaited task completed, so an empty optional means the call succeeded.
    co_return std::nullopt;
}

// Runs the task to completion on the current thread and returns the VaultError it threw, or
// nullopt on success; the task's own result is discarded.
template <typename T>
std::optional<VaultError> failureOf(QCoro::Task<T> task)
{
    return QCoro::waitFor(catching(std::move(task)));
}
} // namespace

class TestKeychainService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void baseQuery();
    void saveStoresExactlyThePassword();
    void saveTwiceKeepsOneItem();
    void failedAddLeavesNoItemAndZeroesTheCopy();
    void readsAfterAFingerprint();
    void readFailures_data();
    void readFailures();
    void statusMapping_data();
    void statusMapping();
    void deleteReturnsTheStatus();

private:
    // Members are destroyed in reverse order, so m_service goes before the two doubles it was
    // constructed from.
    std::unique_ptr<InMemoryKeychain> m_keychain;
    std::unique_ptr<ScriptedBiometry> m_biometry;
    std::unique_ptr<KeychainService> m_service;
};

void TestKeychainService::init()
{
    m_keychain = std::make_unique<InMemoryKeychain>();
    m_biometry = std::make_unique<ScriptedBiometry>();
    m_service = std::make_unique<KeychainService>(*m_keychain, *m_biometry);
}

void TestKeychainService::baseQuery()
{
    // The expected account is the vault UUID in uppercase without braces.
    const KeychainQuery query = KeychainService::baseQuery(vaultID);
    QCOMPARE(query.service, QStringLiteral("com.tesselon.Vault.vault-password"));
    QCOMPARE(query.account, QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
}

void TestKeychainService::saveStoresExactlyThePassword()
{
    const QString text = QStringLiteral("pässwörd 1");
    const SecretPtr password = SecretBytes::make(text);
    // save deletes any existing item before adding, which the call log below pins down.
    QCoro::waitFor(m_service->save(password, vaultID));

    QCOMPARE(m_keychain->calls, (QStringList{QStringLiteral("delete"), QStringLiteral("add")}));
    QCOMPARE(m_keychain->items.size(), 1);
    // Items are keyed by the query, so the same baseQuery value retrieves what save stored.
    const InMemoryKeychain::Item item = m_keychain->items.value(KeychainService::baseQuery(vaultID));
    QCOMPARE(item.label, QStringLiteral("Ostrim Vault password"));
    QVERIFY(item.bytes == utf8(text));
    // The caller's holder is left to the caller; the copy the keychain saw is gone.
    QVERIFY(bytesOf(password) == utf8(text));
    // received records each buffer given to the keychain; size 0 after save shows the service
    // wiped its copy, while the caller's password still holds the text.
    QCOMPARE(m_keychain->received.size(), size_t(1));
    QCOMPARE(m_keychain->received[0]->size(), size_t(0));
}

void TestKeychainService::saveTwiceKeepsOneItem()
{
    // A second save for the same vault replaces rather than appends, because each save deletes
    // first.
    QCoro::waitFor(m_service->save(SecretBytes::make(QStringLiteral("first password")), vaultID));
    QCoro::waitFor(m_service->save(SecretBytes::make(QStringLiteral("second password")), vaultID));
    QCOMPARE(m_keychain->items.size(), 1);
    QVERIFY(m_keychain->items.value(KeychainService::baseQuery(vaultID)).bytes == utf8(QStringLiteral("second password")));
}

void TestKeychainService::failedAddLeavesNoItemAndZeroesTheCopy()
{
    QCoro::waitFor(m_service->save(SecretBytes::make(QStringLiteral("old password")), vaultID));
    // Forces only the next add to fail; the delete that save runs first still succeeds, so the old
    // item is gone too.
    m_keychain->failNextAdd = KeychainResult{KeychainStatus::keyringFailure, QStringLiteral("The keyring is full."), {}};
    const SecretPtr password = SecretBytes::make(QStringLiteral("new password"));

    const auto failure = failureOf(m_service->save(password, vaultID));
    QVERIFY(failure);
    QCOMPARE(failure->code(), VaultError::Code::keychain);
    // The keyring's own message follows the "Keyring error: " prefix.
    QCOMPARE(failure->errorDescription(), QStringLiteral("Keyring error: The keyring is full."));
    QVERIFY(m_keychain->items.isEmpty());
    // One buffer per save was received; the second, from the failed add, must still be zeroed.
    QCOMPARE(m_keychain->received.size(), size_t(2));
    QCOMPARE(m_keychain->received[1]->size(), size_t(0));
    QVERIFY(bytesOf(password) == utf8(QStringLiteral("new password")));
}

void TestKeychainService::readsAfterAFingerprint()
{
    QCoro::waitFor(m_service->save(SecretBytes::make(QStringLiteral("stored password")), vaultID));
    const QString reason = QStringLiteral("unlock “Taxes”");
    // password prompts the biometry double with the given reason, then reads the item; reasons
    // records each prompt.
    const SecretPtr read = QCoro::waitFor(m_service->password(vaultID, reason));
    QVERIFY(bytesOf(read) == utf8(QStringLiteral("stored password")));
    QCOMPARE(m_biometry->reasons, QStringList{reason});
    // The keychain's own buffer was zeroed once copied.
    QCOMPARE(m_keychain->handedOut.size(), size_t(1));
    // handedOut holds the keychain's own buffers returned from reads; size 0 means the service
    // wiped it after copying into the returned secret.
    QCOMPARE(m_keychain->handedOut[0]->size(), size_t(0));
}

void TestKeychainService::readFailures_data()
{
    QTest::addColumn<bool>("saved");
    QTest::addColumn<Biometry::Verification>("verification");
    QTest::addColumn<QString>("verificationMessage");
    QTest::addColumn<int>("readStatus"); // forced read status, 0 for none
    // Whether the service must reach the keychain read; false rows show that a failed fingerprint
    // stops before any read.
    QTest::addColumn<bool>("keychainRead");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    using V = Biometry::Verification;
    const int cancelled = int(VaultError::Code::cancelled);
    const int unavailable = int(VaultError::Code::touchIDUnavailable);
    const QString cancelledText = QStringLiteral("The operation was cancelled.");
    // Never saved: the fingerprint matches, the read runs and finds nothing, giving the not-found
    // text under touchIDUnavailable.
    QTest::newRow("never saved") << false << V::match << QString() << 0 << true << unavailable << notFoundText;
    // A non-matching finger and a dismissed prompt both count as cancellation, and neither reads
    // the keychain.
    QTest::newRow("finger does not match") << true << V::noMatch << QString() << 0 << false << cancelled << cancelledText;
    QTest::newRow("prompt dismissed") << true << V::cancelled << QString() << 0 << false << cancelled << cancelledText;
    // A failed reader passes its own message through; without one the service falls back to a
    // generic text.
    QTest::newRow("reader failed") << true << V::failed << QStringLiteral("The fingerprint reader was disconnected.") << 0 << false
                                   << unavailable << QStringLiteral("The fingerprint reader was disconnected.");
    QTest::newRow("reader failed without a reason") << true << V::failed << QString() << 0 << false << unavailable
                                                    << QStringLiteral("Fingerprint unlock isn’t available on this computer.");
    // Forced read statuses after a good fingerprint both give the keyring text, and the read must
    // have been attempted.
    QTest::newRow("no keyring service") << true << V::match << QString() << int(KeychainStatus::noKeyringService) << true
                                        << unavailable << entitlementText;
    QTest::newRow("missing entitlement") << true << V::match << QString() << int(KeychainStatus::missingEntitlement) << true
                                         << unavailable << entitlementText;
}

void TestKeychainService::readFailures()
{
    QFETCH(bool, saved);
    QFETCH(Biometry::Verification, verification);
    QFETCH(QString, verificationMessage);
    QFETCH(int, readStatus);
    QFETCH(bool, keychainRead);
    QFETCH(int, code);
    QFETCH(QString, message);

    if (saved)
        QCoro::waitFor(m_service->save(SecretBytes::make(QStringLiteral("stored password")), vaultID));
    // Drops the delete and add entries from save so the contains check sees only calls made by
    // password.
    m_keychain->calls.clear();
    m_biometry->verification = {verification, verificationMessage};
    if (readStatus != 0)
        m_keychain->failNextRead = KeychainResult{readStatus, {}, {}};

    const auto failure = failureOf(m_service->password(vaultID, QStringLiteral("reason")));
    QVERIFY(failure);
    QCOMPARE(int(failure->code()), code);
    QCOMPARE(failure->errorDescription(), message);
    QCOMPARE(m_keychain->calls.contains(QStringLiteral("read")), keychainRead);
}

void TestKeychainService::statusMapping_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("keychainMessage");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("description");

    const int keychain = int(VaultError::Code::keychain);
    const int cancelled = int(VaultError::Code::cancelled);
    const int unavailable = int(VaultError::Code::touchIDUnavailable);
    // Raw numeric statuses and named KeychainStatus values both go straight to
    // KeychainService::error.
    QTest::newRow("missing entitlement") << -34018 << QString() << unavailable << entitlementText;
    QTest::newRow("item not found") << -25300 << QString() << unavailable << notFoundText;
    QTest::newRow("authentication failed") << -25293 << QString() << cancelled << QStringLiteral("The operation was cancelled.");
    QTest::newRow("user cancelled") << -128 << QString() << cancelled << QStringLiteral("The operation was cancelled.");
    // When the status carries the keyring's own message, it replaces the generic text after the
    // prefix.
    QTest::newRow("keyring's own words") << int(KeychainStatus::keyringFailure) << QStringLiteral("Connection lost")
                                         << keychain << QStringLiteral("Keyring error: Connection lost");
    QTest::newRow("no keyring service") << int(KeychainStatus::noKeyringService) << QString() << unavailable << entitlementText;
    // A success status reaching error still yields a keychain error, described as "No error.".
    QTest::newRow("success without data") << 0 << QString() << keychain << QStringLiteral("Keyring error: No error.");
    // An unrecognised status with no message is described by its number: -67000 becomes "Keyring
    // error: -67000".
    QTest::newRow("unknown status") << -67000 << QString() << keychain << QStringLiteral("Keyring error: -67000");
}

void TestKeychainService::statusMapping()
{
    QFETCH(int, status);
    QFETCH(QString, keychainMessage);
    QFETCH(int, code);
    QFETCH(QString, description);
    // error is static, so this runs without touching the service or the doubles.
    const VaultError error = KeychainService::error(status, keychainMessage);
    QCOMPARE(int(error.code()), code);
    QCOMPARE(error.errorDescription(), description);
}

void TestKeychainService::deleteReturnsTheStatus()
{
    QCoro::waitFor(m_service->save(SecretBytes::make(QStringLiteral("stored password")), vaultID));
    // deletePassword returns the keychain's status instead of throwing: success first,
    // itemNotFound on a repeat, then a forced noKeyringService unchanged.
    QCOMPARE(QCoro::waitFor(m_service->deletePassword(vaultID)), KeychainStatus::success);
    QVERIFY(m_keychain->items.isEmpty());
    QCOMPARE(QCoro::waitFor(m_service->deletePassword(vaultID)), KeychainStatus::itemNotFound);
    m_keychain->failNextDelete = KeychainResult{KeychainStatus::noKeyringService, {}, {}};
    QCOMPARE(QCoro::waitFor(m_service->deletePassword(vaultID)), KeychainStatus::noKeyringService);
}

// Runs the tests without creating a GUI application object.
QTEST_GUILESS_MAIN(TestKeychainService)
#include "tst_KeychainService.moc"
